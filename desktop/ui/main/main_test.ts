import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, initialAppState, type Status } from "../frame/app-state";
import { countryName, formatElapsed, formatSpeed } from "../frame/format";
import { IpcError } from "../frame/ipc-error";
import { autoProfile, chosenProfileId, cleanServerName, profileById, profileList } from "../frame/servers";
import { setTransportForTest, type ShellTransport } from "../frame/transport";
import { pressPower, setMode } from "./connect";
import { statusLine } from "./main";
import { auraPhase, waveRate } from "./power";
import { SpeedMeter } from "./speed";

const nb = "\u00a0";

describe("formatSpeed and formatElapsed", () => {
  it.each([
    [0, `0${nb}Кбит/с`],
    [1000, `10${nb}Кбит/с`],
    [12_400, `100${nb}Кбит/с`],
    [40_000, `300${nb}Кбит/с`],
    [124_000, `1,0${nb}Мбит/с`],
    [1_562_500, `12,5${nb}Мбит/с`],
    [20_000_000, `160${nb}Мбит/с`],
  ])("%d B/s reads %s", (bytes, text) => expect(formatSpeed(bytes)).toBe(text));

  it.each([
    [3725, "1:02:05"],
    [65, "1:05"],
    [0, "0:00"],
    [-5, "0:00"],
  ])("%d s elapsed reads %s", (s, text) => expect(formatElapsed(s)).toBe(text));
});

describe("SpeedMeter", () => {
  it("measures between samples, shows zeros when counters stop, and forgets a restarted or stale counter", () => {
    const m = new SpeedMeter();
    expect(m.sample(0, 1000, 500)).toBeNull();
    expect(m.sample(2000, 5000, 1500)).toEqual({ down: 2000, up: 500 });
    expect(m.idle(6500)).toEqual({ down: 0, up: 0 });
    // After an idle step the gap counts as at least 3 s.
    expect(m.sample(6000, 8000, 1500)).toEqual({ down: 3000 / 3, up: 0 });
    expect(m.sample(7000, 100, 100)).toBeNull();
    expect(m.sample(8000, 1100, 100)).toEqual({ down: 1000, up: 0 });
    expect(m.sample(30_000, 2100, 100)).toBeNull();
    expect(m.idle(43_000)).toBeNull();
    expect(m.idle(43_500)).toBeNull();
  });
});

describe("server names and the remembered server", () => {
  it.each([
    ["🇩🇪 Германия | Франкфурт", "Германия · Франкфурт"],
    ["  — Обход блокировок —  ", "Мобильный интернет"],
    ["Нидерланды DPI", "Нидерланды Мобильный интернет"],
    ["Белорусский", "Белорусский"],
    ["🔥", "Сервер"],
    [undefined, "Сервер"],
  ])("%j shows as %j", (name, shown) => expect(cleanServerName(name)).toBe(shown));

  it.each([
    ["US", "США"],
    ["MK", "Македония"],
    [" NL ", "Нидерланды"],
    ["JP", "Япония"],
    ["XQ", "XQ"],
    ["us", "us"],
    ["Обход DPI", "Мобильный интернет"],
    ["", ""],
  ])("the country of %j reads %j", (code, name) => expect(countryName(code)).toBe(name));

  const list = profileList({
    profiles: [
      { id: "nl-1", name: "Нидерланды" },
      { id: "a-1", name: "Авто Европа", kind: "auto" },
      { id: 7, name: "без id" },
    ],
  });

  it.each([
    ["nl-1", "nl-1"],
    ["auto", "auto"],
    ["gone", "a-1"],
    ["own", "a-1"],
    [undefined, "a-1"],
  ])("remembered %j connects to %j", (last, id) => expect(chosenProfileId(last, list)).toBe(id));

  it("falls back to the automatic choice without automatic profiles, and keeps a listed own proxy", () => {
    expect(chosenProfileId("gone", profileList({ profiles: [] }))).toBe("auto");
    expect(chosenProfileId("own", profileList({ profiles: [], ownProxy: { kind: "socks5" } }))).toBe("own");
    expect(profileList("odd").profiles).toEqual([]);
  });
});

describe("statusLine", () => {
  const list = profileList({
    profiles: [
      { id: "de", name: "🇩🇪 Германия" },
      { id: "fi", name: "Финляндия" },
    ],
  });
  const de = profileById("de", list);
  const at = (over: Partial<Status>): Status => ({ state: "connected", loggedIn: true, ...over });
  it.each<[string, Status | null, string]>([
    ["time since connect", at({ since: 1000 }), "Германия · 1:02:05"],
    ["a switch", at({ switching: { profileId: "fi" } }), "Переключаемся на «Финляндия»…"],
    ["a failed switch", at({ switchFailed: { profileId: "fi" } }), "«Финляндия» не отвечает, остались на «Германия»"],
    ["connecting to a server", at({ state: "connecting" }), "Соединяемся: Германия"],
    [
      "a restart for games",
      at({ state: "reconnecting", restartFor: "games" }),
      `Применяем игровой режим${nb}— VPN вернётся через секунду`,
    ],
    [
      "a drop behind the kill switch",
      at({ state: "reconnecting", killSwitch: { active: true } }),
      `Связь пропала${nb}— интернет закрыт, пока не вернём`,
    ],
    [
      "own proxy failing",
      at({ state: "reconnecting", error: { code: "proxy_failed" } }),
      `Свой прокси не работает${nb}— пробуем снова`,
    ],
    ["an error", at({ state: "error" }), "Подробности ниже"],
    ["no status", null, "Нажмите, чтобы подключиться"],
  ])("%s", (_n, st, line) => expect(statusLine(st, de, list, 4725_000)).toBe(line));

  it("says it picks the fastest while connecting to the automatic choice", () => {
    expect(statusLine(at({ state: "connecting" }), autoProfile, list, 0)).toBe("Выбираем самый быстрый сервер");
  });
});

describe("pressPower", () => {
  let skew = 0;
  let calls: { method: string; params: unknown }[];
  let answer: (method: string) => Promise<unknown>;
  beforeEach(() => {
    vi.useFakeTimers();
    // The power key's gap is kept across tests; each test starts well after the last press.
    skew += 60_000;
    vi.setSystemTime(Date.now() + skew);
    calls = [];
    answer = () => Promise.resolve({});
    appStore.set({
      ...initialAppState(),
      status: { state: "disconnected", loggedIn: true },
      settings: { lastProfileId: "x", mode: "tun" },
    });
    setTransportForTest({
      call: (method: string, params: unknown) => {
        calls.push({ method, params });
        return answer(method);
      },
    } as unknown as ShellTransport);
  });
  afterEach(() => {
    setTransportForTest(null);
    vi.useRealTimers();
  });

  it("sends one request for two presses within 700 ms, and connects to the remembered server in its mode", async () => {
    await pressPower();
    await pressPower();
    expect(calls).toEqual([{ method: "connect", params: { profileId: "auto", mode: "tun" } }]);
    vi.advanceTimersByTime(700);
    appStore.set({ status: { state: "connected", loggedIn: true } });
    await pressPower();
    expect(calls.at(-1)?.method).toBe("disconnect");
  });

  it("keeps a refused connect for the error card, and a busy service as a toast only", async () => {
    answer = () => Promise.reject(new IpcError("no_subscription", "Подписки нет"));
    await pressPower();
    expect(appStore.get().cmdError).toEqual({ code: "no_subscription", message: "Подписки нет" });
    vi.advanceTimersByTime(700);
    answer = () => Promise.reject(new IpcError("svc_unavailable", "нет"));
    await pressPower();
    expect(appStore.get().cmdError).toBeNull();
    expect(appStore.get().toast?.text).toBe("Служба на секунду занята — нажмите ещё раз");
  });

  it("changes the mode of a live session only when the service took the new mode", async () => {
    appStore.set({ status: { state: "connected", loggedIn: true, profileId: "de-1" } });
    answer = (m) =>
      m === "settings.set" ? Promise.reject(new IpcError("internal", "Не записалось")) : Promise.resolve({});
    await setMode("proxy");
    expect(calls.map((c) => c.method)).toEqual(["settings.set"]);
    expect(appStore.get().settings?.mode).toBe("tun");
    vi.advanceTimersByTime(700);
    answer = (m) => Promise.resolve(m === "settings.set" ? { lastProfileId: "x", mode: "proxy" } : {});
    await setMode("proxy");
    expect(calls.slice(1)).toEqual([
      { method: "settings.set", params: { mode: "proxy" } },
      { method: "connect", params: { profileId: "de-1", mode: "proxy" } },
    ]);
  });
});

describe("the connect button's aura", () => {
  it.each([
    ["connecting", false, { name: "busy", warm: false, rate: 1 }],
    ["connecting", true, { name: "calm", warm: false, rate: 0.22 }],
    ["reconnecting", false, { name: "busy", warm: true, rate: 1 }],
    ["reconnecting", true, { name: "calm", warm: true, rate: 0.22 }],
    ["connected", true, { name: "calm", warm: false, rate: 0.22 }],
    ["error", false, { name: "off", warm: false, rate: 0.22 }],
  ])("%s, resting %j: %j", (state, resting, phase) => expect(auraPhase(state, resting)).toEqual(phase));

  it("moves the water by the state", () => {
    expect([waveRate("connecting"), waveRate("error"), waveRate("odd")]).toEqual([1.8, 0.3, 1]);
  });
});
