import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, initialAppState } from "../frame/app-state";
import { IpcError } from "../frame/ipc-error";
import { setTransportForTest, type ShellTransport } from "../frame/transport";
import { changeAutoUpdate, takeUpdateStatus, updateStore } from "./store";

// A service whose answer to the switch is given by the test, after whatever it pushed meanwhile.
function refusingLater() {
  let refuse: () => void = () => undefined;
  setTransportForTest({
    call: () =>
      new Promise((_, reject) => {
        refuse = () => reject(new IpcError("internal", "Настройка не сохранилась."));
      }),
    logError: async () => undefined,
  } as unknown as ShellTransport);
  return () => refuse();
}

describe("the automatic-update switch", () => {
  // Each test starts past the switch's minimum gap between presses.
  let skew = 0;
  beforeEach(() => {
    vi.useFakeTimers();
    skew += 60_000;
    vi.setSystemTime(Date.now() + skew);
    appStore.set({ ...initialAppState(), platform: "windows" });
    updateStore.set({ status: { supported: true, state: "idle", auto: false }, blocked: false });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("takes back only its own hope when refused", async () => {
    const refuse = refusingLater();
    const job = changeAutoUpdate(true);
    expect(updateStore.get().status?.auto).toBe(true);
    refuse();
    await job;
    expect(updateStore.get().status).toEqual({ supported: true, state: "idle", auto: false });
    expect(appStore.get().toast?.text).toBe("Не сохранилось: Настройка не сохранилась.");
  });

  it("keeps a state the service sent while the refused write was on its way", async () => {
    const refuse = refusingLater();
    const job = changeAutoUpdate(true);
    takeUpdateStatus({ supported: true, state: "downloading", got: 10, size: 100, auto: false });
    refuse();
    await job;
    expect(updateStore.get().status).toMatchObject({ state: "downloading", got: 10, auto: false });
  });
});
