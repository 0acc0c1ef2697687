// The application store: everything the screens show, in one record.
import { createStore, useStore } from "./store";
import type { ConnState, ErrorInfo } from "./transport";

// The service's status as the interface reads it; members it does not use pass through untouched.
export interface Status {
  state: string;
  loggedIn: boolean;
  profileId?: string;
  profileName?: string;
  mode?: string;
  since?: number;
  error?: { code?: string; message?: string; title?: string; action?: string };
  route?: string;
  profilesRev?: number;
  httpProxy?: string;
  switching?: { profileId?: string; [key: string]: unknown };
  switchFailed?: { profileId?: string; [key: string]: unknown };
  settingsPending?: boolean;
  restartFor?: string;
  signedOut?: { reason?: string; message?: string };
  expiry?: unknown;
  [key: string]: unknown;
}

export interface Settings {
  lastProfileId?: string;
  [key: string]: unknown;
}

// One server's measured connect time; ms is negative or the verdict is not "ok" when it could not be measured.
export interface PingResult {
  id: string;
  ms: number;
  verdict?: string;
}

export type Route = "main" | "doctor" | "settings" | "support" | "relogin";

export interface Toast {
  id: number;
  text: string;
  kind: "ok" | "info" | "err";
}

export interface AppState {
  booted: boolean;
  version: string;
  platform: string;
  // The support chat of the product the desktop program was built with, from its boot; empty until then.
  supportHandle: string;
  conn: ConnState;
  os: string | null;
  tray: boolean;
  proxyAuto: boolean;
  canMinimize: boolean;
  autostartVia: "xdg" | "systemd" | "none";
  deviceName: string | null;
  cabinetDeviceName: string | null;
  connLost: boolean;
  status: Status | null;
  profiles: unknown;
  profilesBusy: boolean;
  settings: Settings | null;
  route: Route;
  history: Route[];
  navDir: 1 | -1;
  account: unknown;
  accountIssue: null | "offline" | "relogin";
  freshLogin: boolean;
  siteHintHiddenUntil: number;
  pings: Record<string, PingResult>;
  pingAt: number;
  sheet: string | null;
  gameDraft: unknown;
  ksRead: boolean;
  programsFor: "bypass" | "games";
  gameOnPick: boolean;
  toast: Toast | null;
  cmdError: ErrorInfo | null;
  justApproved: boolean;
  accountEpoch: number;
}

export function initialAppState(): AppState {
  return {
    booted: false,
    version: "",
    platform: "",
    supportHandle: "",
    conn: { connected: false },
    os: null,
    tray: true,
    proxyAuto: true,
    canMinimize: true,
    autostartVia: "xdg",
    deviceName: null,
    cabinetDeviceName: null,
    connLost: false,
    status: null,
    profiles: null,
    profilesBusy: false,
    settings: null,
    route: "main",
    history: [],
    navDir: 1,
    account: null,
    accountIssue: null,
    freshLogin: false,
    siteHintHiddenUntil: 0,
    pings: {},
    pingAt: 0,
    sheet: null,
    gameDraft: null,
    ksRead: false,
    programsFor: "bypass",
    gameOnPick: false,
    toast: null,
    cmdError: null,
    justApproved: false,
    accountEpoch: 0,
  };
}

export const appStore = createStore<AppState>(initialAppState());

export function useApp<S>(selector: (state: AppState) => S): S {
  return useStore(appStore, selector);
}

// Resolves once the condition holds on the store, or when the wait runs out: a host's request made at start waits
// for the first status, but not for ever.
export function whenApp(holds: (s: AppState) => boolean, maxMs: number): Promise<void> {
  if (holds(appStore.get())) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      stop();
      resolve();
    };
    const timer = setTimeout(done, maxMs);
    const stop = appStore.subscribe(() => {
      if (holds(appStore.get())) done();
    });
  });
}

export function isActiveState(status: Status | null | undefined): boolean {
  const s = status?.state;
  return s === "connecting" || s === "connected" || s === "reconnecting";
}

export function isBusyState(status: Status | null | undefined): boolean {
  const s = status?.state;
  return s === "connecting" || s === "disconnecting";
}
