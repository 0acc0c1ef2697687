import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { appStore, initialAppState } from "../frame/app-state";
import { withoutTitle } from "../frame/format";
import { IpcError } from "../frame/ipc-error";
import { setTransportForTest, type ShellTransport } from "../frame/transport";
import {
  applyPastedLine,
  buildProxyConfig,
  draftFromInfo,
  isLocalProxy,
  isTestable,
  keepsStoredPassword,
  parseProxyLine,
  type ProxyDraft,
} from "./line";
import { clearOwnProxyTest, openOwnProxy, ownProxyStore, saveOwnProxy, testOwnProxy } from "./store";

const empty = draftFromInfo(null);
const draft = (patch: Partial<ProxyDraft>): ProxyDraft => ({ ...empty, ...patch });

describe("parseProxyLine", () => {
  it.each([
    [
      "socks5://bob:p%40ss%3Aw@proxy.example.com:1080/",
      { line: { host: "proxy.example.com", port: "1080", user: "bob", password: "p@ss:w", type: "socks5" } },
    ],
    ["HTTP://proxy.example.com", { line: { host: "proxy.example.com", type: "http" } }],
    ["bob:secret@10.0.0.2:3128", { line: { host: "10.0.0.2", port: "3128", user: "bob", password: "secret" } }],
    ["user:%zz@h.example:1", { line: { host: "h.example", port: "1", user: "user", password: "%zz" } }],
    [" 203.0.113.5:1080 ", { line: { host: "203.0.113.5", port: "1080" } }],
    [
      "proxy.example.com:1080:bob:pa:ss:w",
      { line: { host: "proxy.example.com", port: "1080", user: "bob", password: "pa:ss:w" } },
    ],
    [
      "bob:secret:proxy.example.com:1080",
      { line: { host: "proxy.example.com", port: "1080", user: "bob", password: "secret" } },
    ],
    ["myhost:1080:bob:secret", { line: { host: "myhost", port: "1080", user: "bob", password: "secret" } }],
    ["[2001:db8::1]:1080", { line: { host: "[2001:db8::1]", port: "1080" } }],
    // A password with "@" in the address-first form is not an address "ss" without a port.
    ["1.2.3.4:1080:user:p@ss", { line: { host: "1.2.3.4", port: "1080", user: "user", password: "p@ss" } }],
    // Nor, with ":" and digits after the "@", an address "ss" with port 123 and the login "1.2.3.4".
    ["1.2.3.4:1080:user:P@ss:123", { line: { host: "1.2.3.4", port: "1080", user: "user", password: "P@ss:123" } }],
    // But a login with a dot and a password starting with digits and ":" still read as login:password@address:port.
    [
      "ivan.petrov:2024:Secret@5.6.7.8:3128",
      { line: { host: "5.6.7.8", port: "3128", user: "ivan.petrov", password: "2024:Secret" } },
    ],
    [
      "localhost:99:pw@[2001:db8::1]:1080",
      { line: { host: "[2001:db8::1]", port: "1080", user: "localhost", password: "99:pw" } },
    ],
    ["proxy.example.com:1080:bob", null],
    ["proxy.example.com", null],
    ["   ", null],
    [
      "https://proxy.example.com:443",
      { refused: "HTTPS-прокси не подходит: нужен SOCKS5 или HTTP-прокси.", host: "https://proxy.example.com:443" },
    ],
    [
      "socks4a://h.example:1",
      { refused: "SOCKS4 не подходит: нужен SOCKS5 или HTTP-прокси.", host: "socks4a://h.example:1" },
    ],
    [
      "vless://abc@h.example:443",
      { refused: "Это не строка SOCKS5 или HTTP-прокси.", host: "vless://abc@h.example:443" },
    ],
  ])("reads %j", (text, want) => {
    expect(parseProxyLine(text)).toEqual(want);
  });
});

describe("the form's config", () => {
  it("takes a pasted line's parts over the other fields, and the type only when it differs", () => {
    const d = draft({ type: "http", port: "9", user: "old" });
    expect(applyPastedLine(d, "socks5://a:b@h.example:1080")).toEqual({
      host: "h.example",
      port: "1080",
      user: "a",
      password: "b",
      type: "socks5",
    });
    expect(applyPastedLine(d, "http://h.example")).toEqual({ host: "h.example" });
    expect(applyPastedLine(d, "h.example:1080:bob")).toEqual({ host: "h.example:1080:bob" });

    expect(buildProxyConfig(draft({ host: " h.example ", port: "1080", user: "  ", password: " p " }))).toEqual({
      type: "socks5",
      host: "h.example",
      port: 1080,
      password: " p ",
      routes: "none",
    });
    expect(
      buildProxyConfig(draft({ host: "h.example:8080", port: "1", routes: "server", routesProfileId: "de-1" })),
    ).toEqual({ type: "socks5", host: "h.example", port: 8080, routes: "server", routesProfileId: "de-1" });
  });

  it("refuses a wrong scheme and an empty address, and needs a port", () => {
    expect(isTestable(draft({ host: "https://h.example:443" }))).toBe(false);
    expect(isTestable(draft({ host: "", port: "1080" }))).toBe(false);
    expect(isTestable(draft({ host: "h.example" }))).toBe(false);
    expect(isTestable(draft({ host: "h.example", port: "1080" }))).toBe(true);
  });

  it("keeps the stored password only for the same type, host, port and user", () => {
    const info = {
      configured: true,
      type: "socks5",
      host: "h.example",
      port: 1080,
      user: "bob",
      hasPassword: true,
      routeChoices: [],
    };
    const d = draftFromInfo(info);
    expect(d.password).toBe("");
    expect(keepsStoredPassword(d, info)).toBe(true);
    expect(keepsStoredPassword({ ...d, host: "H.Example." }, info)).toBe(true);
    expect(keepsStoredPassword({ ...d, port: "1081" }, info)).toBe(false);
    expect(keepsStoredPassword({ ...d, type: "http" }, info)).toBe(false);
    expect(keepsStoredPassword({ ...d, user: "" }, { ...info, user: "" })).toBe(false);
    expect(keepsStoredPassword(d, { ...info, hasPassword: false })).toBe(false);
  });

  it("drops a stored routes server that is no longer a choice, and knows a proxy on this computer", () => {
    const d = draftFromInfo({ configured: true, routes: "server", routesProfileId: "gone", routeChoices: ["de-1"] });
    expect([d.routes, d.routesProfileId]).toEqual(["server", ""]);
    expect([isLocalProxy(draft({ host: "LocalHost." })), isLocalProxy(draft({ host: "127.0.0.1:1080" }))]).toEqual([
      true,
      true,
    ]);
    expect(isLocalProxy(draft({ host: "127.example.com" }))).toBe(false);
  });

  it.each([
    ["Прокси не отвечает", "прокси не отвечает. проверьте адрес", "Проверьте адрес"],
    ["Прокси не отвечает", "Прокси не отвечает", ""],
    ["Прокси не отвечает", "Проверьте адрес", "Проверьте адрес"],
    ["", "Текст", "Текст"],
  ])("withoutTitle(%j, %j)", (title, text, want) => {
    expect(withoutTitle(title, text)).toBe(want);
  });
});

describe("own-proxy operations", () => {
  let answers: Record<string, (params: unknown) => Promise<unknown>>;
  const calls: string[] = [];
  beforeEach(() => {
    calls.length = 0;
    appStore.set({ ...initialAppState(), status: { state: "disconnected", loggedIn: true } });
    ownProxyStore.set({ info: null, loadFailed: false, test: null, error: null, back: null });
    answers = {
      "proxy.get": () => Promise.resolve({ configured: false, routeChoices: [] }),
      profiles: () => Promise.resolve({ profiles: [] }),
    };
    setTransportForTest({
      call: (method: string, params: unknown) => {
        calls.push(method);
        return (answers[method] ?? (() => Promise.resolve({})))(params);
      },
    } as unknown as ShellTransport);
  });
  afterEach(() => setTransportForTest(null));

  it("drops a test's answer once the form was edited meanwhile", async () => {
    let finish: (v: unknown) => void = () => undefined;
    answers["proxy.test"] = () => new Promise((r) => (finish = r));
    const running = testOwnProxy(draft({ host: "h.example", port: "1080" }));
    await Promise.resolve();
    clearOwnProxyTest();
    finish({ ok: true, ms: 40 });
    await running;
    expect(ownProxyStore.get().test).toBeNull();

    answers["proxy.test"] = () => Promise.reject(new IpcError("long_running", "Сейчас идёт долгая проверка сети"));
    await testOwnProxy(draft({ host: "h.example", port: "1080" }));
    expect(ownProxyStore.get().error).toBe("Сейчас идёт долгая проверка сети");
  });

  it("stays open with the refusal after a refused save, and returns to the servers sheet after a good one", async () => {
    openOwnProxy("servers");
    await Promise.resolve();
    answers["proxy.set"] = () => Promise.reject(new IpcError("bad_params", "Укажите адрес прокси."));
    expect(await saveOwnProxy(draft({ host: "h.example", port: "1080" }))).toBe(false);
    expect([appStore.get().sheet, ownProxyStore.get().error]).toEqual(["ownProxy", "Укажите адрес прокси."]);

    answers["proxy.set"] = (p) => Promise.resolve({ configured: true, ...(p as object), password: undefined });
    expect(await saveOwnProxy(draft({ host: "h.example", port: "1080" }))).toBe(true);
    expect(calls.slice(-2)).toEqual(["proxy.set", "profiles"]);
    expect(appStore.get().sheet).toBe("servers");
    expect(ownProxyStore.get().info?.host).toBe("h.example");
    expect(appStore.get().toast?.text).toBe("Свой прокси сохранён");
  });
});
