// Server names as the screens show them, the automatic choice, and the server the next connect uses.

export interface Profile {
  id: string;
  name: string;
  kind?: string;
  cdn?: boolean;
  balancer?: boolean;
  country?: string;
  source?: string;
  mobileTwin?: string;
}

export const autoProfile: Profile = { id: "auto", name: "Авто", kind: "auto", cdn: false, balancer: true };
export const ownProfile: Profile = {
  id: "own",
  name: "Свой прокси",
  kind: "own",
  cdn: false,
  balancer: false,
  source: "main",
};

const mobileWord = "Мобильный интернет";
const stems = "(?:глушил|блокиров|цензур|тспу|dpi|bypass|censor|бел[\\p{L}\\s]*спис)";
const notAfterLetter = "(?<!\\p{L})";
const bypassPair = new RegExp(`${notAfterLetter}обход\\p{L}*\\s+${stems}\\p{L}*`, "giu");
const bypassOne = new RegExp(`${notAfterLetter}${stems}\\p{L}*`, "giu");
const mobileRun = new RegExp(`${mobileWord}(?:\\s+${mobileWord})+`, "giu");

export function replaceBypassWords(text: string): string {
  return text.replace(bypassPair, mobileWord).replace(bypassOne, mobileWord).replace(mobileRun, mobileWord);
}

const pictographs = /\p{Regional_Indicator}{2}|\p{Extended_Pictographic}|\uFE0F|\u200D|\u20E3/gu;
const edges = /^[\s|·•\-–—]+|[\s|·•\-–—]+$/g;

export function cleanServerName(name: string | undefined): string {
  let s = (name ?? "").replace(pictographs, " ");
  s = s.replace(/\s*\|\s*/g, " · ");
  s = replaceBypassWords(s);
  s = s.replace(/\s+/g, " ").replace(edges, "").trim();
  return s || "Сервер";
}

export function isAutoProfile(p: Profile): boolean {
  return p.kind === "auto" || /(?<![а-яё])авто(?![а-яё])/iu.test(p.name ?? "");
}

export function isMobileProfile(p: Profile): boolean {
  return p.source === "mobile" || p.cdn === true;
}

export function groupProfiles(profiles: readonly Profile[]): {
  auto: Profile[];
  servers: Profile[];
  mobile: Profile[];
} {
  const out = { auto: [] as Profile[], servers: [] as Profile[], mobile: [] as Profile[] };
  for (const p of profiles) {
    if (isMobileProfile(p)) out.mobile.push(p);
    else if (isAutoProfile(p)) out.auto.push(p);
    else out.servers.push(p);
  }
  return out;
}

export interface ProfileList {
  profiles: Profile[];
  ownProxy: boolean;
}

// Reads the service's profile list; entries without an id or a name are left out rather than shown blank.
export function profileList(value: unknown): ProfileList {
  const v = (value ?? {}) as { profiles?: unknown; ownProxy?: unknown };
  const raw = Array.isArray(v.profiles) ? v.profiles : [];
  const profiles = raw.filter(
    (p): p is Profile =>
      typeof p === "object" &&
      p !== null &&
      typeof (p as Profile).id === "string" &&
      typeof (p as Profile).name === "string",
  );
  return { profiles, ownProxy: typeof v.ownProxy === "object" && v.ownProxy !== null };
}

export function firstAutoProfileId(list: ProfileList): string {
  return groupProfiles(list.profiles).auto[0]?.id ?? "auto";
}

export function chosenProfileId(lastProfileId: unknown, list: ProfileList): string {
  const id = typeof lastProfileId === "string" ? lastProfileId : "";
  if (id === "auto" || list.profiles.some((p) => p.id === id) || (id === "own" && list.ownProxy)) return id;
  return firstAutoProfileId(list);
}

export function profileById(id: string, list: ProfileList): Profile {
  return list.profiles.find((p) => p.id === id) ?? (id === "own" ? ownProfile : autoProfile);
}
