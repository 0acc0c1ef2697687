// Display titles of game programs by file name, kept in memory and in local storage.
import { storageGet, storageRemove, storageSet } from "./storage";
import type { ProgramEntry } from "./transport";

const key = "kvelo.gameTitles";
const maxEntries = 128;
const maxTitle = 120;

let memory: Map<string, string> | null = null;

function cleanTitle(title: unknown): string {
  return typeof title === "string" ? Array.from(title.trim()).slice(0, maxTitle).join("") : "";
}

function stored(): Record<string, string> {
  const raw = storageGet(key);
  if (!raw) return {};
  try {
    const value: unknown = JSON.parse(raw);
    if (!value || typeof value !== "object" || Array.isArray(value)) return {};
    const out: Record<string, string> = {};
    for (const [name, title] of Object.entries(value).slice(0, maxEntries)) {
      const t = cleanTitle(title);
      if (t) out[name] = t;
    }
    return out;
  } catch {
    return {};
  }
}

function titles(): Map<string, string> {
  memory ??= new Map(Object.entries(stored()));
  return memory;
}

export function gameTitle(name: string): string | undefined {
  return titles().get(name);
}

export function rememberGameTitles(programs: ProgramEntry[]): void {
  const m = titles();
  for (const p of programs) {
    const t = cleanTitle(p.title);
    if (t) m.set(p.name, t);
  }
}

export function saveGameTitles(names: string[]): void {
  const m = titles();
  const kept: Record<string, string> = {};
  for (const name of names.slice(0, maxEntries)) {
    const t = m.get(name);
    if (t) kept[name] = t;
  }
  const old = stored();
  const same =
    Object.keys(kept).length === Object.keys(old).length && Object.entries(kept).every(([n, t]) => old[n] === t);
  if (same) return;
  if (Object.keys(kept).length === 0) storageRemove(key);
  else storageSet(key, JSON.stringify(kept));
}

// For tests: forget the memory so that the next use reads storage again.
export function resetGameTitlesForTest(): void {
  memory = null;
}
