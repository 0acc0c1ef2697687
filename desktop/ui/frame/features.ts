// The interface's switches by host, and the host rules kept beside them.
import { appStore, useApp, type AppState } from "./app-state";

export interface Features {
  doctor: boolean;
  doctorLite: boolean;
  longCheck: boolean;
  connLog: boolean;
  reportFile: boolean;
  games: boolean;
  bypass: boolean;
  killSwitch: boolean;
  update: boolean;
  updateNotify: boolean;
  windows: boolean;
  linux: boolean;
  proxyMode: boolean;
  ownProxy: boolean;
  phone: boolean;
  gamesChannel: boolean;
  gameApps: boolean;
  gameServerPick: boolean;
  gameEnable: boolean;
  gamesOnly: boolean;
}

const none: Features = {
  doctor: false,
  doctorLite: false,
  longCheck: false,
  connLog: false,
  reportFile: false,
  games: false,
  bypass: false,
  killSwitch: false,
  update: false,
  updateNotify: false,
  windows: false,
  linux: false,
  proxyMode: false,
  ownProxy: false,
  phone: false,
  gamesChannel: false,
  gameApps: false,
  gameServerPick: false,
  gameEnable: false,
  gamesOnly: false,
};

const windowsRow: Features = {
  ...none,
  doctor: true,
  longCheck: true,
  connLog: true,
  games: true,
  bypass: true,
  killSwitch: true,
  update: true,
  windows: true,
  proxyMode: true,
  ownProxy: true,
  gamesChannel: true,
  gameServerPick: true,
  gameEnable: true,
  gamesOnly: true,
};

const linuxRow: Features = { ...none, bypass: true, killSwitch: true, linux: true, proxyMode: true, ownProxy: true };

const phoneRow: Features = {
  ...none,
  doctor: true,
  doctorLite: true,
  longCheck: true,
  connLog: true,
  reportFile: true,
  games: true,
  bypass: true,
  updateNotify: true,
  phone: true,
  gamesChannel: true,
  gameApps: true,
  gameServerPick: true,
  gameEnable: true,
};

export function featuresFor(host: string): Features {
  if (host === "linux") return linuxRow;
  if (host === "android") return phoneRow;
  return windowsRow;
}

export function hostOs(s: Pick<AppState, "conn" | "os" | "platform">): string {
  return s.conn.hello?.os || s.os || s.platform || "windows";
}

export function currentFeatures(): Features {
  return featuresFor(hostOs(appStore.get()));
}

export function useFeatures(): Features {
  return featuresFor(useApp(hostOs));
}

export interface LocalProxy {
  http: string;
  socks?: string;
}

const defaultHttpProxy = "127.0.0.1:10809";

export function localProxyAddresses(httpProxy: string | undefined): LocalProxy {
  const http = httpProxy && /^127\.0\.0\.1:[0-9]{1,5}$/.test(httpProxy) ? httpProxy : defaultHttpProxy;
  return http === defaultHttpProxy ? { http, socks: "127.0.0.1:10808" } : { http };
}

export function validProgramName(name: string, linux: boolean): boolean {
  if (!linux) return /\.exe$/i.test(name) && !/[\\/:*?"<>|]/.test(name);
  if (new TextEncoder().encode(name).length > 260) return false;
  if (name !== name.trim() || name === "" || name === "." || name === "..") return false;
  return !/[\\/*?"<>|\u0000-\u001f\u007f]/.test(name);
}

export function validPackageName(name: string): boolean {
  return name.length <= 255 && !/\.exe$/i.test(name) && /^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z][A-Za-z0-9_]*)+$/.test(name);
}
