// The own-proxy sheet's store and operations: loading, testing, saving and deleting the user's own proxy.
import { appStore } from "../frame/app-state";
import { singleFlight } from "../frame/flight";
import { errorText } from "../frame/ipc-error";
import { loadProfiles } from "../frame/loaders";
import { Method, ProxyWord } from "../frame/names";
import { cleanServerName, type Profile } from "../frame/servers";
import { createStore, useStore } from "../frame/store";
import { showToast, toastCallError } from "../frame/toast";
import { svcCall } from "../frame/transport";
import { buildProxyConfig, type ProxyDraft, type ProxyInfo } from "./line";

export interface ProxyTestResult {
  ok: boolean;
  ms?: number;
  ip?: string;
  country?: string;
  reason?: string;
  title?: string;
  message?: string;
}

export interface OwnProxyState {
  info: ProxyInfo | null;
  loadFailed: boolean;
  test: ProxyTestResult | null;
  error: string | null;
  back: string | null;
}

export const ownProxyStore = createStore<OwnProxyState>({
  info: null,
  loadFailed: false,
  test: null,
  error: null,
  back: null,
});

export function useOwnProxy<S>(selector: (s: OwnProxyState) => S): S {
  return useStore(ownProxyStore, selector);
}

// Each test and each edit takes a number; a test's answer counts only while its number is the last one.
let testNumber = 0;

const ownProxyCodes: ReadonlySet<string> = new Set(["proxy_failed", "proxy_routes"]);

export function isOwnProxyError(error: { code?: unknown } | null | undefined): boolean {
  return typeof error?.code === "string" && ownProxyCodes.has(error.code);
}

// What the service sends as the proxy; anything odd reads as no proxy rather than blanking the form.
function proxyInfo(value: unknown): ProxyInfo | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  const text = (k: string) => (typeof v[k] === "string" ? (v[k] as string) : undefined);
  const info: ProxyInfo = { configured: v.configured === true, hasPassword: v.hasPassword === true };
  for (const k of ["type", "host", "user", "routes", "routesProfileId"] as const) {
    const t = text(k);
    if (t !== undefined) info[k] = t;
  }
  if (typeof v.port === "number") info.port = v.port;
  if (Array.isArray(v.routeChoices)) info.routeChoices = v.routeChoices.filter((c) => typeof c === "string");
  return info;
}

function testResult(value: unknown): ProxyTestResult {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const r: ProxyTestResult = { ok: v.ok === true };
  if (typeof v.ms === "number") r.ms = v.ms;
  for (const k of ["ip", "country", "reason", "title", "message"] as const) {
    if (typeof v[k] === "string" && v[k] !== "") r[k] = v[k] as string;
  }
  return r;
}

export function clearOwnProxyTest(): void {
  testNumber += 1;
  const s = ownProxyStore.get();
  if (s.test || s.error) ownProxyStore.set({ test: null, error: null });
}

export async function loadOwnProxy(): Promise<void> {
  try {
    const info = proxyInfo(await svcCall(Method.proxyGet, null));
    ownProxyStore.set({ info, loadFailed: false });
  } catch (e) {
    ownProxyStore.set({ error: errorText(e), loadFailed: true });
  }
}

export function openOwnProxy(back: string | null = null): void {
  testNumber += 1;
  ownProxyStore.set({ test: null, error: null, back });
  appStore.set({ sheet: "ownProxy" });
  void loadOwnProxy();
}

export function closeOwnProxy(): void {
  testNumber += 1;
  appStore.set({ sheet: ownProxyStore.get().back });
}

export function saveOwnProxy(draft: ProxyDraft): Promise<boolean | undefined> {
  return singleFlight("own:save", async () => {
    ownProxyStore.set({ error: null });
    let info: ProxyInfo | null;
    try {
      info = proxyInfo(await svcCall(Method.proxySet, buildProxyConfig(draft)));
    } catch (e) {
      ownProxyStore.set({ error: errorText(e) });
      return false;
    }
    ownProxyStore.set({ info });
    await loadProfiles().catch(() => undefined);
    showToast("Свой прокси сохранён", "ok");
    closeOwnProxy();
    return true;
  });
}

export function deleteOwnProxy(): Promise<void | undefined> {
  return singleFlight("own:delete", async () => {
    try {
      await svcCall(Method.proxyDelete, null);
    } catch (e) {
      toastCallError(e, "Не удалилось: ");
      return;
    }
    ownProxyStore.set({ info: null, test: null, error: null });
    await loadProfiles().catch(() => undefined);
    showToast("Свой прокси удалён", "ok");
    closeOwnProxy();
  });
}

export function testOwnProxy(draft?: ProxyDraft): Promise<void | undefined> {
  return singleFlight("own:test", async () => {
    testNumber += 1;
    const mine = testNumber;
    ownProxyStore.set({ test: null, error: null });
    try {
      const answer = await svcCall(Method.proxyTest, draft ? { draft: buildProxyConfig(draft) } : null);
      if (mine === testNumber) ownProxyStore.set({ test: testResult(answer) });
    } catch (e) {
      if (mine === testNumber) ownProxyStore.set({ error: errorText(e) });
    }
  });
}

// The servers whose routes the proxy may borrow, in the profile list's order.
export function routeServers(info: ProxyInfo | null, profiles: readonly Profile[]): Profile[] {
  const choices = new Set(info?.routeChoices ?? []);
  return profiles.filter((p) => choices.has(p.id));
}

export function ownProxySubtitle(info: ProxyInfo | null, profiles: readonly Profile[]): string {
  const kind = info?.type === ProxyWord.http ? "HTTP" : "SOCKS5";
  if (info?.routes !== ProxyWord.server) return `${kind} · весь трафик через прокси`;
  const server = profiles.find((p) => p.id === info.routesProfileId);
  if (server) return `${kind} · маршруты как у «${cleanServerName(server.name)}»`;
  return `${kind} · выберите маршруты заново`;
}
