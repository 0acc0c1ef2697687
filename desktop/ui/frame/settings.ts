// The one settings writer: shows a patch at once, adopts the service's answer, and takes back a refused patch.
import { appStore, type Settings } from "./app-state";
import { singleFlight } from "./flight";
import { Method } from "./names";
import { toastCallError } from "./toast";
import { svcCall } from "./transport";

function same(a: unknown, b: unknown): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

// A refusal puts back the patch's own keys only, and only those no later answer has replaced, so that a write that
// succeeded in the meantime stays. The mobile route's own call takes its refusals back the same way.
export function takeBack(patch: Record<string, unknown>, before: Settings | null): void {
  const now = appStore.get().settings;
  if (!now || !before) {
    appStore.set({ settings: before });
    return;
  }
  const next: Settings = { ...now };
  for (const [key, value] of Object.entries(patch)) {
    if (!same(now[key], value)) continue;
    if (key in before) next[key] = before[key];
    else delete next[key];
  }
  appStore.set({ settings: next });
}

// Work that follows every accepted write (the program lists' notices and icon upkeep), registered by its owners.
const afterWrites: ((before: Settings | null, after: Settings | null) => void)[] = [];

export function onSettingsWritten(fn: (before: Settings | null, after: Settings | null) => void): void {
  afterWrites.push(fn);
}

// The service takes one connection's requests in turn, so the settings that a later read or write answers hold every
// earlier write; the answers themselves may reach the page in another order. Each request takes a ticket, and an
// answer older than one already stored is dropped: a slow read, or the first of two quick writes, would otherwise
// put back what the user has just changed.
let ticketsIssued = 0;
let ticketStored = 0;

export function settingsTicket(): number {
  ticketsIssued += 1;
  return ticketsIssued;
}

export function storeSettings(ticket: number, settings: Settings): void {
  if (ticket < ticketStored) return;
  ticketStored = ticket;
  appStore.set({ settings });
}

export async function writeSettings(patch: Record<string, unknown>, quiet = false): Promise<boolean> {
  const before = appStore.get().settings;
  if (before) appStore.set({ settings: { ...before, ...patch } });
  const ticket = settingsTicket();
  try {
    const saved = await svcCall<Settings>(Method.settingsSet, patch);
    if (saved && typeof saved === "object") storeSettings(ticket, saved);
    const after = appStore.get().settings;
    for (const fn of afterWrites) fn(before, after);
    return true;
  } catch (e) {
    takeBack(patch, before);
    if (!quiet) toastCallError(e, "Не сохранилось: ");
    return false;
  }
}

export function setSetting(key: string, value: unknown): Promise<boolean | undefined> {
  return singleFlight(`set:${key}`, () => writeSettings({ [key]: value }), 400);
}

// Turning the kill switch on asks first (its sheet writes the setting); turning it off is at once.
export function toggleKillSwitch(on: boolean): void {
  if (on) appStore.set({ sheet: "killSwitch", ksRead: false });
  else void setSetting("killSwitch", false);
}

export function markKillSwitchRead(read: boolean): void {
  appStore.set({ ksRead: read });
}

export function closeKillSwitchSheet(): void {
  if (appStore.get().sheet === "killSwitch") appStore.set({ sheet: null });
}

export function confirmKillSwitch(): void {
  const s = appStore.get();
  if (s.sheet !== "killSwitch" || !s.ksRead) return;
  appStore.set({ sheet: null });
  void setSetting("killSwitch", true);
}
