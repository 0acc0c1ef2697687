// Numbers and times as the screens write them.
import { replaceBypassWords } from "./servers";

// Seconds left as "M:SS", rounded up and never below 0:00; minutes are neither padded nor capped at 59.
export function formatCountdown(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.ceil(seconds)) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// Elapsed whole seconds as "M:SS", or "H:MM:SS" from one hour on.
export function formatElapsed(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

const nb = "\u00a0";

function roundHalfUp(value: number, step: number): number {
  return Math.floor(value / step + 0.5) * step;
}

// A rate in bytes per second as bits: tens of kbit/s, then fifties, then Mbit/s with one decimal, then whole.
export function formatSpeed(bytesPerSecond: number): string {
  const kbit = (Math.max(0, bytesPerSecond) * 8) / 1000;
  if (kbit < 100) return `${roundHalfUp(kbit, 10)}${nb}Кбит/с`;
  if (kbit < 1000) {
    const r = roundHalfUp(kbit, 50);
    return r >= 1000 ? `1,0${nb}Мбит/с` : `${r}${nb}Кбит/с`;
  }
  const mbit = kbit / 1000;
  if (mbit < 100) return `${(roundHalfUp(mbit * 10, 1) / 10).toFixed(1).replace(".", ",")}${nb}Мбит/с`;
  return `${roundHalfUp(mbit, 1)}${nb}Мбит/с`;
}

// Russian plural form by the last two digits.
export function plural(n: number, one: string, few: string, many: string): string {
  const i = Math.abs(Math.trunc(n)) % 100;
  const d = i % 10;
  if (i >= 11 && i <= 19) return many;
  if (d >= 2 && d <= 4) return few;
  if (d === 1) return one;
  return many;
}

const byteUnits = ["Б", "КБ", "МБ", "ГБ", "ТБ"] as const;

// A size in binary units: bytes whole, larger units with one decimal below 10 (none when whole) and none from 10 on.
export function formatBytes(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return `0${nb}Б`;
  let v = bytes;
  let unit = 0;
  while (v >= 1024 && unit < byteUnits.length - 1) {
    v /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || v >= 10 ? 0 : 1;
  const text = v.toLocaleString("ru-RU", { maximumFractionDigits: digits, minimumFractionDigits: 0 });
  return `${text}${nb}${byteUnits[unit]}`;
}

// A package that is not used up never reads "0 ГБ": what one decimal would round to nothing keeps its first digit.
export function formatGb(gb: number | null | undefined): string {
  if (typeof gb !== "number" || !Number.isFinite(gb) || gb <= 0) return `0${nb}ГБ`;
  const text =
    gb < 0.05
      ? gb.toLocaleString("ru-RU", { maximumSignificantDigits: 1 })
      : gb.toLocaleString("ru-RU", { maximumFractionDigits: gb >= 10 ? 0 : 1, minimumFractionDigits: 0 });
  return `${text}${nb}ГБ`;
}

// The long Russian date without the locale's trailing year mark: "5 марта 2026".
export function formatDate(unixSeconds: number): string {
  const text = new Date(unixSeconds * 1000).toLocaleDateString("ru-RU", {
    day: "numeric",
    month: "long",
    year: "numeric",
  });
  return text.replace(/\s*г\.$/, "");
}

const shortWords = "в|к|о|с|у|и|а|на|не|по|за|из|от|до|без|для|при";
const shortWord = new RegExp(`(^|[\\s(«])(${shortWords}) `, "giu");

// Russian typography for cards and hints: a dash and a short word keep to the word beside them.
export function typeset(text: string | null | undefined): string {
  if (!text) return "";
  // Twice, so that two short words in a row ("и в ") both bind.
  return text
    .replace(/ +(?=[—–])/g, nb)
    .replace(shortWord, `$1$2${nb}`)
    .replace(shortWord, `$1$2${nb}`);
}

// Whole days until the moment, rounded up (negative in the past); null without a moment.
export function daysUntil(unixSeconds: number | null | undefined, now: number): number | null {
  if (typeof unixSeconds !== "number" || !Number.isFinite(unixSeconds)) return null;
  return Math.ceil((unixSeconds * 1000 - now) / 86_400_000);
}

export function formatDays(n: number): string {
  return `${n}${nb}${plural(n, "день", "дня", "дней")}`;
}

// A message that repeats its card's title shows only what follows the title.
export function withoutTitle(title: string, text: string): string {
  const t = title.trim();
  if (!t || !text.toLowerCase().startsWith(t.toLowerCase())) return text;
  const rest = text.slice(t.length).replace(/^[\s.:;,—–-]+/u, "");
  return rest.charAt(0).toUpperCase() + rest.slice(1);
}

const regions = (() => {
  try {
    return new Intl.DisplayNames(["ru"], { type: "region" });
  } catch {
    return null;
  }
})();

// The Russian name of a region code; a code without a name shows as itself.
export function regionName(code: string | undefined): string {
  if (!code) return "";
  try {
    const name = regions?.of(code.toUpperCase());
    return name && name.toUpperCase() !== code.toUpperCase() ? name : code;
  } catch {
    return code;
  }
}

// Country codes as the product names them; any other code reads as the system's Russian name of the region.
const countries: Readonly<Record<string, string>> = {
  DE: "Германия",
  PL: "Польша",
  NL: "Нидерланды",
  LT: "Литва",
  LV: "Латвия",
  EE: "Эстония",
  SE: "Швеция",
  FI: "Финляндия",
  CZ: "Чехия",
  MK: "Македония",
  US: "США",
  GB: "Великобритания",
  FR: "Франция",
  AT: "Австрия",
  CH: "Швейцария",
  TR: "Турция",
  KZ: "Казахстан",
  RU: "Россия",
};

// A server label that is a country code reads as the country; any other label is free text from the subscription and
// gets the same mobile-word substitution as server names.
export function countryName(label: string | undefined): string {
  const t = (label ?? "").trim();
  if (!/^[A-Z]{2}$/.test(t)) return replaceBypassWords(t);
  return countries[t] ?? regionName(t);
}

// The locale's short date and the time in two-digit hours and minutes: "05.03.2026 14:07".
export function formatDateTime(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.toLocaleDateString("ru-RU")} ${two(d.getHours())}:${two(d.getMinutes())}`;
}
