// Reading the settings, the profiles and the account into the store; later answers of a signed-out account are dropped.
import { appStore, type Settings } from "./app-state";
import { Method } from "./names";
import { svcCall } from "./transport";

export let lastAccountAt = 0;
export let cameFromSite = false;

export function setCameFromSite(value: boolean): void {
  cameFromSite = value;
}

const accountTimers = new Set<ReturnType<typeof setTimeout>>();

export function resetAccountTimers(): void {
  for (const t of accountTimers) clearTimeout(t);
  accountTimers.clear();
}

export function laterAccountRead(ms: number, fn: () => void): void {
  const t = setTimeout(() => {
    accountTimers.delete(t);
    fn();
  }, ms);
  accountTimers.add(t);
}

export async function loadSettings(): Promise<void> {
  const settings = await svcCall<Settings>(Method.settingsGet, null);
  appStore.set({ settings });
}

export async function loadProfiles(): Promise<void> {
  const epoch = appStore.get().accountEpoch;
  appStore.set({ profilesBusy: true });
  try {
    const profiles = await svcCall(Method.profiles, null);
    if (appStore.get().accountEpoch === epoch) appStore.set({ profiles });
  } finally {
    appStore.set({ profilesBusy: false });
  }
}

export async function loadAccount(fresh: boolean): Promise<void> {
  const epoch = appStore.get().accountEpoch;
  const account = await svcCall(Method.account, { fresh });
  if (appStore.get().accountEpoch !== epoch) return;
  lastAccountAt = Date.now();
  storeAccount(account);
}

export function storeAccount(account: unknown): void {
  if (!appStore.get().status?.loggedIn) return;
  appStore.set({ account, accountIssue: null });
}

export function onRenewed(): void {
  void loadAccount(true).catch(() => undefined);
}

export const defaultAccountDelays: readonly number[] = [3000, 10_000, 35_000, 70_000];

// Re-reads the account at each delay while logged in and while the condition holds; a new series replaces the last.
export function scheduleAccountChecks(
  delays: readonly number[] = defaultAccountDelays,
  condition: () => boolean = () => true,
): void {
  resetAccountTimers();
  for (const ms of delays) {
    laterAccountRead(ms, () => {
      if (!appStore.get().status?.loggedIn || !condition()) return;
      void loadAccount(true).catch(() => undefined);
    });
  }
}
