import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, initialAppState } from "../frame/app-state";
import { IpcError } from "../frame/ipc-error";
import { writeSettings } from "../frame/settings";
import { setTransportForTest, type ShellTransport } from "../frame/transport";
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { PortalCard } from "./cards";
import { openPortal, requestReconnect, setMobileMode } from "./route";

describe("route operations", () => {
  const calls: string[] = [];
  let answer: (method: string) => Promise<unknown>;
  beforeEach(() => {
    vi.useFakeTimers();
    calls.length = 0;
    answer = () => Promise.resolve({});
    appStore.set({ ...initialAppState(), settings: { mobileMode: "auto", mode: "tun" } });
    setTransportForTest({
      call: (method: string) => {
        calls.push(method);
        return answer(method);
      },
      openLink: (kind: string) => {
        calls.push(`link:${kind}`);
        return Promise.resolve();
      },
    } as unknown as ShellTransport);
  });
  afterEach(() => {
    setTransportForTest(null);
    vi.useRealTimers();
  });

  it("opens the portal page once for two quick presses, and none after a refusal", async () => {
    await openPortal();
    await openPortal();
    expect(calls).toEqual(["portal.open", "link:portal"]);
    vi.advanceTimersByTime(800);
    answer = () => Promise.reject(new IpcError("bad_params", "VPN уже подключён — интернет есть."));
    await openPortal();
    expect(calls.slice(2)).toEqual(["portal.open"]);
    expect(appStore.get().toast?.text).toBe("VPN уже подключён — интернет есть.");
  });

  it("sends one reconnect within 1.5 s", async () => {
    await requestReconnect();
    vi.advanceTimersByTime(1000);
    await requestReconnect();
    vi.advanceTimersByTime(600);
    await requestReconnect();
    expect(calls).toEqual(["reconnect", "reconnect"]);
  });

  it("sends nothing for the mode in effect, re-reads an odd answer and restores a refused mode", async () => {
    await setMobileMode("auto");
    expect(calls).toEqual([]);
    answer = (m) => Promise.resolve(m === "settings.get" ? { mobileMode: "off", mode: "tun" } : {});
    await setMobileMode("off");
    expect(calls).toEqual(["mobile.set", "settings.get"]);
    expect(appStore.get().settings?.mobileMode).toBe("off");
    answer = () => Promise.reject(new IpcError("bad_params", "Неизвестный режим"));
    await setMobileMode("on");
    expect(appStore.get().settings?.mobileMode).toBe("off");
    expect(appStore.get().toast?.text).toBe("Не сохранилось: Неизвестный режим");
  });

  // The service answered the write first and the switch after it: the write's answer, arriving last, is the older.
  it("keeps the mobile route when an older settings answer arrives after the switch's", async () => {
    let answerWrite: (v: unknown) => void = () => undefined;
    answer = (m) =>
      m === "settings.set"
        ? new Promise((resolve) => (answerWrite = resolve))
        : Promise.resolve({ mobileMode: "on", mode: "tun", bypassProcesses: [] });
    const write = writeSettings({ mode: "tun" });
    await setMobileMode("on");
    answerWrite({ mobileMode: "auto", mode: "tun", bypassProcesses: [] });
    await write;
    expect(appStore.get().settings?.mobileMode).toBe("on");
  });

  it("takes back only the mobile route when refused, keeping a settings write that succeeded meanwhile", async () => {
    let refuse: () => void = () => undefined;
    answer = (m) =>
      m === "mobile.set"
        ? new Promise((_, reject) => (refuse = () => reject(new IpcError("internal", "Не сохранилось."))))
        : Promise.resolve({ mobileMode: "auto", mode: "tun", killSwitch: true });
    const mobile = setMobileMode("on");
    await writeSettings({ killSwitch: true });
    refuse();
    await mobile;
    expect(appStore.get().settings).toEqual({ mobileMode: "auto", mode: "tun", killSwitch: true });
  });
});

// The card stands at "detected" until the user opens the login page; its countdown then starts from the full window.
describe("portal countdown", () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  afterEach(() => vi.useRealTimers());

  it("starts from the window's full length however long the card stood at detected", () => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.UTC(2026, 2, 5, 12));
    const host = document.createElement("div");
    const root = createRoot(host);
    const card = (portal: Record<string, unknown>) =>
      createElement(PortalCard, { st: { state: "reconnecting", loggedIn: true, portal } });
    act(() => root.render(card({ state: "detected" })));
    vi.setSystemTime(Date.UTC(2026, 2, 5, 12, 0, 40));
    act(() => root.render(card({ state: "open", until: Date.UTC(2026, 2, 5, 12, 5, 40) / 1000 })));
    expect(host.querySelector(".route-count")?.textContent).toBe("5:00");
    act(() => vi.advanceTimersByTime(1000));
    expect(host.querySelector(".route-count")?.textContent).toBe("4:59");
    act(() => root.unmount());
  });
});
