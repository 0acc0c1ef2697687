import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, initialAppState } from "../frame/app-state";
import { IpcError } from "../frame/ipc-error";
import { writeSettings } from "../frame/settings";
import { setTransportForTest, type ShellTransport } from "../frame/transport";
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
