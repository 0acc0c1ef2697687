// Reading the settings, the profiles and the account into the store; later answers of a signed-out account are dropped.
import { appStore, type Settings } from "./app-state";
import { Method } from "./names";
import { showToast } from "./toast";
import { svcCall } from "./transport";

export let lastAccountAt = 0;
export let cameFromSite = false;
// The service said the web login is already set up; the account shows it linked until the backend says so too.
export let cabinetLinkAssumed = false;

export function setCameFromSite(value: boolean): void {
  cameFromSite = value;
}

export function setCabinetLinkAssumed(value: boolean): void {
  cabinetLinkAssumed = value;
}

const accountTimers = new Set<ReturnType<typeof setTimeout>>();

function cancelAccountChecks(): void {
  for (const t of accountTimers) clearTimeout(t);
  accountTimers.clear();
}

// Logout and a new login: no pending re-reads, and nothing assumed from an earlier visit to the web site.
export function resetAccountTimers(): void {
  cancelAccountChecks();
  cabinetLinkAssumed = false;
  cameFromSite = false;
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

// While the link is assumed, the record's web cabinet reads as linked; the backend's own "linked" ends the assumption.
export function withAssumedLink(account: unknown): unknown {
  if (!cabinetLinkAssumed || typeof account !== "object" || account === null) return account;
  const a = account as Record<string, unknown>;
  const cabinet = typeof a.webCabinet === "object" && a.webCabinet !== null ? (a.webCabinet as object) : {};
  if ((cabinet as { linked?: unknown }).linked === true) {
    cabinetLinkAssumed = false;
    return account;
  }
  return { ...a, webCabinet: { ...cabinet, linked: true } };
}

export function storeAccount(account: unknown): void {
  if (!appStore.get().status?.loggedIn) return;
  appStore.set({ account: withAssumedLink(account), accountIssue: null });
}

const renewChecks = new Set<ReturnType<typeof setTimeout>>();
const renewDelays: readonly number[] = [1500, 6000, 20_000];

// The status no longer carries an expiry: the renewal arrived. The new servers follow shortly after it.
export function onRenewed(): void {
  showToast("Подписка продлена", "ok");
  void loadAccount(false).catch(() => undefined);
  for (const t of renewChecks) clearTimeout(t);
  renewChecks.clear();
  for (const ms of renewDelays) {
    const t = setTimeout(() => {
      renewChecks.delete(t);
      if (appStore.get().status?.loggedIn) void loadProfiles().catch(() => undefined);
    }, ms);
    renewChecks.add(t);
  }
}

export const defaultAccountDelays: readonly number[] = [3000, 10_000, 35_000, 70_000];

// Re-reads the account at each delay while logged in and while the condition holds; a new series replaces the last.
export function scheduleAccountChecks(
  delays: readonly number[] = defaultAccountDelays,
  condition: () => boolean = () => true,
): void {
  cancelAccountChecks();
  for (const ms of delays) {
    laterAccountRead(ms, () => {
      if (!appStore.get().status?.loggedIn || !condition()) return;
      void loadAccount(true).catch(() => undefined);
    });
  }
}
