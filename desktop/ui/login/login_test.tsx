import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { encode } from "uqr";
import { appStore, initialAppState, type Route } from "../frame/app-state";
import { formatCountdown } from "../frame/format";
import { IpcError } from "../frame/ipc-error";
import { setTransportForTest, type ShellTransport } from "../frame/transport";
import { LoginScreen } from "./login";
import { runPath } from "./qr";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Calls stay open until the test settles them, so that answers can arrive in any order.
interface Pending {
  method: string;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}
let pending: Pending[] = [];
let host: HTMLDivElement;
let root: Root;

function open(method: string): Pending[] {
  return pending.filter((p) => p.method === method);
}

async function settle(p: Pending | undefined, value: unknown, fails = false): Promise<void> {
  expect(p).toBeDefined();
  pending = pending.filter((x) => x !== p);
  await act(async () => (fails ? p!.reject(value) : p!.resolve(value)));
}

async function advance(ms: number): Promise<void> {
  await act(async () => vi.advanceTimersByTimeAsync(ms));
}

const text = () => host.textContent ?? "";
const pairing = (code: string, expiresIn = 600) => ({ code, qrUrl: `https://pair.example/${code}`, expiresIn });

beforeEach(() => {
  vi.useFakeTimers();
  pending = [];
  appStore.set({ ...initialAppState(), status: { state: "disconnected", loggedIn: false } });
  setTransportForTest({
    call: (method: string) => new Promise((resolve, reject) => pending.push({ method, resolve, reject })),
    openLink: () => Promise.resolve(),
  } as unknown as ShellTransport);
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setTransportForTest(null);
  vi.useRealTimers();
});

describe("LoginScreen", () => {
  it("ignores a poll that answers after the code expired and a new one was asked for", async () => {
    act(() => root.render(<LoginScreen />));
    expect(text()).toContain("Готовим код…");
    await settle(open("login.start")[0], pairing("AAA-111", 3));
    expect(text()).toContain("AAA-111");
    expect(text()).toContain("Код действует 0:03");

    await advance(2000);
    const stalePoll = open("login.poll")[0];
    await advance(1000);
    expect(text()).toContain("Код истёк");
    await act(async () => (await retryButton()).click());
    await settle(stalePoll, { state: "denied" });
    expect(text()).not.toContain("Вход отклонён");
    await settle(open("login.start")[0], pairing("BBB-222"));
    expect(text()).toContain("BBB-222");
    expect(host.querySelector(".login-code")?.getAttribute("aria-label")).toBe("Код B B B - 2 2 2");
  });

  it("changes nothing when the start answers after the screen went away", async () => {
    act(() => root.render(<LoginScreen />));
    act(() => root.render(<p>другой экран</p>));
    await settle(open("login.start")[0], pairing("OLD-000"));
    await advance(4000);
    expect(open("login.poll")).toHaveLength(0);
    expect(text()).toBe("другой экран");
  });

  it("expires on the countdown's first tick when the code lives 0 s, without asking the service", async () => {
    act(() => root.render(<LoginScreen />));
    await settle(open("login.start")[0], pairing("ZZZ-000", 0));
    await advance(500);
    expect(text()).toContain("Код истёк");
    expect(open("login.poll")).toHaveLength(0);
  });

  it.each([
    ["a briefly silent service keeps the code", new IpcError("svc_unavailable", "Служба не отвечает"), "CCC-333"],
    ["any other failure shows its message", new IpcError("internal", "Сбой входа"), "Сбой входа"],
  ])("polls every 2 s, one at a time: %s", async (_name, failure, shown) => {
    act(() => root.render(<LoginScreen />));
    await settle(open("login.start")[0], pairing("CCC-333"));
    await advance(1999);
    expect(open("login.poll")).toHaveLength(0);
    await advance(1);
    await advance(2000);
    expect(open("login.poll")).toHaveLength(1);
    await settle(open("login.poll")[0], failure, true);
    expect(text()).toContain(shown);
  });

  it("shows the approved card as soon as the status turns to logged in", async () => {
    act(() => root.render(<LoginScreen />));
    await settle(open("login.start")[0], pairing("DDD-444"));
    act(() => appStore.set({ status: { state: "disconnected", loggedIn: true } }));
    expect(text()).toContain("Готово!");
    expect(text()).toContain("Вход подтверждён");
  });

  it("shows the signed-out message as text, and the relogin line instead in relogin form", () => {
    const message = "<b>Вас вывели</b>";
    appStore.set({ status: { state: "disconnected", loggedIn: false, signedOut: { reason: "x", message } } });
    act(() => root.render(<LoginScreen />));
    expect(host.querySelector('[role="status"]')?.textContent).toBe(message);
    expect(host.querySelector("b")?.textContent).not.toBe("Вас вывели");
    act(() => root.render(<LoginScreen relogin />));
    expect(text()).not.toContain(message);
    expect(text()).toContain("VPN не отключится.");
  });

  it.each<[Route[], Route, Route[]]>([
    [[], "main", []],
    [["main", "settings"], "settings", ["main"]],
  ])("ends a relogin 1.2 s after approval, back from history %j", async (history, route, rest) => {
    appStore.set({ status: { state: "connected", loggedIn: true }, route: "relogin", history, accountEpoch: 4 });
    act(() => root.render(<LoginScreen relogin />));
    expect(text()).toContain("Готовим код…");
    await settle(open("login.start")[0], pairing("EEE-555"));
    await advance(2000);
    await settle(open("login.poll")[0], { state: "approved" });
    await advance(1199);
    expect(appStore.get().route).toBe("relogin");
    await advance(1);
    const s = appStore.get();
    expect([s.route, s.history, s.accountEpoch, s.freshLogin, s.toast?.text]).toEqual([
      route,
      rest,
      5,
      true,
      "Вход обновлён",
    ]);
    expect(open("account")).toHaveLength(1);
    // The account read is one flight: answer it, so that the next login reads anew.
    await settle(open("account")[0], { available: true });
  });
});

async function retryButton(): Promise<HTMLButtonElement> {
  const b = [...host.querySelectorAll<HTMLButtonElement>("button")].find(
    (x) => x.textContent?.trim() === "Новый код" && !x.closest("[inert]"),
  );
  if (!b) throw new Error(`no "Новый код" button in: ${text()}`);
  return b;
}

describe("QR picture", () => {
  it("covers every dark module outside the three finder squares exactly once, and none inside them", () => {
    const qr = encode("https://pair.example/K7Q-2MX", { ecc: "M", border: 0 });
    const n = qr.size;
    const drawn = Array.from({ length: n }, () => Array<number>(n).fill(0));
    for (const m of runPath(qr.data).matchAll(/M(\d+) (\d+)h(\d+)v1h-(\d+)z/g)) {
      const [x, y, len, back] = [m[1], m[2], m[3], m[4]].map(Number) as [number, number, number, number];
      expect(back).toBe(len);
      for (let i = 0; i < len; i++) drawn[y]![x + i]! += 1;
    }
    const finder = (x: number, y: number) =>
      ((x < 7 || x >= n - 7) && y < 7 && !(x >= n - 7 && y >= n - 7)) || (x < 7 && y >= n - 7);
    for (let y = 0; y < n; y++)
      for (let x = 0; x < n; x++) expect(drawn[y]![x], `${x},${y}`).toBe(qr.data[y]![x] && !finder(x, y) ? 1 : 0);
  });

  it("leaves the finders of a 21-module code out of the path", () => {
    const modules = Array.from({ length: 21 }, () => Array<boolean>(21).fill(true));
    const path = runPath(modules);
    expect(path.startsWith("M7 0h7v1h-7z")).toBe(true);
    expect(path).toContain("M0 7h21v1h-21z");
    expect(path).toContain("M7 14h14v1h-14z");
  });
});

describe("formatCountdown", () => {
  it.each([
    [600, "10:00"],
    [299.2, "5:00"],
    [59.01, "1:00"],
    [0, "0:00"],
    [-3, "0:00"],
    [3725, "62:05"],
    [Number.NaN, "0:00"],
  ])("%d s reads %s", (s, out) => expect(formatCountdown(s)).toBe(out));
});
