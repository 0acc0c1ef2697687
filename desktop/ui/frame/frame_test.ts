import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IpcError, toIpcError } from "./ipc-error";
import { busyStore, singleFlight } from "./flight";
import { appStore, initialAppState } from "./app-state";
import { showToast, toastCallError } from "./toast";
import { maskSecrets, recentErrors, reportError } from "./report";
import { Bridge, detectChannel, listenShell, setTransportForTest, shellTransport, type Channel } from "./transport";
import { gameTitle, rememberGameTitles, resetGameTitlesForTest, saveGameTitles } from "./game-titles";
import { localProxyAddresses, validProgramName } from "./features";
import { loadProfiles } from "./loaders";
import { formatGb } from "./format";

// A channel whose core answers each call through a function of the command and its arguments.
function fakeChannel(
  answer: (cmd: string, args: Record<string, unknown>) => { ok: boolean; value?: unknown; error?: unknown } | null,
) {
  let deliver: (m: unknown) => void = () => undefined;
  const sent: unknown[] = [];
  const channel: Channel = {
    send(text) {
      const m = JSON.parse(text);
      sent.push(m);
      if (m.kind !== "call") return;
      const a = answer(m.cmd, m.args);
      if (a) queueMicrotask(() => deliver(JSON.stringify({ kind: "reply", id: m.id, ...a })));
    },
    onMessage(fn) {
      deliver = fn;
    },
  };
  return { channel, sent, push: (m: unknown) => deliver(m) };
}

beforeEach(() => appStore.set(initialAppState()));
afterEach(() => {
  vi.useRealTimers();
  setTransportForTest(null);
});

describe("toIpcError", () => {
  it.each([
    [{ code: "no_token", message: "Нет входа" }, "no_token", "Нет входа"],
    [{ code: 7, message: 8 }, "7", "8"],
    ["сломалось", "internal", "сломалось"],
    [42, "internal", "Что-то пошло не так"],
    [new Error("boom"), "internal", "Что-то пошло не так"],
  ])("converts %j", (thrown, code, message) => {
    const e = toIpcError(thrown);
    expect(e).toBeInstanceOf(IpcError);
    expect([e.name, e.code, e.message]).toEqual(["IpcError", code, message]);
  });

  it("keeps an IpcError as it is", () => {
    const e = new IpcError("timeout", "долго");
    expect(toIpcError(e)).toBe(e);
  });
});

describe("singleFlight", () => {
  it("shares one running job between callers and flags it busy meanwhile", async () => {
    let release!: (v: string) => void;
    const job = vi.fn(() => new Promise<string>((r) => (release = r)));
    const a = singleFlight("power", job);
    const b = singleFlight("power", job);
    expect(job).toHaveBeenCalledTimes(1);
    expect(busyStore.get().power).toBe(true);
    release("done");
    expect(await a).toBe("done");
    expect(await b).toBe("done");
    expect(busyStore.get().power).toBe(false);
  });

  it("passes a failure, also of a job that throws at once, and clears the flag", async () => {
    await expect(singleFlight("x", () => Promise.reject(new IpcError("blocked", "нет")))).rejects.toMatchObject({
      code: "blocked",
    });
    await expect(
      singleFlight("y", () => {
        throw new Error("at once");
      }),
    ).rejects.toThrow("at once");
    expect(busyStore.get().y).toBe(false);
  });

  it("skips a start inside the minimum gap", async () => {
    vi.useFakeTimers();
    const job = vi.fn(async () => "ran");
    expect(await singleFlight("gap", job, 400)).toBe("ran");
    vi.advanceTimersByTime(200);
    expect(await singleFlight("gap", job, 400)).toBeUndefined();
    vi.advanceTimersByTime(250);
    expect(await singleFlight("gap", job, 400)).toBe("ran");
    expect(job).toHaveBeenCalledTimes(2);
  });
});

describe("toasts", () => {
  it("shows a busy service as an info toast for 3 s, a lost one as an error for 4.6 s", () => {
    vi.useFakeTimers();
    toastCallError({ code: "svc_unavailable", message: "Служба Orvanta VPN не отвечает" });
    expect(appStore.get().toast).toMatchObject({ kind: "info", text: "Служба на секунду занята — нажмите ещё раз" });
    vi.advanceTimersByTime(3000);
    expect(appStore.get().toast).toBeNull();

    appStore.set({ connLost: true });
    toastCallError({ code: "svc_unavailable", message: "Служба Orvanta VPN не отвечает" }, "Вход: ");
    expect(appStore.get().toast).toMatchObject({ kind: "err", text: "Вход: Служба Orvanta VPN не отвечает" });
    vi.advanceTimersByTime(4500);
    expect(appStore.get().toast).not.toBeNull();
    vi.advanceTimersByTime(100);
    expect(appStore.get().toast).toBeNull();
  });

  it("replaces the shown toast with a newer id and its own timer", () => {
    vi.useFakeTimers();
    showToast("первый", "err");
    const first = appStore.get().toast!.id;
    vi.advanceTimersByTime(2000);
    showToast("второй");
    expect(appStore.get().toast).toMatchObject({ id: first + 1, text: "второй" });
    vi.advanceTimersByTime(2900);
    expect(appStore.get().toast?.text).toBe("второй");
    vi.advanceTimersByTime(100);
    expect(appStore.get().toast).toBeNull();
  });
});

describe("reportError", () => {
  const token = "a1b2c3d4e5f6a7b8c9d0a1b2c3d4e5f6a7b8c9d0";

  it("masks long runs of letters and digits, and keeps letters alone", () => {
    const letters = "abcdefghijabcdefghijabcdefghijabcdefghij";
    expect(maskSecrets(`key=${token} ${letters}`)).toBe(`key=… ${letters}`);
    expect(maskSecrets(`"${token}"`)).toBe(`"a1b2…"`);
    expect(maskSecrets(letters)).toBe(letters);
  });

  it("sends the text to the window log, keeps the last 30, and survives a failing log", async () => {
    const fake = fakeChannel((cmd) => (cmd === "window_log" ? { ok: false, error: "журнал окна: нет места" } : null));
    setTransportForTest(shellTransport(new Bridge(fake.channel)));
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const text = reportError("экран", `token ${token}`);
    expect(text).toBe("экран: token a1b2…");
    for (let i = 0; i < 30; i++) reportError("ошибка", `n${i}`);
    const ring = recentErrors();
    expect(ring).toHaveLength(30);
    expect(ring[0]!.text).toBe("ошибка: n0");
    expect(fake.sent).toContainEqual(
      expect.objectContaining({ cmd: "window_log", args: { text: "экран: token a1b2…" } }),
    );
    await new Promise((r) => setTimeout(r, 0));
  });

  it("describes an error object by name, message and stack lines, and cuts at 8000", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const e = new TypeError("bad");
    e.stack = ["TypeError: bad", ...Array.from({ length: 12 }, (_, i) => `  at f${i}`)].join("\n");
    const text = reportError("ошибка", e);
    expect(text.split("\n")).toEqual(["ошибка: TypeError: bad", ...Array.from({ length: 8 }, (_, i) => `  at f${i}`)]);
    expect(reportError("x", "я".repeat(9000))).toHaveLength("x: ".length + 8000);
  });
});

describe("transport", () => {
  it("sends ipc_call with null params and converts the core's ErrorInfo", async () => {
    const fake = fakeChannel((cmd, args) =>
      args.method === "status"
        ? { ok: true, value: { state: "connected" } }
        : { ok: false, error: { code: "no_token", message: "Войдите заново" } },
    );
    const t = shellTransport(new Bridge(fake.channel));
    expect(await t.call("status")).toEqual({ state: "connected" });
    expect(fake.sent[0]).toMatchObject({ cmd: "ipc_call", args: { method: "status", params: null } });
    await expect(t.call("account", { fresh: true })).rejects.toMatchObject({ name: "IpcError", code: "no_token" });
  });

  it("answers the phone-only commands as Windows must when they fail", async () => {
    const fake = fakeChannel(() => ({ ok: false, error: "unknown command" }));
    const t = shellTransport(new Bridge(fake.channel));
    expect(await t.telegramInstalled()).toBe(true);
    expect(await t.openSystem("vpn")).toBe("no");
    expect(await t.addTile()).toBe("no");
    await expect(t.shareReport("x", "y")).rejects.toBe("unknown command");
  });

  it("maps unexpected answers of openSystem and addTile to no", async () => {
    const fake = fakeChannel(() => ({ ok: true, value: "maybe" }));
    const t = shellTransport(new Bridge(fake.channel));
    expect(await t.openSystem("vpn")).toBe("no");
    expect(await t.addTile()).toBe("no");
  });

  it("delivers events to listeners, and a stop before the listen completed still removes it", async () => {
    const fake = fakeChannel(() => null);
    const bridge = new Bridge(fake.channel);
    const seen: unknown[] = [];
    const stopEarly = listenShell(bridge, "app-nav", (p) => seen.push(["early", p]));
    stopEarly();
    listenShell(bridge, "app-nav", (p) => seen.push(["kept", p]));
    await Promise.resolve();
    fake.push({ kind: "event", event: "app-nav", payload: "doctor" });
    expect(seen).toEqual([["kept", "doctor"]]);
  });

  it("fails every command without a channel", async () => {
    const t = shellTransport(new Bridge(null));
    await expect(t.call("status")).rejects.toMatchObject({ code: "internal" });
  });
});

describe("game titles", () => {
  beforeEach(() => {
    localStorage.clear();
    resetGameTitlesForTest();
  });

  it("keeps trimmed titles of the listed names and removes the key when none is kept", () => {
    rememberGameTitles([
      { name: "game.exe", title: "  Игра  " },
      { name: "tool.exe", title: "" },
    ]);
    saveGameTitles(["game.exe", "tool.exe"]);
    expect(JSON.parse(localStorage.getItem("kvelo.gameTitles")!)).toEqual({ "game.exe": "Игра" });
    resetGameTitlesForTest();
    expect(gameTitle("game.exe")).toBe("Игра");
    saveGameTitles([]);
    expect(localStorage.getItem("kvelo.gameTitles")).toBeNull();
  });

  it("ignores an unreadable stored value", () => {
    localStorage.setItem("kvelo.gameTitles", "{not json");
    expect(gameTitle("game.exe")).toBeUndefined();
  });
});

describe("host rules", () => {
  it.each([
    ["127.0.0.1:10809", { http: "127.0.0.1:10809", socks: "127.0.0.1:10808" }],
    ["127.0.0.1:8080", { http: "127.0.0.1:8080" }],
    ["127.0.0.1:123456", { http: "127.0.0.1:10809", socks: "127.0.0.1:10808" }],
    ["10.0.0.1:8080", { http: "127.0.0.1:10809", socks: "127.0.0.1:10808" }],
    [undefined, { http: "127.0.0.1:10809", socks: "127.0.0.1:10808" }],
  ])("local proxy of %s", (given, want) => expect(localProxyAddresses(given)).toEqual(want));

  it.each([
    ["Game.EXE", false, true],
    ["game", false, false],
    ["C:game.exe", false, false],
    ["dir\\game.exe", false, false],
    ["firefox", true, true],
    [" firefox", true, false],
    ["..", true, false],
    ["a/b", true, false],
  ])("program name %j (linux %s) is %s", (name, linux, ok) => expect(validProgramName(name, linux)).toBe(ok));
});

describe("channel detection", () => {
  it("carries the same texts through WebView2 and through the Chromium binding", async () => {
    const sentWebView: unknown[] = [];
    let hearWebView: (e: { data: unknown }) => void = () => undefined;
    const webview = {
      chrome: {
        webview: {
          postMessage: (m: unknown) => sentWebView.push(m),
          addEventListener: (_t: "message", fn: (e: { data: unknown }) => void) => (hearWebView = fn),
        },
      },
    } as unknown as Window;
    const sentBinding: string[] = [];
    const binding = { __kveloPost: (m: string) => sentBinding.push(m) } as unknown as Window;

    const a = shellTransport(new Bridge(detectChannel(webview)));
    const b = shellTransport(new Bridge(detectChannel(binding)));
    const pa = a.conn();
    const pb = b.conn();
    expect(sentWebView).toEqual(sentBinding);
    expect(JSON.parse(sentBinding[0]!)).toEqual({ kind: "call", id: 1, cmd: "svc_conn", args: {} });

    // WebView2 hands posted JSON over as an object; the binding's caller may pass either.
    hearWebView({ data: { kind: "reply", id: 1, ok: true, value: { connected: true } } });
    binding.__kveloReceive!(JSON.stringify({ kind: "reply", id: 1, ok: true, value: { connected: true } }));
    expect(await pa).toEqual({ connected: true });
    expect(await pb).toEqual({ connected: true });
  });

  it("finds no channel in a plain page", () => {
    expect(detectChannel({} as Window)).toBeNull();
  });
});

describe("loadProfiles", () => {
  const list = { profiles: [{ id: "nl-1" }] };
  it.each([
    ["a refresh that works says so", true, null, { value: list }, "Список серверов обновлён"],
    ["a failed refresh is toasted", true, list, { error: "сломалось" }, "Не удалось обновить список: сломалось"],
    ["a failed first read is toasted", false, null, { error: "сломалось" }, "Не удалось обновить список: сломалось"],
    ["a failed re-read keeps the list quietly", false, list, { error: "сломалось" }, null],
    ["a plain read says nothing", false, null, { value: list }, null],
  ])("%s", async (_name, refresh, shown, answer, toast) => {
    const methods: string[] = [];
    const call = (method: string) => {
      methods.push(method);
      return "value" in answer ? Promise.resolve(answer.value) : Promise.reject(answer.error);
    };
    setTransportForTest({ call } as unknown as Parameters<typeof setTransportForTest>[0]);
    appStore.set({ profiles: shown });
    await loadProfiles(refresh);
    expect(methods).toEqual([refresh ? "profiles.refresh" : "profiles"]);
    expect(appStore.get().toast?.text ?? null).toBe(toast);
    expect(appStore.get().profilesBusy).toBe(false);
    if ("value" in answer) expect(appStore.get().profiles).toEqual(list);
    else expect(appStore.get().profiles).toBe(shown);
  });
});

describe("formatGb", () => {
  // A package that is not used up never reads as empty.
  it.each([
    [0, "0"],
    [-1, "0"],
    [0.01, "0,01"],
    [0.049, "0,05"],
    [0.05, "0,1"],
    [7.5, "7,5"],
    [12.4, "12"],
  ])("%d GB reads %s", (gb, text) => expect(formatGb(gb)).toBe(`${text}\u00a0ГБ`));
});
