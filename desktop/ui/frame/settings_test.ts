import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setMode } from "../main/connect";
import { appStore, initialAppState } from "./app-state";
import { IpcError } from "./ipc-error";
import { loadSettings } from "./loaders";
import { confirmKillSwitch, markKillSwitchRead, toggleKillSwitch, writeSettings } from "./settings";
import { setTransportForTest, type ShellTransport } from "./transport";

interface Pending {
  method: string;
  params: unknown;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}
let pending: Pending[];
let skew = 0;

beforeEach(() => {
  vi.useFakeTimers();
  skew += 60_000;
  vi.setSystemTime(Date.now() + skew);
  pending = [];
  appStore.set({ ...initialAppState(), settings: { mode: "tun", killSwitch: false, lastProfileId: "nl-1" } });
  setTransportForTest({
    call: (method: string, params: unknown) =>
      new Promise((resolve, reject) => pending.push({ method, params, resolve, reject })),
  } as unknown as ShellTransport);
});
afterEach(() => {
  setTransportForTest(null);
  vi.useRealTimers();
});

describe("writeSettings", () => {
  it("takes back only its own keys when refused, keeping a write that succeeded meanwhile", async () => {
    const refused = writeSettings({ mode: "proxy" });
    const accepted = writeSettings({ killSwitch: true });
    expect(appStore.get().settings).toMatchObject({ mode: "proxy", killSwitch: true });
    pending[1]!.resolve({ mode: "proxy", killSwitch: true, lastProfileId: "nl-1" });
    expect(await accepted).toBe(true);
    pending[0]!.reject(new IpcError("bad_params", "Нельзя"));
    expect(await refused).toBe(false);
    expect(appStore.get().settings).toEqual({ mode: "tun", killSwitch: true, lastProfileId: "nl-1" });
    expect(appStore.get().toast).toMatchObject({ text: "Не сохранилось: Нельзя", kind: "err" });
  });

  // Answers come back in any order; the settings a later request answers hold every earlier write.
  it("keeps the newest answer when an older one comes after it", async () => {
    const read = loadSettings();
    const first = writeSettings({ mode: "proxy" });
    const second = writeSettings({ killSwitch: true });
    pending[2]!.resolve({ mode: "proxy", killSwitch: true, lastProfileId: "nl-1" });
    expect(await second).toBe(true);
    pending[1]!.resolve({ mode: "proxy", killSwitch: false, lastProfileId: "nl-1" });
    expect(await first).toBe(true);
    pending[0]!.resolve({ mode: "tun", killSwitch: false, lastProfileId: "nl-1" });
    await read;
    expect(appStore.get().settings).toEqual({ mode: "proxy", killSwitch: true, lastProfileId: "nl-1" });
  });

  it("stays quiet when asked to", async () => {
    const w = writeSettings({ lastProfileId: "gone" }, true);
    pending[0]!.reject(new IpcError("bad_params", "Нет такого"));
    expect(await w).toBe(false);
    expect(appStore.get().settings?.lastProfileId).toBe("nl-1");
    expect(appStore.get().toast).toBeNull();
  });
});

describe("setMode", () => {
  it.each([
    ["accepted", true, ["settings.set", "connect"]],
    ["refused", false, ["settings.set"]],
  ])("while connected, a %s mode write reconnects only when it was taken", async (_n, ok, methods) => {
    appStore.set({ status: { state: "connected", loggedIn: true, profileId: "nl-1" } });
    const done = setMode("proxy");
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    if (ok) pending[0]!.resolve({ mode: "proxy" });
    else pending[0]!.reject(new IpcError("bad_params", "Нельзя"));
    await vi.waitFor(() => expect(pending.length).toBe(methods.length));
    pending[1]?.resolve({});
    await done;
    expect(pending.map((p) => p.method)).toEqual(methods);
    if (ok) expect(pending[1]!.params).toEqual({ profileId: "nl-1", mode: "proxy" });
  });
});

describe("kill switch", () => {
  it("asks before turning on, writes only after the box is ticked, and turns off at once", async () => {
    toggleKillSwitch(true);
    expect([appStore.get().sheet, appStore.get().ksRead]).toEqual(["killSwitch", false]);
    confirmKillSwitch();
    expect(pending).toHaveLength(0);
    markKillSwitchRead(true);
    confirmKillSwitch();
    expect(appStore.get().sheet).toBeNull();
    expect(pending.map((p) => p.params)).toEqual([{ killSwitch: true }]);
    pending[0]!.resolve({ killSwitch: true });
    await vi.advanceTimersByTimeAsync(400);
    toggleKillSwitch(false);
    expect(appStore.get().sheet).toBeNull();
    expect(pending.at(-1)?.params).toEqual({ killSwitch: false });
  });
});
