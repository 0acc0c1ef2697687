// Reading the settings, the profiles and the account into the store; later answers of a signed-out account are dropped.
import { appStore, isBusyState, type Settings } from "./app-state";
import { singleFlight } from "./flight";
import { isWindowHidden } from "./idle";
import { ErrCode, Method } from "./names";
import { toIpcError } from "./ipc-error";
import { showToast, toastCallError } from "./toast";
import { settingsTicket, storeSettings } from "./settings";
import { svcCall } from "./transport";
// The service module reads through these loaders; this one calls back only at run time, to defer a probe.
import { requestRefresh } from "./service";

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
// When the account was first read just after the newest login; 0 when no login is settling.
let freshSince = 0;
// The profile re-reads after a renewal.
const renewChecks = new Set<ReturnType<typeof setTimeout>>();

function cancelTimers(timers: Set<ReturnType<typeof setTimeout>>): void {
  for (const t of timers) clearTimeout(t);
  timers.clear();
}

// Logout and a new login: no pending re-reads of either series, and nothing assumed from an earlier visit to the web
// site.
export function resetAccountTimers(): void {
  freshSince = 0;
  cancelTimers(accountTimers);
  cancelTimers(renewChecks);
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
  const ticket = settingsTicket();
  const settings = await svcCall<Settings>(Method.settingsGet, null);
  storeSettings(ticket, settings);
}

// A refresh downloads the subscription again and says so; a failure is worth a toast when it was asked for or when
// there is no list to fall back on.
export async function loadProfiles(refresh = false): Promise<void> {
  const epoch = appStore.get().accountEpoch;
  appStore.set({ profilesBusy: true });
  try {
    const profiles = await svcCall(refresh ? Method.profilesRefresh : Method.profiles, null);
    if (appStore.get().accountEpoch !== epoch) return;
    appStore.set({ profiles });
    if (refresh) showToast("Список серверов обновлён", "ok");
  } catch (e) {
    if (refresh || appStore.get().profiles === null) toastCallError(e, "Не удалось обновить список: ");
  } finally {
    appStore.set({ profilesBusy: false });
  }
}

// What the tiles show when the service has no account to give.
export const emptyAccount = {
  available: false,
  daysLeft: 0,
  devicesUsed: 0,
  devicesLimit: 0,
  devicesKnown: false,
  active: false,
} as const;

function accountKnown(account: unknown): boolean {
  const a = typeof account === "object" && account !== null ? (account as Record<string, unknown>) : {};
  return a.available === true || a.blocked === true;
}

// A login's token may come after the login itself (the service asks the pairing server again for about half a
// minute), and the logged-in status comes a moment before the token is stored: until then, a read that finds no
// token is a login still settling, read again shortly, not a token refused.
export const tokenWaitMs = 40_000;
export const tokenRetryMs = 5_000;

function tokenPending(): boolean {
  return appStore.get().accountIssue === "relogin" && Date.now() - freshSince < tokenWaitMs;
}

// One read at a time. A failed read keeps what is shown (the empty account when nothing is), and an account the
// service cannot give is told apart from a login that has to be renewed.
// "Just after a login" (freshLogin) ends once the account has been read after it: a read that began while it held,
// and that did not find the token still on its way. A read that began before the login, and was shared by the
// login's own request, ends nothing.
export function loadAccount(fresh = false): Promise<void> {
  return singleFlight("account", async () => {
    const epoch = appStore.get().accountEpoch;
    const renames = renameCount;
    const afterLogin = appStore.get().freshLogin;
    if (!afterLogin) freshSince = 0;
    else if (freshSince === 0) freshSince = Date.now();
    try {
      const account = await svcCall(Method.account, fresh ? { fresh: true } : null);
      if (appStore.get().accountEpoch !== epoch) return;
      lastAccountAt = Date.now();
      storeAccount(account, renames);
    } catch (e) {
      if (appStore.get().accountEpoch !== epoch) return;
      if (appStore.get().account === null && appStore.get().status?.loggedIn) appStore.set({ account: emptyAccount });
      const err = toIpcError(e);
      if (err.code === ErrCode.svcUnavailable) return;
      console.warn(`account: ${err.code}: ${err.message}`);
    }
    if (!accountKnown(appStore.get().account)) await probeAccountIssue();
    if (afterLogin && appStore.get().accountEpoch === epoch) {
      if (tokenPending()) {
        laterAccountRead(tokenRetryMs, () => {
          if (appStore.get().status?.loggedIn) void loadAccount(false);
        });
        return;
      }
      freshSince = 0;
      appStore.set({ freshLogin: false });
    }
    scheduleAccountRetry();
  }).then(() => undefined);
}

// Why no account can be shown: the chat answers with the same login, so its answer tells a service that cannot
// reach the backend ("offline") from a login the backend no longer takes ("relogin").
export async function probeAccountIssue(): Promise<void> {
  if (isBusyState(appStore.get().status)) {
    requestRefresh({ account: true });
    return;
  }
  const epoch = appStore.get().accountEpoch;
  try {
    await svcCall(Method.supportGet, null);
    if (appStore.get().accountEpoch === epoch) appStore.set({ accountIssue: "offline" });
  } catch (e) {
    const code = toIpcError(e).code;
    if (code === ErrCode.svcUnavailable || appStore.get().accountEpoch !== epoch) return;
    appStore.set({ accountIssue: code === ErrCode.noToken ? "relogin" : "offline" });
  }
}

let accountRetry: ReturnType<typeof setTimeout> | undefined;
export const accountRetryMs = 60_000;

// An account with an unknown device count, or one the service could not reach, is asked again in a minute.
export function scheduleAccountRetry(): void {
  clearTimeout(accountRetry);
  accountRetry = undefined;
  const s = appStore.get();
  const a = typeof s.account === "object" && s.account !== null ? (s.account as Record<string, unknown>) : {};
  if (!((a.available === true && a.devicesKnown === false) || s.accountIssue === "offline")) return;
  accountRetry = setTimeout(() => {
    accountRetry = undefined;
    if (appStore.get().status?.loggedIn && !isWindowHidden()) void loadAccount(false);
  }, accountRetryMs);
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

// An account read that began before a rename, or lands during one, would show the old name over the new one.
export function storeAccount(account: unknown, renamesAtRequest = renameCount): void {
  if (!appStore.get().status?.loggedIn) return;
  const a = typeof account === "object" && account !== null ? (account as Record<string, unknown>) : {};
  const named = a.available === true && a.devicesKnown !== false && !renaming && renamesAtRequest === renameCount;
  appStore.set({
    account: typeof a.available === "boolean" ? withAssumedLink(account) : emptyAccount,
    ...(accountKnown(account) ? { accountIssue: null } : {}),
    ...(named ? { cabinetDeviceName: typeof a.deviceName === "string" ? a.deviceName : null } : {}),
  });
}

let renaming = false;
let renameCount = 0;

// Control and format characters go; runs of white space become one space.
export function cleanDeviceName(name: string): string {
  return name
    .replace(/[\p{Cc}\p{Cf}]/gu, "")
    .replace(/\s+/gu, " ")
    .trim();
}

// Shows the new name at once and takes it back when the service refuses it. Answers whether it was kept.
export async function renameDevice(name: string): Promise<boolean> {
  const s = appStore.get();
  const clean = cleanDeviceName(name);
  const shown = s.cabinetDeviceName ?? s.deviceName ?? "";
  if (clean !== "" ? clean === shown : s.cabinetDeviceName === null) return true;
  const epoch = s.accountEpoch;
  const before = s.cabinetDeviceName;
  renaming = true;
  renameCount += 1;
  appStore.set({ cabinetDeviceName: clean === "" ? null : clean });
  try {
    const answer = await svcCall<{ deviceName?: unknown }>(Method.deviceRename, { name: clean });
    if (appStore.get().accountEpoch === epoch && typeof answer?.deviceName === "string")
      appStore.set({ cabinetDeviceName: answer.deviceName });
    return true;
  } catch (e) {
    if (appStore.get().accountEpoch !== epoch) return false;
    appStore.set({ cabinetDeviceName: before });
    toastCallError(e);
    if (toIpcError(e).code === ErrCode.noToken) void loadAccount();
    return false;
  } finally {
    renaming = false;
  }
}

const renewDelays: readonly number[] = [1500, 6000, 20_000];

// The status no longer carries an expiry: the renewal arrived. The new servers follow shortly after it.
export function onRenewed(): void {
  showToast("Подписка продлена", "ok");
  void loadAccount();
  cancelTimers(renewChecks);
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
  cancelTimers(accountTimers);
  for (const ms of delays) {
    laterAccountRead(ms, () => {
      if (!appStore.get().status?.loggedIn || !condition()) return;
      void loadAccount(true);
    });
  }
}
