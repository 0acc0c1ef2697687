// The two program lists of the settings (bypass and games): the rules that keep them apart and the edits to them.
import { appStore, type Settings } from "../frame/app-state";
import { currentFeatures, validProgramName } from "../frame/features";
import { onSettingsWritten, writeSettings } from "../frame/settings";
import { showToast } from "../frame/toast";
import { dropIcons } from "./icons";
import { runningNotice } from "./notice";

export type ListKey = "bypass" | "games";
export type Write = (patch: Record<string, unknown>) => Promise<boolean>;

const field: Record<ListKey, "bypassProcesses" | "gameProcesses"> = {
  bypass: "bypassProcesses",
  games: "gameProcesses",
};

export function listOf(settings: Settings | null | undefined, list: ListKey): string[] {
  const v = settings?.[field[list]];
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

function other(list: ListKey): ListKey {
  return list === "bypass" ? "games" : "bypass";
}

function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

// A Linux program is its executable's name, letter case included; elsewhere the case and ".exe" do not count.
export function programKey(name: string): string {
  const last = lastComponent(name);
  if (currentFeatures().linux) return last;
  return last.toLowerCase().replace(/\.exe$/, "");
}

function sameName(a: string, b: string): boolean {
  return currentFeatures().linux ? a === b : a.toLowerCase() === b.toLowerCase();
}

// A running program is an entry when written the same, or when, ".exe" in any case left off both, its stem is the
// entry's as written, in lower case, or in lower case with a capital first letter: Windows reports "Game.exe" for a
// "game.exe" entry, while "GAME.EXE" is another spelling that a tap writes over the entry (on Linux only when written
// the same).
export function sameRunning(entry: string, runningName: string): boolean {
  if (entry === runningName) return true;
  if (currentFeatures().linux) return false;
  const stem = (name: string) => name.replace(/\.exe$/i, "");
  const running = stem(runningName);
  const written = stem(entry);
  const lower = written.toLowerCase();
  return running === written || running === lower || running === lower.charAt(0).toUpperCase() + lower.slice(1);
}

export function gameModeOn(settings: Settings | null | undefined): boolean {
  return settings?.gameMode === true && listOf(settings, "games").length > 0;
}

// Emptying the games list turns game mode off in the same write.
export function gameModeGuard(patch: Record<string, unknown>, settings: Settings | null | undefined) {
  const games = patch.gameProcesses;
  if (Array.isArray(games) && games.length === 0 && settings?.gameMode === true) return { ...patch, gameMode: false };
  return patch;
}

export function listPatch(list: ListKey, newList: string[], name: string): Record<string, unknown> {
  const s = appStore.get();
  let patch: Record<string, unknown> = { [field[list]]: newList };
  const key = programKey(name);
  const others = listOf(s.settings, other(list));
  if (others.some((e) => programKey(e) === key)) {
    patch[field[other(list)]] = others.filter((e) => programKey(e) !== key);
    showToast(
      list === "games"
        ? `${name} теперь в играх: из «Программ мимо VPN» убрали`
        : `${name} теперь в «Программах мимо VPN»: из игр убрали`,
      "info",
    );
  }
  if (list === "games" && s.gameOnPick && s.sheet === "programs") {
    patch.gameMode = true;
    appStore.set({ gameOnPick: false });
  }
  patch = gameModeGuard(patch, s.settings);
  return patch;
}

// The games-enable sheet opens it to edit its draft; the draft then stays while the programs sheet is open.
export function openPrograms(list: ListKey, forDraft = false): void {
  if (forDraft) appStore.set({ sheet: "programs", programsFor: list, gameOnPick: false });
  else appStore.set({ sheet: "programs", programsFor: list, gameOnPick: false, gameDraft: null });
}

// A path copied with Explorer's "Copy as path" comes in double quotes, which are no part of the name.
function unquoted(text: string): string {
  const t = text.trim();
  return t.length >= 2 && t.startsWith('"') && t.endsWith('"') ? t.slice(1, -1).trim() : t;
}

export async function addProgram(list: ListKey, text: string, write: Write = writeSettings): Promise<boolean> {
  const name = lastComponent(unquoted(text));
  if (!validProgramName(name, currentFeatures().linux)) {
    showToast("Нужно имя программы с .exe, например game.exe", "err");
    return false;
  }
  const current = listOf(appStore.get().settings, list);
  if (current.some((e) => sameName(e, name))) {
    showToast("Эта программа уже в списке", "info");
    return false;
  }
  // A refused write (a full list, a name the service does not take) keeps what the user typed.
  return write(listPatch(list, [...current, name], name));
}

// A tap on a running program: already there, there in another letter case (replaced by the running name), or new.
export async function addRunning(list: ListKey, name: string, write: Write = writeSettings): Promise<boolean> {
  const current = listOf(appStore.get().settings, list);
  if (current.some((e) => sameRunning(e, name))) return false;
  const at = current.findIndex((e) => sameName(e, name));
  if (at >= 0) {
    const next = [...current];
    next[at] = name;
    return write(listPatch(list, next, name));
  }
  return addProgram(list, name, write);
}

export async function removeProgram(list: ListKey, name: string, write: Write = writeSettings): Promise<boolean> {
  const s = appStore.get();
  const next = listOf(s.settings, list).filter((e) => e !== name);
  return write(gameModeGuard({ [field[list]]: next }, s.settings));
}

onSettingsWritten((before, after) => {
  const names = (s: Settings | null) => [...listOf(s, "bypass"), ...listOf(s, "games")];
  dropIcons(names(before), names(after));
  void runningNotice(before, after).catch(() => undefined);
});
