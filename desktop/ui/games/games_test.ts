import { describe, expect, it } from "vitest";
import type { Status } from "../frame/app-state";
import { gamesChannelOff, gamesOnlyView, serverNotAnswering, type GameServer } from "./games";

const off: Status = { state: "disconnected", loggedIn: true };

describe("games-only card", () => {
  it.each([
    // Without a message the table's text is the full text too: the card opens and its tooltip agrees.
    [
      { code: "games_net" },
      "Нет связи с серверами канала для игр. Пробуем снова.",
      "Нет связи с серверами канала для игр. Пробуем снова.",
    ],
    [
      { code: "games_stopped" },
      "Не удалось запустить канал для игр. Попыток больше не будет, пока не изменятся настройки или сеть.",
      "Не удалось запустить канал для игр. Попыток больше не будет, пока не изменятся настройки или сеть.",
    ],
    [{ code: "x", message: "Сервер занят." }, "Сервер занят.", "Игровой режим не работает. Сервер занят."],
    [{ code: "x", title: "Канал упал.", message: "Канал упал. Ждём." }, "Канал упал. Ждём.", "Канал упал. Ждём."],
  ])("reads the error %j", (error, text, full) => {
    const v = gamesOnlyView({ ...off, gamesOnly: { state: "error", error } });
    expect(v?.tone).toBe("warn");
    expect([v?.text, v?.full]).toEqual([text, full]);
  });

  it("shows nothing for a device without the channel, nor while the VPN runs", () => {
    expect(gamesOnlyView({ ...off, gamesOnly: { state: "error", error: { code: "games_off" } } })).toBeNull();
    expect(gamesOnlyView({ ...off, state: "connected", gamesOnly: { state: "on" } })).toBeNull();
    expect(gamesOnlyView({ ...off, gamesOnly: { state: "on" } })?.tone).toBe("calm");
  });
});

describe("gamesChannelOff", () => {
  it.each<[Record<string, unknown>, Status | null, string, string | null]>([
    [{ mode: "proxy" }, off, "nl-1", "В режиме прокси канала для игр нет."],
    [{ mode: "tun" }, { ...off, state: "connected", mode: "proxy" }, "nl-1", "В режиме прокси канала для игр нет."],
    [{ mode: "tun" }, off, "own", "На своём прокси канала для игр нет — игры идут через прокси."],
    [{ mode: "tun" }, { ...off, state: "connected", profileId: "nl-1" }, "own", null],
  ])("%j %j %j", (settings, status, chosen, want) => {
    expect(gamesChannelOff(settings, status, chosen)).toBe(want);
  });
});

describe("serverNotAnswering", () => {
  const servers: GameServer[] = [
    { key: "k1", label: "DE", up: false },
    { key: "k2", label: "", up: true },
    { key: "k3", label: "", up: false },
  ];
  const ready = (current?: string) => ({
    phase: "ready" as const,
    result: { available: true, servers, ...(current ? { current } : {}) },
  });
  const carried = (label: string): Status => ({ ...off, state: "connected", gamesAwg: true, gamesAwgServer: label });

  it.each([
    // The status names a labelled current server; an unlabelled one, which it names with nothing, is the list's.
    ["k1", ready(), carried("FI"), "Выбранный сервер («Германия») пока не отвечает — игры идут через «Финляндия»"],
    ["k1", ready("k2"), carried(""), "Выбранный сервер («Германия») пока не отвечает — игры идут через «сервер 2»"],
    ["k3", ready("k2"), carried(""), "Выбранный сервер («сервер 3») пока не отвечает — игры идут через «сервер 2»"],
    // Nothing while the selected one answers, carries the games itself, or nothing is known to carry them.
    ["k2", ready("k1"), carried(""), null],
    ["k3", ready("k3"), carried(""), null],
    ["k1", ready(), carried(""), null],
  ])("for %s with %j", (key, list, status, note) => {
    expect(serverNotAnswering(key, list, status)).toBe(note);
  });
});
