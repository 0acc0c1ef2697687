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

// The server a session shows: its own profile while one runs, else the one the next connect uses. A session on a
// server that has left the list (the subscription changed under it) shows the remembered one, not "Авто".
export function shownProfile(
  status: { state?: unknown; profileId?: unknown } | null | undefined,
  lastProfileId: unknown,
  list: ProfileList,
): Profile {
  const chosen = profileById(chosenProfileId(lastProfileId, list), list);
  const id = status?.profileId;
  if (typeof id !== "string" || id === "" || (status?.state ?? "disconnected") === "disconnected") return chosen;
  return list.profiles.find((p) => p.id === id) ?? (id === "own" ? ownProfile : chosen);
}

// The same server's mobile-network variant stands in its place, unless the original is the one in use; with
// `onlyCurrent` (the package is used up) only a twin that is itself in use stays shown.
export function withMobileTwins(profiles: readonly Profile[], currentId: string, onlyCurrent = false): Profile[] {
  const byId = new Map(profiles.map((p) => [p.id, p]));
  const twins = new Set(profiles.map((p) => p.mobileTwin).filter((id): id is string => typeof id === "string"));
  return profiles
    .filter((p) => !twins.has(p.id))
    .map((p) => {
      const twin = p.mobileTwin !== undefined ? byId.get(p.mobileTwin) : undefined;
      if (!twin || p.id === currentId || (onlyCurrent && twin.id !== currentId)) return p;
      return twin;
    });
}

export function profileHint(p: Profile): string {
  if (isMobileProfile(p)) return isAutoProfile(p) ? "Сами выберем лучший" : "Стабильно на мобильной сети";
  return isAutoProfile(p) ? "Сами выберем самый быстрый" : "";
}

const generationMark = /^[2-5]g · /iu;

export function mobileServerName(name: string | undefined): string {
  let s = cleanServerName(name).replace(/мобильный интернет/giu, " ");
  s = s
    .replace(/(?:\s*·\s*)+/g, " · ")
    .replace(/\s+/g, " ")
    .replace(edges, "")
    .trim();
  s = s.replace(generationMark, "").replace(edges, "").trim();
  return s || mobileWord;
}

export function profileLabel(p: Profile): string {
  return isMobileProfile(p) ? mobileServerName(p.name) : cleanServerName(p.name);
}

export function profileTitle(p: Profile): { name: string; sub: string } {
  if (isMobileProfile(p)) {
    const server = mobileServerName(p.name);
    return { name: mobileWord, sub: server === mobileWord ? profileHint(p) : server };
  }
  return { name: cleanServerName(p.name), sub: profileHint(p) || "Нажмите, чтобы выбрать другой" };
}

export function needsMobileMark(p: Profile): boolean {
  return isMobileProfile(p) && !/мобильный интернет/iu.test(cleanServerName(p.name));
}

// A server's name in a sentence: the mobile variant reads as its city, not as the package's word.
export function nameInText(name: string | undefined): string {
  const clean = cleanServerName(name);
  return /мобильный интернет/iu.test(clean) ? mobileServerName(name) : clean;
}
