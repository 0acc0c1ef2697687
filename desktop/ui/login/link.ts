// Login by a one-time code from the web cabinet, handed over by the phone host: preview, a question when someone is
// already signed in, the redeem, and what a new login does to the account's state.
import { appStore, whenApp, type AppState } from "../frame/app-state";
import { toIpcError } from "../frame/ipc-error";
import { loadAccount, loadProfiles, resetAccountTimers, scheduleAccountChecks } from "../frame/loaders";
import { ErrCode, Method } from "../frame/names";
import { showToast } from "../frame/toast";
import { svcCall } from "../frame/transport";
import { createStore } from "../frame/store";
import { finishRelogin } from "./relogin";

export type LinkPhase = "waiting" | "checking" | "ask" | "signing" | "done" | "failed";

export interface LinkState {
  phase: LinkPhase | null; // null: the sheet is closed
  code: string;
  label: string;
  same: boolean | null; // the code signs into the account already signed in; null when the backend did not say
  error: string;
  retry: boolean;
  welcome: string | null; // the account label of a first login, shown in the welcome bar
}

const closed: LinkState = { phase: null, code: "", label: "", same: null, error: "", retry: false, welcome: null };
export const linkStore = createStore<LinkState>(closed);

const codePattern = /^[A-Za-z0-9_-]{32,64}$/;
const readyWaitMs = 15_000;
const doneMs = 1100;
const welcomeMs = 10_000;
export const failedText = "Не получилось войти. Попробуйте ещё раз.";
const retryCodes = new Set(["link_limit_full", "link_busy", "link_failed", ErrCode.longRunning]);
const previewRetryCodes = new Set([...retryCodes, ErrCode.svcUnavailable, ErrCode.timeout]);

let held: string | null = null;
let run = 0;
let welcomeTimer: ReturnType<typeof setTimeout> | undefined;

const ready = (s: AppState) => s.booted && s.status !== null;

// A code from the host; anything that is not one is ignored, and a code during a sign-in waits for its end.
export function receiveLoginLink(code: unknown): void {
  if (typeof code !== "string" || !codePattern.test(code)) return;
  if (linkStore.get().phase === "signing") {
    held = code;
    return;
  }
  void previewCode(code);
}

async function previewCode(code: string): Promise<void> {
  const mine = ++run;
  linkStore.set({ ...closed, phase: "waiting", code, welcome: linkStore.get().welcome });
  await whenApp(ready, readyWaitMs);
  if (mine !== run) return;
  linkStore.set({ phase: "checking" });
  try {
    const p = await svcCall<{ label?: unknown; same?: unknown }>(Method.loginLinkPreview, { code });
    if (mine !== run) return;
    const label = typeof p?.label === "string" ? p.label : "";
    if (!appStore.get().status?.loggedIn) {
      linkStore.set({ label });
      await redeemCode();
      return;
    }
    linkStore.set({ phase: "ask", label, same: typeof p?.same === "boolean" ? p.same : null });
  } catch (e) {
    if (mine === run) fail(e, previewRetryCodes);
  }
}

function fail(e: unknown, retryable: ReadonlySet<string>): void {
  const err = toIpcError(e);
  linkStore.set({ phase: "failed", error: err.message || failedText, retry: retryable.has(err.code) });
}

// The confirm button of the question, and "Повторить" after a failed redeem.
export async function redeemCode(): Promise<void> {
  const { code, label } = linkStore.get();
  if (!code) return;
  const mine = ++run;
  const wasLoggedIn = appStore.get().status?.loggedIn === true;
  linkStore.set({ phase: "signing" });
  try {
    await svcCall(Method.loginLinkRedeem, { code });
    if (mine !== run) return;
    linkStore.set({ phase: "done" });
    noteLinkLogin(wasLoggedIn);
    if (wasLoggedIn) showToast("Вы вошли в аккаунт", "ok");
    else showWelcome(label);
    setTimeout(() => {
      if (mine === run && linkStore.get().phase === "done") closeLinkLogin();
    }, doneMs);
  } catch (e) {
    if (mine === run) fail(e, retryCodes);
  } finally {
    takeHeld();
  }
}

function takeHeld(): void {
  const next = held;
  held = null;
  if (next) void previewCode(next);
}

// "Повторить": a failed preview is asked again, a failed redeem redeemed again.
export function retryLinkLogin(): void {
  const s = linkStore.get();
  if (s.phase !== "failed" || !s.code) return;
  if (s.label !== "" || s.same !== null) void redeemCode();
  else void previewCode(s.code);
}

export function closeLinkLogin(): void {
  run += 1;
  linkStore.set({ ...closed, welcome: linkStore.get().welcome });
}

function showWelcome(label: string): void {
  clearTimeout(welcomeTimer);
  linkStore.set({ welcome: label });
  welcomeTimer = setTimeout(() => linkStore.set({ welcome: null }), welcomeMs);
}

export function hideWelcome(): void {
  clearTimeout(welcomeTimer);
  linkStore.set({ welcome: null });
}

// What a link login does to the account's state; a first login is the status change's work alone.
export function noteLinkLogin(wasLoggedIn: boolean): void {
  if (!wasLoggedIn) return;
  if (appStore.get().route === "relogin") {
    finishRelogin();
    void loadProfiles();
    return;
  }
  resetAccountTimers();
  const s = appStore.get();
  appStore.set({ freshLogin: true, accountIssue: null, cabinetDeviceName: null, accountEpoch: s.accountEpoch + 1 });
  void loadAccount();
  scheduleAccountChecks();
  void loadProfiles();
}

export function resetLinkLoginForTest(): void {
  run += 1;
  held = null;
  clearTimeout(welcomeTimer);
  linkStore.set(closed);
}
