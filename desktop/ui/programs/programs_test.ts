import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { appStore, initialAppState, type Settings } from "../frame/app-state";
import { setTransportForTest, type ShellTransport } from "../frame/transport";
import { iconOf, persistIcons } from "./icons";
import { runningNotice } from "./notice";
import { addProgram, addRunning, removeProgram, sameRunning, type ListKey } from "./lists";
import { filterPrograms } from "./sheet";

function withSettings(settings: Settings, more: Partial<ReturnType<typeof initialAppState>> = {}) {
  appStore.set({ ...initialAppState(), platform: "windows", settings, ...more });
}

const written: Record<string, unknown>[] = [];
const write = (patch: Record<string, unknown>) => {
  written.push(patch);
  return Promise.resolve(true);
};

describe("program lists", () => {
  beforeEach(() => {
    written.length = 0;
    withSettings({ gameProcesses: ["game.exe"], bypassProcesses: ["bank.exe"], gameMode: true });
  });

  it.each([
    ["game.exe", "game.exe", true],
    ["game.exe", "Game.exe", true],
    ["game.exe", "GAME.EXE", false],
    ["Game.EXE", "game.exe", true],
    ["game.exe", "game", true],
    ["game", "game", true],
    ["Game", "game", true],
    ["game", "Game", true],
    ["game", "GAME", false],
  ])("sameRunning(%j, %j) is %j", (entry, running, want) => {
    expect(sameRunning(entry, running)).toBe(want);
  });

  it.each<[ListKey, string, Record<string, unknown> | null, string | undefined]>([
    ["bypass", "C:\\Games\\Tool.EXE", { bypassProcesses: ["bank.exe", "Tool.EXE"] }, undefined],
    // As Explorer's "Copy as path" puts it.
    ["bypass", ' "C:\\Games\\Tool.EXE" ', { bypassProcesses: ["bank.exe", "Tool.EXE"] }, undefined],
    ["bypass", "tool", null, "Нужно имя программы с .exe, например game.exe"],
    ["games", "GAME.EXE", null, "Эта программа уже в списке"],
    [
      "games",
      "D:/bank.exe",
      { gameProcesses: ["game.exe", "bank.exe"], bypassProcesses: [] },
      "bank.exe теперь в играх: из «Программ мимо VPN» убрали",
    ],
  ])("addProgram(%j, %j)", async (list, text, patch, toast) => {
    expect(await addProgram(list, text, write)).toBe(patch !== null);
    expect(written).toEqual(patch ? [patch] : []);
    expect(appStore.get().toast?.text).toBe(toast);
  });

  it("replaces an entry running in another letter case, and turns game mode off with the last game", async () => {
    // "Game.exe" is the entry already; "GAME.EXE" is offered and takes its place.
    expect(await addRunning("games", "Game.exe", write)).toBe(false);
    expect(written).toEqual([]);
    expect(await addRunning("games", "GAME.EXE", write)).toBe(true);
    expect(written.at(-1)).toEqual({ gameProcesses: ["GAME.EXE"] });
    withSettings({ gameProcesses: ["game.exe"], bypassProcesses: ["bank.exe"], gameMode: true });
    await removeProgram("games", "game.exe", write);
    expect(written.at(-1)).toEqual({ gameProcesses: [], gameMode: false });
  });

  it("turns game mode on with the first game picked from the game-mode switch", async () => {
    withSettings({ gameProcesses: [], gameMode: false }, { sheet: "programs", programsFor: "games", gameOnPick: true });
    await addRunning("games", "game.exe", write);
    expect(written).toEqual([{ gameProcesses: ["game.exe"], gameMode: true }]);
    expect(appStore.get().gameOnPick).toBe(false);
  });
});

describe("program lists on Linux", () => {
  beforeEach(() => {
    written.length = 0;
    appStore.set({ ...initialAppState(), platform: "linux", settings: { bypassProcesses: ["Firefox"] } });
  });

  it("takes a bare executable name and tells names apart by their exact spelling", async () => {
    expect(sameRunning("firefox", "Firefox")).toBe(false);
    expect(await addProgram("bypass", "Firefox", write)).toBe(false);
    expect(appStore.get().toast?.text).toBe("Эта программа уже в списке");
    expect(await addRunning("bypass", "firefox", write)).toBe(true);
    expect(await addProgram("bypass", "/usr/bin/steam", write)).toBe(true);
    expect(written).toEqual([{ bypassProcesses: ["Firefox", "firefox"] }, { bypassProcesses: ["Firefox", "steam"] }]);
  });
});

describe("the programs sheet", () => {
  const running = [
    { name: "notes.exe", app: true, title: "Блокнот" },
    { name: "svc.exe", app: false },
    { name: "game.exe", app: true, game: true, title: "Note Racer" },
  ];
  it("shows a tab in listing order, and a search over all of them with games first", () => {
    expect(filterPrograms(running, "apps", "").map((p) => p.name)).toEqual(["notes.exe"]);
    expect(filterPrograms(running, "other", " ").map((p) => p.name)).toEqual(["svc.exe"]);
    expect(filterPrograms(running, "other", "NOTE").map((p) => p.name)).toEqual(["game.exe", "notes.exe"]);
  });

  it("keeps the icons of the first listed programs within the size bound", () => {
    const big = `data:image/png;base64,${"A".repeat(30_000)}`;
    const names = Array.from({ length: 20 }, (_, i) => `p${i}.exe`);
    localStorage.setItem("kvelo.bypassIcons", JSON.stringify(Object.fromEntries(names.map((n) => [n, big]))));
    expect(iconOf("P3.EXE")).toBe(big);
    persistIcons(names);
    const kept = Object.keys(JSON.parse(localStorage.getItem("kvelo.bypassIcons") ?? "{}") as object);
    expect(kept).toEqual(names.slice(0, Math.floor(524_288 / big.length)));
  });
});

describe("running-program notice", () => {
  const connected = { state: "connected", loggedIn: true, profileId: "nl-1" };
  let listed: string[] = [];
  beforeEach(() => {
    listed = ["game.exe", "Bank.exe", "chat.exe"];
    withSettings({}, { status: connected });
    setTransportForTest({
      call: (method: string) => Promise.resolve(method === "status" ? connected : {}),
      listPrograms: () => Promise.resolve(listed.map((name) => ({ name }))),
    } as unknown as ShellTransport);
  });
  afterEach(() => setTransportForTest(null));

  it.each<[string, Settings, Settings, string | undefined]>([
    [
      "a game added while games bypass the VPN",
      { mode: "tun", gameMode: true, gameRoute: "direct", gameProcesses: ["x.exe"] },
      { mode: "tun", gameMode: true, gameRoute: "direct", gameProcesses: ["x.exe", "game.exe"] },
      "Игра game.exe уже открыта: чтобы она сразу пошла мимо VPN, закройте её и откройте снова. Новые соединения уже идут по-новому.",
    ],
    [
      "two programs leaving the bypass list",
      { bypassProcesses: ["chat.exe", "game.exe"] },
      { bypassProcesses: [] },
      "Программы chat.exe, game.exe уже открыты: чтобы они сразу пошли через VPN, закройте их и откройте снова. Новые соединения уже идут по-новому.",
    ],
    [
      "game mode turning on, which restarts the session",
      { mode: "tun", gameMode: false, gameProcesses: ["game.exe"] },
      { mode: "tun", gameMode: true, gameProcesses: ["game.exe"] },
      undefined,
    ],
    ["a program that does not run", { bypassProcesses: [] }, { bypassProcesses: ["other.exe"] }, undefined],
  ])("%s", async (_name, before, after, toast) => {
    await runningNotice(before, after);
    expect(appStore.get().toast?.text).toBe(toast);
  });
});
