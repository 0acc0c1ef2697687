import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, initialAppState, type Status } from "./app-state";
import {
  applyConnState,
  loadStatus,
  onServiceBack,
  onStatus,
  onStatusEvent,
  pollStatus,
  showCmdError,
  statusTick,
} from "./service";
import { markMinimised, startIdleWatch } from "./idle";
import { goBack, navigate, resetNavForTest } from "./nav";
import { setTransportForTest, type ShellTransport } from "./transport";
import { selectScreen } from "../root/select";
import { featuresFor } from "./features";

const hello = { service: "0.4.8", os: "windows", proto: 3, device: "PC" };

function logged(over: Partial<Status> = {}): Status {
  return { state: "disconnected", loggedIn: true, ...over };
}

// A transport whose service answers from a table of methods; every call is recorded.
function fakeTransport(methods: Record<string, () => unknown>, conn = () => ({ connected: false })) {
  const calls: string[] = [];
  const t = {
    call: vi.fn(async (method: string) => {
      calls.push(method);
      const fn = methods[method];
      if (!fn) throw { code: "bad_params", message: "Неизвестная команда" };
      return fn();
    }),
    conn: vi.fn(async () => conn()),
    logError: async () => undefined,
  } as unknown as ShellTransport;
  setTransportForTest(t);
  return { t, calls };
}

beforeEach(() => {
  vi.useFakeTimers();
  appStore.set(initialAppState());
  resetNavForTest();
});
afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  setTransportForTest(null);
});

describe("service connection", () => {
  it("marks the service lost after 5 s, polls svc_conn every 3 s, and on return reads status and settings once", async () => {
    const { t, calls } = fakeTransport({
      status: () => logged(),
      "settings.get": () => ({}),
      profiles: () => ({ profiles: [] }),
      account: () => ({}),
    });
    const back = vi.fn();
    const stop = onServiceBack(back);
    appStore.set({ booted: true, status: logged(), conn: { connected: true, hello } });
    applyConnState({ connected: false });
    await vi.advanceTimersByTimeAsync(4900);
    expect(appStore.get().connLost).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(appStore.get().connLost).toBe(true);
    expect(t.conn).toHaveBeenCalledTimes(1);
    expect(selectScreen(appStore.get(), featuresFor("windows"))).toBe("unavailable");

    applyConnState({ connected: true, hello });
    await vi.advanceTimersByTimeAsync(0);
    expect(appStore.get().connLost).toBe(false);
    expect(calls.filter((m) => m === "status")).toHaveLength(1);
    expect(calls.filter((m) => m === "settings.get")).toHaveLength(1);
    expect(calls).toContain("profiles");
    expect(calls).toContain("account");
    expect(back).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(6000);
    expect(t.conn).toHaveBeenCalledTimes(1);
    stop();
  });

  it("goes lost at once on a version mismatch", () => {
    fakeTransport({});
    appStore.set({ sheet: "servers" });
    applyConnState({ connected: false, mismatch: true });
    expect(appStore.get()).toMatchObject({ connLost: true, sheet: null });
  });

  it("takes the device and the host from the hello and keeps them after a disconnection", () => {
    fakeTransport({ status: () => logged(), "settings.get": () => ({}) });
    applyConnState({ connected: true, hello: { ...hello, os: "linux" } });
    applyConnState({ connected: false });
    expect(appStore.get()).toMatchObject({ deviceName: "PC", os: "linux" });
  });

  it("marks the service lost when a status request hangs for 5 s, and clears it on the next answer", async () => {
    let answer!: (s: Status) => void;
    fakeTransport({ status: () => new Promise((r) => (answer = r)) });
    appStore.set({ conn: { connected: true, hello } });
    const poll = pollStatus();
    await vi.advanceTimersByTimeAsync(5000);
    expect(appStore.get().connLost).toBe(true);
    answer(logged({ state: "connected" }));
    await poll;
    expect(appStore.get().connLost).toBe(false);
  });
});

describe("onStatus", () => {
  it("changes nothing for a poll answer equal to the stored status", async () => {
    const s = logged({ state: "connected", profileId: "a" });
    fakeTransport({ status: () => ({ ...s }) });
    appStore.set({ conn: { connected: true, hello }, status: s });
    const seen = vi.fn();
    const stop = appStore.subscribe(seen);
    await pollStatus();
    stop();
    expect(appStore.get().status).toBe(s);
  });

  // The core reads the answer before a following event, but posts it to the page later, from the call's task: the
  // event can come first, and its newer state must stay.
  it("keeps a status event that overtook the answer of a status request", async () => {
    let answer: (s: Status) => void = () => undefined;
    fakeTransport({ status: () => new Promise<Status>((r) => (answer = r)), "settings.get": () => ({}) });
    appStore.set({ conn: { connected: true, hello }, status: logged({ state: "connecting" }) });
    const connected = logged({ state: "connected", profileId: "a" });
    for (const ask of [pollStatus, loadStatus]) {
      const asked = ask();
      await vi.advanceTimersByTimeAsync(0);
      onStatusEvent(connected);
      answer(logged({ state: "connecting" }));
      await asked;
      expect(appStore.get().status).toEqual(connected);
    }
    // An answer that no event overtook is taken.
    const asked = pollStatus();
    await vi.advanceTimersByTimeAsync(0);
    answer(logged({ state: "disconnected" }));
    await asked;
    expect(appStore.get().status?.state).toBe("disconnected");
  });

  it("clears the account on a sign-out, returns to main and raises the epoch", () => {
    fakeTransport({});
    appStore.set({
      status: logged(),
      account: { email: "x" },
      profiles: [1],
      pings: { a: { id: "a", ms: 1 } },
      route: "settings",
      history: ["main"],
      sheet: "servers",
    });
    onStatus({ state: "disconnected", loggedIn: false, signedOut: { reason: "revoked", message: "Вход завершён" } });
    expect(appStore.get()).toMatchObject({
      account: null,
      profiles: null,
      pings: {},
      route: "main",
      history: [],
      sheet: null,
      accountEpoch: 1,
    });
  });

  it("holds the login screen 1.2 s after the approval, then shows main", () => {
    fakeTransport({ profiles: () => ({ profiles: [] }), account: () => ({}), "settings.get": () => ({}) });
    appStore.set({ booted: true, status: { state: "disconnected", loggedIn: false } });
    onStatus(logged());
    const f = featuresFor("windows");
    expect(selectScreen(appStore.get(), f)).toBe("login");
    vi.advanceTimersByTime(1200);
    expect(selectScreen(appStore.get(), f)).toBe("main");
  });

  it("remembers the server of a finished live switch, and keeps it after a failed one", () => {
    fakeTransport({});
    appStore.set({
      settings: { lastProfileId: "A" },
      status: logged({ state: "connected", profileId: "A", switching: { profileId: "B" } }),
    });
    onStatus(logged({ state: "connected", profileId: "B" }));
    expect(appStore.get().settings?.lastProfileId).toBe("B");

    appStore.set({ settings: { lastProfileId: "B" } });
    onStatus(logged({ state: "connected", profileId: "A", switchFailed: { profileId: "B" } }));
    expect(appStore.get().settings?.lastProfileId).toBe("A");
  });
});

describe("a command's error from outside the window", () => {
  // Where the session's own state or error covers the error card, the refusal is told by the error toast, and only
  // by it: "reconnecting" shows no card of its own error while its next "connecting" would clear one.
  it.each<[Status, string | null, string | null]>([
    [logged({ state: "reconnecting" }), "err", null],
    [
      logged({ state: "error", error: { code: "xray_failed", message: "Настройки сервера не подошли" } }),
      "err",
      "not_admin",
    ],
    [logged({ state: "connected" }), "err", null],
    [logged({ state: "disconnected" }), null, "not_admin"],
    [logged({ state: "error" }), null, "not_admin"],
  ])("in %j: toast %j, card %j", (st, toast, card) => {
    appStore.set({ status: st });
    showCmdError({ code: "not_admin", message: "Управлять VPN может тот, кто сейчас работает за этим компьютером." });
    const s = appStore.get();
    expect([s.toast?.kind ?? null, s.cmdError?.code ?? null]).toEqual([toast, card]);
  });
});

describe("navigation", () => {
  it("goes back through the history and cuts it when a route repeats", () => {
    navigate("settings");
    vi.advanceTimersByTime(400);
    navigate("support");
    expect(appStore.get()).toMatchObject({ route: "support", history: ["main", "settings"], navDir: 1 });
    vi.advanceTimersByTime(400);
    navigate("settings");
    expect(appStore.get()).toMatchObject({ route: "settings", history: ["main"], navDir: -1 });
    vi.advanceTimersByTime(400);
    goBack();
    expect(appStore.get()).toMatchObject({ route: "main", history: [] });
  });

  it("ignores a back within 350 ms of the last step, unknown routes and the current route", () => {
    navigate("settings");
    goBack();
    expect(appStore.get().route).toBe("settings");
    navigate("nowhere");
    navigate("settings");
    expect(appStore.get().history).toEqual(["main"]);
    vi.advanceTimersByTime(350);
    goBack();
    expect(appStore.get().route).toBe("main");
  });

  it("ignores doctor on a host without diagnostics", () => {
    appStore.set({ conn: { connected: true, hello: { ...hello, os: "linux" } } });
    navigate("doctor");
    expect(appStore.get().route).toBe("main");
  });
});

describe("screen selection", () => {
  const f = featuresFor("windows");
  const base = { ...initialAppState(), booted: true, status: logged() };
  it.each([
    ["not booted", { booted: false }, {}, "splash"],
    ["no status", { status: null }, {}, "splash"],
    ["lost", { connLost: true }, {}, "unavailable"],
    ["installing beats lost", { connLost: true }, { installing: true }, "updating"],
    ["logged out", { status: { state: "disconnected", loggedIn: false } }, {}, "login"],
    ["just approved", { justApproved: true }, {}, "login"],
    ["subscription ended", {}, { subscriptionEnd: true }, "ended"],
    ["ended but connected", {}, { subscriptionEnd: true, connectionHeld: true }, "main"],
    ["route", { route: "settings" }, {}, "settings"],
    ["must update is phone only", {}, { mustUpdate: true }, "main"],
  ] as const)("%s", (_name, patch, inputs, want) => {
    const x = { installing: false, mustUpdate: false, subscriptionEnd: false, connectionHeld: false, ...inputs };
    expect(selectScreen({ ...base, ...patch } as typeof base, f, x)).toBe(want);
  });

  it("shows main for doctor on a host without diagnostics", () => {
    expect(selectScreen({ ...base, route: "doctor" }, featuresFor("linux"))).toBe("main");
  });
});

describe("status tick", () => {
  it("rests while minimised or calm, and polls again after input", async () => {
    const { calls } = fakeTransport({ status: () => logged() });
    // Past every status that earlier tests stored.
    vi.setSystemTime(Date.now() + 3_600_000);
    startIdleWatch();
    appStore.set({ booted: true, conn: { connected: true, hello }, status: logged() });
    markMinimised();
    await vi.advanceTimersByTimeAsync(3000);
    statusTick();
    expect(calls).toEqual([]);

    window.dispatchEvent(new Event("pointermove"));
    statusTick();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(["status"]);

    await vi.advanceTimersByTimeAsync(25_000);
    statusTick();
    expect(calls).toEqual(["status"]);
    expect(document.documentElement.hasAttribute("data-calm")).toBe(true);
  });

  it("leaves a connecting status to its events", async () => {
    const { calls } = fakeTransport({ status: () => logged() });
    appStore.set({ conn: { connected: true, hello }, status: logged({ state: "connecting" }) });
    window.dispatchEvent(new Event("pointermove"));
    await vi.advanceTimersByTimeAsync(3000);
    statusTick();
    expect(calls).toEqual([]);
  });
});

describe("the token after a login", () => {
  // A service whose token comes `tokenAfter` account reads after the login, or never.
  function serviceWithToken(tokenAfter: number) {
    let reads = 0;
    const token = () => tokenAfter >= 0 && reads > tokenAfter;
    return fakeTransport({
      status: () => logged(),
      "settings.get": () => ({}),
      profiles: () => ({ profiles: [] }),
      account: () => {
        reads++;
        return token() ? { available: true, devicesKnown: true, devicesUsed: 1 } : { available: false };
      },
      "support.get": () => {
        if (!token()) throw { code: "no_token", message: "Войдите заново" };
        return {};
      },
    });
  }
  function signIn() {
    onStatus({ state: "disconnected", loggedIn: false });
    onStatus(logged());
  }

  it("is awaited, not refused: the login stays fresh until the token's account is read", async () => {
    serviceWithToken(2);
    signIn();
    await vi.advanceTimersByTimeAsync(0);
    expect(appStore.get().freshLogin).toBe(true);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(appStore.get().freshLogin).toBe(true);
    await vi.advanceTimersByTimeAsync(5_000);
    expect([appStore.get().freshLogin, appStore.get().accountIssue]).toEqual([false, null]);
  });

  it("that never comes is a refused one once the service has stopped asking", async () => {
    serviceWithToken(-1);
    signIn();
    await vi.advanceTimersByTimeAsync(35_000);
    expect(appStore.get().freshLogin).toBe(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect([appStore.get().freshLogin, appStore.get().accountIssue]).toEqual([false, "relogin"]);
  });
});
