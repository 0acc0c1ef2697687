// Icons of the listed programs: asked of the desktop program once each, kept for the session and, within a bound,
// across restarts.
import { storageGet, storageRemove, storageSet } from "../frame/storage";
import { getTransport } from "../frame/transport";

const storageKey = "kvelo.bypassIcons";
const maxIconChars = 32_768;
const maxKept = 64;
const maxKeptChars = 524_288;
const batch = 12;
const relistGapMs = 10_000;
const busyRetryMs = 300;

const icons = new Map<string, string>();
const received = new Set<string>();
const asked = new Set<string>();
let loaded = false;

function validIcon(v: unknown): v is string {
  return typeof v === "string" && v.startsWith("data:image/") && v.length <= maxIconChars;
}

function loadStored(): void {
  if (loaded) return;
  loaded = true;
  try {
    const stored = JSON.parse(storageGet(storageKey) ?? "{}") as unknown;
    if (typeof stored !== "object" || stored === null) return;
    for (const [name, icon] of Object.entries(stored).slice(0, maxKept)) {
      if (validIcon(icon)) icons.set(name.toLowerCase(), icon);
    }
  } catch {
    // A damaged copy is only a cache.
  }
}

export function iconOf(name: string): string | undefined {
  loadStored();
  return icons.get(name.toLowerCase());
}

// Asks for the icons not yet received nor asked, in batches; a failed batch ends the round without a word.
export async function fetchIcons(names: string[], stillWanted: () => boolean, changed: () => void): Promise<void> {
  loadStored();
  const wanted = [...new Set(names.map((n) => n.toLowerCase()))].filter((n) => !received.has(n) && !asked.has(n));
  for (let i = 0; i < wanted.length; i += batch) {
    if (!stillWanted()) return;
    const part = wanted.slice(i, i + batch);
    for (const n of part) asked.add(n);
    let answer: Record<string, string>;
    try {
      answer = await getTransport().programIcons(part);
    } catch {
      return;
    }
    for (const [name, icon] of Object.entries(answer ?? {})) {
      if (!validIcon(icon)) continue;
      icons.set(name.toLowerCase(), icon);
      received.add(name.toLowerCase());
    }
    if (stillWanted()) changed();
  }
}

export function persistIcons(names: string[]): void {
  const keep: Record<string, string> = {};
  let total = 0;
  for (const name of names.slice(0, maxKept)) {
    const key = name.toLowerCase();
    const icon = icons.get(key);
    if (!validIcon(icon) || key in keep || total + icon.length > maxKeptChars) continue;
    keep[key] = icon;
    total += icon.length;
  }
  const text = JSON.stringify(keep);
  if (Object.keys(keep).length === 0) {
    if (storageGet(storageKey) !== null) storageRemove(storageKey);
    return;
  }
  if (storageGet(storageKey) !== text) storageSet(storageKey, text);
}

let lastListing = -Infinity;
let listing: Promise<unknown> | null = null;
let later: ReturnType<typeof setTimeout> | null = null;

// After a fresh listing nothing counts as asked: the desktop program may now know the files of more programs.
export function clearAsked(): void {
  asked.clear();
}

export function noteListing(run: Promise<unknown>): void {
  lastListing = Date.now();
  listing = run;
  run
    .finally(() => {
      if (listing === run) listing = null;
    })
    .catch(() => undefined);
}

export async function refreshIcons(
  names: string[],
  stillWanted: () => boolean,
  changed: () => void,
  retry = true,
): Promise<void> {
  await fetchIcons(names, stillWanted, changed);
  persistIcons(names);
  if (!retry || !stillWanted() || names.every((n) => received.has(n.toLowerCase()))) return;
  const wait = listing ? busyRetryMs : lastListing + relistGapMs - Date.now();
  if (wait > 0) {
    if (later) clearTimeout(later);
    later = setTimeout(() => {
      later = null;
      void refreshIcons(names, stillWanted, changed, retry);
    }, wait);
    return;
  }
  const run = getTransport().listPrograms();
  noteListing(run);
  try {
    await run;
  } catch {
    return;
  }
  clearAsked();
  await fetchIcons(names, stillWanted, changed);
  persistIcons(names);
}

export function dropIcons(oldLists: string[], newLists: string[]): void {
  const kept = new Set(newLists.map((n) => n.toLowerCase()));
  for (const n of oldLists) {
    const key = n.toLowerCase();
    if (kept.has(key)) continue;
    icons.delete(key);
    received.delete(key);
    asked.add(key);
  }
}

export function forgetIcon(name: string): void {
  received.delete(name.toLowerCase());
  asked.delete(name.toLowerCase());
}
