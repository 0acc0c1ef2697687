// The interface's picture of the service: the core's connection, the status poll, refreshes, and the boot.
import { appStore, isBusyState, type Status } from "./app-state";
import { connectionHeld, subscriptionEnd } from "./account";
import { Method, ErrCode, SvcEvent } from "./names";
import { toIpcError } from "./ipc-error";
import { getTransport, onSvcEvent, startTransport, svcCall, type ConnState, type ErrorInfo } from "./transport";
import { isCalm, isWindowHidden } from "./idle";
import { isRoute, navigate } from "./nav";
import { showToast, hideToast, toastCallError } from "./toast";
import { storageGet } from "./storage";
import {
  cameFromSite,
  lastAccountAt,
  laterAccountRead,
  loadAccount,
  loadProfiles,
  loadSettings,
  onRenewed,
  resetAccountTimers,
  setCameFromSite,
  storeAccount,
} from "./loaders";

export const statusTickMs = 3000;
export const accountTickMs = 60_000;
export const lostAfterMs = 5000;
export const connPollMs = 3000;
export const settleMs = 1200;
const freshStatusMs = 2500;

let lostTimer: ReturnType<typeof setTimeout> | null = null;
let connPoll: ReturnType<typeof setInterval> | null = null;
let settleTimer: ReturnType<typeof setTimeout> | null = null;
let polling = false;
let statusAt = -Infinity;
let deferred: { account: boolean; fresh: boolean; profiles: boolean } | null = null;
// Status events so far. An answer to a status request is posted to the page after the core has read it, so an event
// that followed it on the pipe can reach the page first: an answer during whose flight an event came is older.
let statusEvents = 0;
// An error of an action started outside the window that came before any status, shown with the first one.
let waitingCmdError: ErrorInfo | null = null;
const backCallbacks = new Set<() => void>();

export function onServiceBack(fn: () => void): () => void {
  backCallbacks.add(fn);
  return () => backCallbacks.delete(fn);
}

function markLost(): void {
  appStore.set({ connLost: true, sheet: null });
}

function stopLostTimer(): void {
  if (lostTimer) clearTimeout(lostTimer);
  lostTimer = null;
}

function startConnPoll(): void {
  if (connPoll) return;
  connPoll = setInterval(() => {
    getTransport()
      .conn()
      .then(
        (c) => {
          if (c.connected || (c.mismatch && !appStore.get().conn.mismatch)) applyConnState(c);
        },
        () => undefined,
      );
  }, connPollMs);
}

function reloadAccountAndProfiles(): void {
  requestRefresh({ account: true, fresh: true, profiles: true });
}

export function applyConnState(c: ConnState): void {
  const old = appStore.get();
  const wasConnected = old.conn.connected;
  appStore.set({
    conn: c,
    deviceName: c.hello?.device ?? old.deviceName,
    os: c.hello?.os ?? old.os,
  });
  if (c.connected) {
    stopLostTimer();
    if (connPoll) clearInterval(connPoll);
    connPoll = null;
    const now = appStore.get();
    appStore.set({
      connLost: false,
      cmdError: now.cmdError?.code === ErrCode.svcUnavailable ? null : now.cmdError,
    });
    if (!(wasConnected && now.status)) void loadStatus();
    if (!wasConnected && now.status?.loggedIn) reloadAccountAndProfiles();
    if (!wasConnected) for (const fn of [...backCallbacks]) fn();
    return;
  }
  if (c.mismatch) {
    stopLostTimer();
    markLost();
  } else if (!lostTimer && !appStore.get().connLost) {
    lostTimer = setTimeout(() => {
      lostTimer = null;
      markLost();
    }, lostAfterMs);
  }
  startConnPoll();
}

export function statusTick(): void {
  const s = appStore.get();
  if (!s.conn.connected || isWindowHidden() || isCalm()) return;
  const state = s.status?.state;
  if (state === "connecting" || state === "disconnecting" || state === "reconnecting") return;
  if (!s.connLost && Date.now() - statusAt < freshStatusMs) return;
  void pollStatus();
}

export async function pollStatus(): Promise<void> {
  if (polling || !appStore.get().conn.connected) return;
  polling = true;
  const timer = setTimeout(markLost, lostAfterMs);
  const events = statusEvents;
  try {
    const answer = await svcCall<Status>(Method.status, null);
    clearTimeout(timer);
    statusAt = Date.now();
    const wasLost = appStore.get().connLost;
    if (wasLost) appStore.set({ connLost: false });
    const overtaken = statusEvents !== events;
    if (!overtaken && JSON.stringify(answer) !== JSON.stringify(appStore.get().status)) onStatus(answer);
    if (wasLost && answer.loggedIn) reloadAccountAndProfiles();
  } catch (e) {
    clearTimeout(timer);
    const err = toIpcError(e);
    if (err.code !== ErrCode.svcUnavailable) console.warn("status", err.code);
  } finally {
    polling = false;
  }
}

function sameProfileSwitch(old: Status | null, now: Status): boolean {
  return (
    now.state === "connected" &&
    !!old?.switching &&
    !now.switching &&
    now.profileId !== undefined &&
    now.profileId === old.switching.profileId &&
    now.profileId !== old.profileId
  );
}

// The service event "status".
export function onStatusEvent(now: Status): void {
  statusEvents += 1;
  onStatus(now);
}

// The subscription-end screen stands in place of the main screen.
function endedScreen(st: Status | null): boolean {
  return st !== null && subscriptionEnd({ status: st }) !== null && !connectionHeld(st);
}

// An error of a connect or disconnect that failed (the tray's, or a switch of a running session). The error card
// keeps away while a session runs ("connecting", "connected", "reconnecting", or an "error" state that is retrying
// with its own error), and the session's next "connecting" clears it: there it is told at once as the power
// control's own failed disconnect is, by an error toast. An "error" or a stopped state keeps it in the card too, for
// when the session's own error has gone; "reconnecting" does not, or its card would tell it a second time under the
// toast.
export function showCmdError(e: ErrorInfo): void {
  const st = appStore.get().status;
  if (!st) {
    waitingCmdError = e;
    return;
  }
  const hidden =
    st.state === "connecting" ||
    st.state === "connected" ||
    st.state === "reconnecting" ||
    (typeof st.error === "object" && st.error !== null);
  if (hidden) toastCallError(e);
  if (st.state !== "connecting" && st.state !== "connected" && st.state !== "reconnecting")
    appStore.set({ cmdError: e });
}

export function onStatus(now: Status): void {
  const s = appStore.get();
  const old = s.status;
  statusAt = Date.now();
  const patch: Partial<typeof s> = { status: now };
  if (now.state === "connecting" || now.state === "connected") patch.cmdError = null;
  // A first status after start reads the account like a login, but only a status that follows a signed-out one
  // shows the approval.
  const freshLogin = now.loggedIn && !old?.loggedIn;
  const approved = freshLogin && old !== null;
  if (approved) {
    patch.justApproved = true;
    patch.freshLogin = true;
  }
  const signedOut = !!old?.loggedIn && !now.loggedIn;
  if (signedOut) {
    resetAccountTimers();
    Object.assign(patch, {
      profiles: null,
      account: null,
      cabinetDeviceName: null,
      accountIssue: null,
      pings: {},
      pingAt: 0,
      sheet: null,
      route: "main",
      history: [],
      accountEpoch: s.accountEpoch + 1,
    });
  }
  // The ended screen comes: a servers sheet left over it would offer connects that the service refuses as expired.
  if (s.sheet === "servers" && endedScreen(now) && !endedScreen(old)) patch.sheet = null;
  const failed =
    now.switchFailed && !old?.switchFailed && now.profileId && s.settings?.lastProfileId === now.switchFailed.profileId;
  if ((failed || sameProfileSwitch(old, now)) && s.settings) {
    patch.settings = { ...s.settings, lastProfileId: now.profileId };
  }
  appStore.set(patch);
  if (signedOut && now.signedOut) hideToast();
  if (approved) {
    if (settleTimer) clearTimeout(settleTimer);
    settleTimer = setTimeout(() => {
      settleTimer = null;
      appStore.set({ justApproved: false });
      navigate("main");
    }, settleMs);
  }

  if (now.restartFor === "games" && old?.restartFor !== "games") {
    showToast("VPN переподключится на секунду, чтобы применить игровой режим", "info", 4200);
  }
  if (old?.loggedIn && now.loggedIn) {
    if (old.expiry !== undefined && now.expiry === undefined) onRenewed();
    if ((old.profilesRev ?? 0) !== (now.profilesRev ?? 0)) requestRefresh({ profiles: true });
  }
  if (freshLogin) {
    requestRefresh({ profiles: true, account: true, fresh: !isWindowHidden() });
    if (old) void loadSettings().catch(() => undefined);
  }
  if (!isBusyState(now) && deferred) {
    const wish = deferred;
    deferred = null;
    if (now.loggedIn) requestRefresh(wish);
  }
  if (waitingCmdError) {
    const e = waitingCmdError;
    waitingCmdError = null;
    showCmdError(e);
  }
}

export function requestRefresh(wish: { account?: boolean; fresh?: boolean; profiles?: boolean }): void {
  if (isBusyState(appStore.get().status)) {
    deferred = {
      account: !!(deferred?.account || wish.account),
      fresh: !!(deferred?.fresh || wish.fresh),
      profiles: !!(deferred?.profiles || wish.profiles),
    };
    return;
  }
  if (wish.account) void loadAccount(!!wish.fresh);
  if (wish.profiles) void loadProfiles().catch(() => undefined);
}

export async function loadStatus(): Promise<void> {
  const events = statusEvents;
  try {
    const answer = await svcCall<Status>(Method.status, null);
    if (statusEvents === events) onStatus(answer);
    await loadSettings();
  } catch (e) {
    const err = toIpcError(e);
    if (err.code !== ErrCode.svcUnavailable) showToast(err.message, "err");
  }
}

let booted = false;

export async function bootApp(): Promise<void> {
  if (booted) return;
  booted = true;
  const t = await startTransport();
  setInterval(statusTick, statusTickMs);
  setInterval(() => {
    if (appStore.get().status?.loggedIn && !isWindowHidden()) requestRefresh({ account: true, fresh: true });
  }, accountTickMs);
  const hint = Number(storageGet("kvelo.siteHintHiddenUntil"));
  appStore.set({ siteHintHiddenUntil: Number.isFinite(hint) ? hint : 0 });

  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "visible" || !appStore.get().status?.loggedIn) return;
    const profiles = Date.now() - lastAccountAt > accountTickMs || cameFromSite;
    setCameFromSite(false);
    requestRefresh({ account: true, fresh: true, profiles });
  });
  window.addEventListener("focus", () => {
    if (!appStore.get().status?.loggedIn) return;
    if (cameFromSite) {
      setCameFromSite(false);
      requestRefresh({ account: true, fresh: true, profiles: true });
      laterAccountRead(1500, () => {
        if (appStore.get().status?.loggedIn) requestRefresh({ account: true, fresh: true });
      });
    } else {
      requestRefresh({ account: true, fresh: true });
    }
  });

  t.onConn(applyConnState);
  onSvcEvent(SvcEvent.status, (data) => onStatusEvent(data as Status));
  onSvcEvent(SvcEvent.account, (data) => storeAccount(data));
  t.onNav(navigate);
  t.onCmdError((e) => {
    showCmdError(e);
    navigate("main");
  });

  try {
    const info = await t.boot();
    appStore.set({
      booted: true,
      version: info.version,
      platform: info.platform,
      supportHandle: typeof info.supportHandle === "string" ? info.supportHandle : "",
      tray: info.tray ?? true,
      proxyAuto: info.proxyAuto ?? true,
      canMinimize: info.minimize ?? true,
      autostartVia: info.userUnits ? "systemd" : info.xdgAutostart === false ? "none" : "xdg",
      route: isRoute(info.route) ? info.route : "main",
    });
    if (info.cmdError) showCmdError(info.cmdError);
    applyConnState(info.conn);
  } catch (e) {
    appStore.set({ booted: true });
    applyConnState({ connected: false });
    console.error("boot", e);
  }
}
