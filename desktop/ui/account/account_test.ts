import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { connectionHeld, graceSummary, graceText, subscriptionEnd } from "../frame/account";
import { appStore, initialAppState, type Status } from "../frame/app-state";
import { featuresFor } from "../frame/features";
import { IpcError } from "../frame/ipc-error";
import {
  accountRetryMs,
  cabinetLinkAssumed,
  emptyAccount,
  loadAccount,
  onRenewed,
  renameDevice,
  storeAccount,
} from "../frame/loaders";
import { setTransportForTest, type ShellTransport } from "../frame/transport";
import { selectScreen } from "../root/select";
import { endedTexts } from "./ended";
import { daysView, graceShortText } from "./tiles";
import { hideSiteHint, linkWebLogin, logout, renewSubscription, siteHintDue, siteHintKey } from "./actions";

const plain = (t: string | undefined) => (t ?? "").replaceAll("\u00a0", " ");
const toast = () => appStore.get().toast;

let shell: { [name: string]: ReturnType<typeof vi.fn> };
let calls: string[];

function useShell(over: Partial<Record<string, (...a: unknown[]) => Promise<unknown>>> = {}): void {
  calls = [];
  const record =
    (name: string, fn: (...a: unknown[]) => Promise<unknown> = () => Promise.resolve()) =>
    (...a: unknown[]) => {
      calls.push(a.length ? `${name} ${JSON.stringify(a)}` : name);
      return fn(...a);
    };
  shell = {
    openRenew: vi.fn(record("openRenew", over.openRenew)),
    openCabinet: vi.fn(record("openCabinet", over.openCabinet)),
    openLink: vi.fn(record("openLink", over.openLink)),
    call: vi.fn(record("call", over.call ?? (() => Promise.resolve({})))),
  };
  setTransportForTest(shell as unknown as ShellTransport);
}

const loggedIn: Status = { state: "disconnected", loggedIn: true };
// Each test starts well past the previous one's single-flight gaps.
let clock = Date.now();

beforeEach(() => {
  vi.useFakeTimers();
  clock += 60_000;
  vi.setSystemTime(clock);
  appStore.set({ ...initialAppState(), booted: true, status: loggedIn });
  useShell();
});
afterEach(() => {
  setTransportForTest(null);
  vi.useRealTimers();
});

describe("linkWebLogin", () => {
  const linked = "Вход на сайте уже подключён: откройте сайт и войдите по почте и паролю.";
  it.each([
    ["the already-linked answer", linked, true],
    ["the backend's refusal of a request", "Сервер не принял запрос. Проверьте текст и попробуйте снова.", false],
    ["the backend's length refusal", "Слишком длинно.", false],
    ["an unknown screen", "Неизвестный экран кабинета: нужен «renew», «email» или «support».", false],
  ])("marks the web login linked only for %s", async (_, message, marks) => {
    appStore.set({ account: { available: true, webCabinet: { linked: false, hasEmail: false } } });
    useShell({ openCabinet: () => Promise.reject(new IpcError("bad_params", message)) });
    await linkWebLogin();
    expect(cabinetLinkAssumed).toBe(marks);
    expect((appStore.get().account as { webCabinet: { linked: boolean } }).webCabinet.linked).toBe(marks);
    expect(toast()).toMatchObject({ text: message, kind: marks ? "info" : "err" });
  });

  it("keeps an assumed link over the backend's older record until the backend reports it", async () => {
    appStore.set({ account: { available: true, webCabinet: { linked: false } } });
    useShell({ openCabinet: () => Promise.reject(new IpcError("bad_params", linked)) });
    await linkWebLogin();
    storeAccount({ available: true, webCabinet: { linked: false, hasEmail: true } });
    expect(siteHintDue(appStore.get(), Date.now())).toBe(false);
    storeAccount({ available: true, webCabinet: { linked: true } });
    expect(cabinetLinkAssumed).toBe(false);
  });

  it("sends a signed-out token to the relogin route, and re-reads the account after a success", async () => {
    useShell({ openCabinet: () => Promise.reject(new IpcError("no_token", "войдите заново")) });
    await linkWebLogin();
    expect(appStore.get().route).toBe("relogin");

    appStore.set({ route: "main", account: { available: true, webCabinet: { linked: false } } });
    vi.advanceTimersByTime(1000);
    useShell({ call: () => Promise.resolve({ available: true, webCabinet: { linked: false } }) });
    await linkWebLogin();
    expect(calls).toEqual(['openCabinet ["email"]']);
    await vi.advanceTimersByTimeAsync(3000);
    expect(calls.filter((c) => c.startsWith("call"))).toHaveLength(1);
  });
});

describe("renewSubscription", () => {
  it("opens the signed page once for two quick presses", async () => {
    await Promise.all([renewSubscription(), renewSubscription()]);
    await renewSubscription();
    expect(calls).toEqual(["openRenew"]);
    expect(toast()?.kind).toBe("ok");
  });

  it.each([
    ["an account known unavailable", { available: false }, undefined, ['openLink ["site"]'], "info"],
    ["a blocked account", { available: true, blocked: true }, undefined, [], "err"],
    [
      "a link the service cannot sign",
      { available: true },
      new IpcError("panel_unavailable", "нет"),
      ["openRenew", 'openLink ["site"]'],
      "info",
    ],
    [
      "a link refused as blocked",
      { available: true },
      new IpcError("blocked", "Аккаунт заблокирован."),
      ["openRenew"],
      "err",
    ],
  ])("with %s reaches the site or says why not", async (_, account, failure, expected, kind) => {
    appStore.set({ account });
    useShell({ openRenew: () => (failure ? Promise.reject(failure) : Promise.resolve()) });
    vi.advanceTimersByTime(1000);
    await renewSubscription();
    expect(calls).toEqual(expected);
    expect(toast()?.kind).toBe(kind);
  });

  it("names for a blocked account the support chat that the program's boot handed over", async () => {
    appStore.set({ account: { available: true, blocked: true }, supportHandle: "@orvanta_second_support" });
    await renewSubscription();
    expect(toast()?.text).toBe("Аккаунт заблокирован. Напишите в поддержку в Telegram: @orvanta_second_support.");
    vi.advanceTimersByTime(1000);
    appStore.set({ supportHandle: "" });
    await renewSubscription();
    expect(toast()?.text).toBe("Аккаунт заблокирован. Напишите в поддержку в Telegram.");
    expect(calls).toEqual([]);
  });
});

describe("logout", () => {
  it("clears the account's data on success and changes nothing on failure", async () => {
    appStore.set({ account: { available: true }, route: "settings", history: ["main"], accountEpoch: 3 });
    useShell({ call: () => Promise.reject(new IpcError("internal", "Внутренняя ошибка")) });
    await logout();
    expect(appStore.get()).toMatchObject({ route: "settings", accountEpoch: 3, toast: { kind: "err" } });

    useShell();
    await logout();
    expect(appStore.get()).toMatchObject({ route: "main", history: [], account: null, accountEpoch: 4 });
  });

  it("cancels a renewal's profile re-reads with the account's", async () => {
    onRenewed();
    await logout();
    calls = [];
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls.filter((c) => c.includes('"profiles"'))).toEqual([]);
  });
});

describe("the site hint", () => {
  it("rests for seven days, also across a restart", () => {
    const now = 1_700_000_000_000;
    appStore.set({ account: { available: true, webCabinet: { linked: false } } });
    expect(siteHintDue(appStore.get(), now)).toBe(true);
    hideSiteHint(now);
    expect(Number(localStorage.getItem(siteHintKey))).toBe(now + 604_800_000);
    expect(siteHintDue(appStore.get(), now + 604_799_999)).toBe(false);
    expect(siteHintDue(appStore.get(), now + 604_800_000)).toBe(true);
  });
});

describe("the ended screen", () => {
  const windows = featuresFor("windows");
  it.each([
    ["ended and idle", { state: "ended" }, "disconnected", undefined, "ended"],
    ["ended while connected", { state: "ended" }, "connected", undefined, "main"],
    ["ended after a stop error", { state: "ended" }, "error", "expired", "ended"],
    ["ended while a session is being held", { state: "ended" }, "error", "offline", "main"],
    ["in grace", { state: "grace" }, "disconnected", undefined, "main"],
    ["in grace, waiting for its servers", { state: "grace", graceWait: true }, "disconnected", undefined, "ended"],
  ])("decides the screen when %s", (_, expiry, state, code, screen) => {
    const status: Status = { state, loggedIn: true, expiry, ...(code ? { error: { code } } : {}) };
    appStore.set({ status });
    const s = appStore.get();
    const x = {
      installing: false,
      mustUpdate: false,
      subscriptionEnd: subscriptionEnd(s) !== null,
      connectionHeld: connectionHeld(status),
    };
    expect(selectScreen(s, windows, x)).toBe(screen);
  });

  it("writes the traffic text with and without the grace total and end", () => {
    const traffic = (expiry: object, account: unknown = null) =>
      plain(endedTexts("traffic", { status: { ...loggedIn, expiry: { trafficOut: true, ...expiry } }, account }).text);
    expect(traffic({})).toBe(
      "Подписка закончилась, и трафик на льготные дни израсходован. Продлите её — серверы вернутся сами, входить заново не нужно.",
    );
    const until = Date.UTC(2026, 2, 5, 12) / 1000;
    expect(traffic({ graceUntil: until }, { available: true, graceTraffic: { totalBytes: 5 * 1024 ** 3 } })).toBe(
      "Подписка закончилась, и 5 ГБ на льготные дни израсходован. Продлите её до 5 марта 2026 — серверы вернутся сами, входить заново не нужно.",
    );
    expect(
      plain(
        endedTexts("ended", { status: { ...loggedIn, expiry: { state: "ended", endedAt: until } }, account: null })
          .when,
      ),
    ).toBe("Закончилась 5 марта 2026");
  });
});

describe("the days tile", () => {
  it.each([
    [null, "—", "ok", 0],
    [12, "12 дней", "ok", 0.4],
    [3, "3 дня", "warn", 0.1],
    [0, "Закончилась", "err", 0.03],
    [-4, "Закончилась", "err", 0.03],
  ])("reads %s days as %s", (days, value, tone, fill) => {
    const v = daysView(days);
    expect({ ...v, value: plain(v.value) }).toEqual({ value, tone, fill: expect.closeTo(fill, 5) });
  });
});

describe("the grace hint", () => {
  const now = Date.UTC(2026, 2, 5, 12);
  const account = {
    available: true,
    state: "grace",
    graceTraffic: { usedBytes: 1024 ** 3, totalBytes: 5 * 1024 ** 3 },
  };
  it.each([
    [
      "days and traffic",
      { state: "grace", graceUntil: now / 1000 + 1.5 * 86_400 },
      account,
      "Работают два сервера, осталось 2 дня и 4 ГБ из 5 ГБ",
      "Осталось 2 дня и 4 ГБ из 5 ГБ",
    ],
    [
      "an end already past",
      { state: "grace", graceUntil: now / 1000 - 60 },
      null,
      "Работают два сервера",
      "Работают два сервера",
    ],
    [
      "its servers coming",
      { state: "grace", graceWait: true },
      null,
      "Подключаем льготные серверы — это занимает до минуты",
      "Подключаем льготные серверы — это занимает до минуты",
    ],
  ])("writes the grace with %s", (_, expiry, acc, long, short) => {
    const g = graceSummary(expiry, acc, now)!;
    expect(plain(graceText(g))).toBe(long);
    expect(plain(graceShortText(graceText(g)))).toBe(short);
  });

  it("has no grace once the grace traffic is used up", () => {
    expect(graceSummary({ state: "grace", trafficOut: true }, account, now)).toBeNull();
  });
});

describe("renaming this computer", () => {
  const renames = () => shell.call!.mock.calls.filter((c) => c[0] === "device.rename").map((c) => c[1]);

  it.each([
    ["the shown name again", "  Рабочий  ", "Рабочий", []],
    ["control characters and runs of spaces", "Мой\u0007  \u200bПК\t", "Рабочий", [{ name: "Мой ПК" }]],
    ["an empty name over the account's", "   ", "Рабочий", [{ name: "" }]],
  ])("cleans %s before sending", async (_what, typed, shown, sent) => {
    appStore.set({ deviceName: "DESKTOP-LAB", cabinetDeviceName: shown });
    useShell({ call: () => Promise.resolve({}) });
    expect(await renameDevice(typed)).toBe(true);
    expect(renames()).toEqual(sent);
  });

  it("shows the new name at once and the service's spelling after", async () => {
    appStore.set({ deviceName: "DESKTOP-LAB", cabinetDeviceName: "Рабочий" });
    let answer!: (v: unknown) => void;
    useShell({ call: () => new Promise((r) => (answer = r)) });
    const done = renameDevice("дом");
    expect(appStore.get().cabinetDeviceName).toBe("дом");
    // An account read landing meanwhile still carries the old name: it must not win.
    storeAccount({ available: true, deviceName: "Рабочий" });
    expect(appStore.get().cabinetDeviceName).toBe("дом");
    answer({ deviceName: "Дом" });
    expect(await done).toBe(true);
    expect(appStore.get().cabinetDeviceName).toBe("Дом");
  });

  it("puts the old name back on a refusal, and re-reads the account for a lost token", async () => {
    appStore.set({ deviceName: "DESKTOP-LAB", cabinetDeviceName: "Рабочий" });
    useShell({
      call: (method) =>
        method === "device.rename"
          ? Promise.reject(new IpcError("no_token", "Войдите заново"))
          : Promise.resolve(method === "account" ? { available: false } : {}),
    });
    expect(await renameDevice("Дом")).toBe(false);
    expect(appStore.get().cabinetDeviceName).toBe("Рабочий");
    expect(toast()).toMatchObject({ text: "Войдите заново", kind: "err" });
    expect(shell.call!.mock.calls.some((c) => c[0] === "account")).toBe(true);
  });
});

describe("loadAccount", () => {
  // The service's answers by method: a value, or an error code to throw.
  function answers(table: Record<string, unknown>): void {
    useShell({
      call: (method: unknown) => {
        const a = table[String(method)];
        if (typeof a === "string") return Promise.reject(new IpcError(a, a));
        return Promise.resolve(a);
      },
    });
  }
  const methods = () => calls.map((c) => JSON.parse(c.slice("call ".length))[0] as string);

  it.each([
    ["the chat answers: the service cannot reach the backend", {}, "offline"],
    ["the chat needs a new login", "no_token", "relogin"],
    ["the chat fails otherwise", "internal", "offline"],
  ])("stores the empty account on a failure and probes why: %s", async (_, chat, issue) => {
    answers({ account: "internal", "support.get": chat });
    await loadAccount();
    expect(appStore.get().account).toEqual(emptyAccount);
    expect(appStore.get().accountIssue).toBe(issue);
    expect(methods()).toEqual(["account", "support.get"]);
  });

  it("keeps a shown account on a failure, and probes nothing while the service is away", async () => {
    const shown = { available: true, daysLeft: 4 };
    appStore.set({ account: shown });
    answers({ account: "svc_unavailable" });
    await loadAccount(true);
    expect(appStore.get().account).toBe(shown);
    expect(calls).toEqual([`call ${JSON.stringify(["account", { fresh: true }])}`]);
  });

  it("is one flight, and an available account clears the issue", async () => {
    appStore.set({ accountIssue: "offline" });
    answers({ account: { available: true, devicesKnown: true } });
    await Promise.all([loadAccount(), loadAccount()]);
    expect(methods()).toEqual(["account"]);
    expect(appStore.get().accountIssue).toBeNull();
  });

  it("asks again a minute later while offline or the device count is unknown, and only then", async () => {
    answers({ account: { available: true, devicesKnown: false } });
    await loadAccount();
    await vi.advanceTimersByTimeAsync(accountRetryMs - 1);
    expect(methods()).toEqual(["account"]);
    answers({ account: { available: true, devicesKnown: true } });
    await vi.advanceTimersByTimeAsync(1);
    expect(methods()).toEqual(["account"]);
    await vi.advanceTimersByTimeAsync(accountRetryMs * 2);
    expect(methods()).toEqual(["account"]);
  });

  it("defers the probe while the connection is changing", async () => {
    appStore.set({ status: { ...loggedIn, state: "connecting" } });
    answers({ account: { available: false } });
    await loadAccount();
    expect(methods()).toEqual(["account"]);
    expect(appStore.get().accountIssue).toBeNull();
  });
});
