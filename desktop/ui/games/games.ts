// Game mode: turning it on and off, the games-enable draft, the games-channel servers and why the channel is off.
import { appStore, type Settings, type Status } from "../frame/app-state";
import { currentFeatures, validProgramName } from "../frame/features";
import { singleFlight } from "../frame/flight";
import { countryName } from "../frame/format";
import { errorText } from "../frame/ipc-error";
import { saveGameTitles } from "../frame/game-titles";
import { GamesReason, Method } from "../frame/names";
import { chosenProfileId, profileList } from "../frame/servers";
import { writeSettings } from "../frame/settings";
import { showToast } from "../frame/toast";
import { svcCall } from "../frame/transport";
import { gameModeOn, listOf, programKey, sameRunning } from "../programs/lists";

export type GameRoute = "direct" | "vpn";

export interface GameDraft {
  route: GameRoute;
  server: string;
  games: string[];
}

export interface GameServer {
  key: string;
  label: string;
  ms?: number;
  // Left out by the service while the server is down or not yet seen.
  up?: boolean;
}

export interface GamesServers {
  available: boolean;
  reason?: string;
  servers: GameServer[];
  selected?: string;
  current?: string;
}

export type ServerList =
  { phase: "loading" } | { phase: "ready"; result: GamesServers } | { phase: "error"; text: string };

export const gameRouteOptions: readonly { value: GameRoute; title: string; text: string; icon: "bolt" | "shield" }[] = [
  {
    value: "direct",
    title: "Игры мимо VPN",
    text: "Игра находит свои серверы, как без VPN, и соединяется с ними напрямую.",
    icon: "bolt",
  },
  {
    value: "vpn",
    title: "Игры через VPN",
    text: "Трафик игры идёт через VPN, а российские сайты — как у сервера, обычно напрямую.",
    icon: "shield",
  },
];

// Game mode works on the tunnel only; every place that says so says it in these words.
export const tunOnly = "Работает в режиме Orvanta TUN";

export const gamesOnlyNote =
  "Работает и при выключенном VPN: игры из списка идут через канал для игр, остальное — напрямую.";

export const gamesOnlyErrors: Record<string, string> = {
  [GamesReason.off]: "Для этого устройства канала для игр нет.",
  [GamesReason.wait]: "Канал для игр пока недоступен — нужно немного подождать.",
  [GamesReason.net]: "Нет связи с серверами канала для игр.",
  [GamesReason.core]: "Не удалось запустить канал для игр.",
  [GamesReason.stopped]:
    "Не удалось запустить канал для игр. Попыток больше не будет, пока не изменятся настройки или сеть.",
};
const otherGamesError = "Канал для игр не работает.";

export function gameRouteOf(s: Settings | null | undefined): GameRoute {
  return s?.gameRoute === "vpn" ? "vpn" : "direct";
}

function proxyMode(s: Settings | null | undefined): boolean {
  return s?.mode === "proxy";
}

export function draftFromSettings(s: Settings | null): GameDraft {
  return {
    route: gameRouteOf(s),
    server: typeof s?.gameServer === "string" ? s.gameServer : "",
    games: listOf(s, "games"),
  };
}

export function openGameEnable(): void {
  appStore.set({ sheet: "gameEnable", gameDraft: draftFromSettings(appStore.get().settings) });
}

export function currentDraft(): GameDraft | null {
  const d = appStore.get().gameDraft as GameDraft | null;
  return d && Array.isArray(d.games) ? d : null;
}

export function editDraft(patch: Partial<GameDraft>): void {
  const d = currentDraft();
  if (d) appStore.set({ gameDraft: { ...d, ...patch } });
}

export function closeGameEnable(): void {
  appStore.set({ sheet: null, gameDraft: null, gameOnPick: false });
}

export function setGameMode(on: boolean): Promise<void | undefined> {
  return singleFlight(
    "set:gameMode",
    async () => {
      const s = appStore.get().settings;
      if (!s || gameModeOn(s) === on) return;
      if (on && proxyMode(s)) {
        showToast(tunOnly, "info");
        return;
      }
      const f = currentFeatures();
      if (on && f.gameEnable) {
        openGameEnable();
        return;
      }
      if (on && listOf(s, "games").length === 0) {
        appStore.set({ sheet: "programs", programsFor: "games", gameOnPick: true });
        return;
      }
      await writeSettings({ gameMode: on });
    },
    400,
  );
}

export function enableGames(): Promise<void | undefined> {
  return singleFlight(
    "set:gameEnable",
    async () => {
      const d = currentDraft();
      if (!d || d.games.length === 0) return;
      const patch: Record<string, unknown> = {
        gameMode: true,
        gameRoute: d.route,
        gameServer: d.server,
        gameProcesses: d.games,
      };
      const keys = new Set(d.games.map(programKey));
      const bypass = listOf(appStore.get().settings, "bypass");
      if (bypass.some((e) => keys.has(programKey(e))))
        patch.bypassProcesses = bypass.filter((e) => !keys.has(programKey(e)));
      if (!(await writeSettings(patch))) return;
      const s = appStore.get().settings;
      saveGameTitles([...listOf(s, "bypass"), ...listOf(s, "games")]);
      closeGameEnable();
    },
    400,
  );
}

function lastComponent(path: string): string {
  return path.trim().split(/[\\/]/).pop() ?? "";
}

export function addDraftGame(text: string): void {
  const d = currentDraft();
  if (!d) return;
  const name = lastComponent(text);
  if (!validProgramName(name, currentFeatures().linux)) {
    showToast("Нужно имя программы с .exe, например game.exe", "err");
    return;
  }
  if (d.games.some((e) => sameRunning(e, name))) return;
  const at = d.games.findIndex((e) => e.toLowerCase() === name.toLowerCase());
  if (at >= 0) {
    editDraft({ games: d.games.map((e, i) => (i === at ? name : e)) });
    return;
  }
  if (d.games.length >= 64) {
    showToast("Игр может быть не больше 64", "err");
    return;
  }
  editDraft({ games: [...d.games, name] });
}

export function removeDraftGame(name: string): void {
  const d = currentDraft();
  if (d) editDraft({ games: d.games.filter((e) => e !== lastComponent(name)) });
}

export function setGameServer(key: string): Promise<boolean | undefined> {
  return singleFlight(
    `set:gameServer:${key}`,
    async () => (appStore.get().settings?.gameServer ?? "") === key || writeSettings({ gameServer: key }),
    400,
  );
}

export function setGameRoute(route: GameRoute): Promise<boolean | undefined> {
  return singleFlight(
    `set:gameRoute:${route}`,
    async () => gameRouteOf(appStore.get().settings) === route || writeSettings({ gameRoute: route }),
    400,
  );
}

function serversOf(value: unknown): GamesServers {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const servers = (Array.isArray(v.servers) ? v.servers : []).filter(
    (x): x is GameServer =>
      typeof x === "object" &&
      x !== null &&
      typeof (x as GameServer).key === "string" &&
      typeof (x as GameServer).label === "string",
  );
  return {
    available: v.available === true,
    ...(typeof v.reason === "string" ? { reason: v.reason } : {}),
    servers,
    ...(typeof v.selected === "string" ? { selected: v.selected } : {}),
    ...(typeof v.current === "string" ? { current: v.current } : {}),
  };
}

let serversRequest: Promise<ServerList> | null = null;

// One request at a time, shared by every caller while it runs; no answer is kept after it.
export function loadGameServers(): Promise<ServerList> {
  if (serversRequest) return serversRequest;
  serversRequest = svcCall(Method.gamesServers, { measure: true })
    .then(
      (v): ServerList => ({ phase: "ready", result: serversOf(v) }),
      (e: unknown): ServerList => ({ phase: "error", text: errorText(e) }),
    )
    .finally(() => {
      serversRequest = null;
    });
  return serversRequest;
}

export function gamesChannelOff(settings: Settings | null, status: Status | null, chosenId: string): string | null {
  const running = status && status.state !== "disconnected";
  if (settings?.mode === "proxy" || (running && status.mode === "proxy")) return "В режиме прокси канала для игр нет.";
  const inUse = status?.state === "connected" && status.profileId ? status.profileId : chosenId;
  if (inUse === "own") return "На своём прокси канала для игр нет — игры идут через прокси.";
  return null;
}

export function currentChannelOff(): string | null {
  const s = appStore.get();
  return gamesChannelOff(s.settings, s.status, chosenProfileId(s.settings?.lastProfileId, profileList(s.profiles)));
}

// A server's name: its country or label, else its place in the list, as the diagnostics report names it.
function serverName(servers: GameServer[], x: GameServer): string {
  return countryName(x.label) || `сервер ${servers.indexOf(x) + 1}`;
}

export function serverNotAnswering(selectedKey: string, list: ServerList, status: Status | null): string | null {
  if (list.phase !== "ready" || !list.result.available) return null;
  const servers = list.result.servers;
  const selected = servers.find((x) => x.key === selectedKey);
  // The service leaves `up` out when it is false: only a server said to be up answers.
  if (!selected || selected.up === true) return null;
  // The status names the current server by its label; an unlabelled one is found by the list's own word on it.
  const label = typeof status?.gamesAwgServer === "string" ? status.gamesAwgServer : "";
  const carrying = label ? undefined : servers.find((x) => x.key === list.result.current);
  const current = label ? countryName(label) : carrying ? serverName(servers, carrying) : "";
  if (!current || carrying === selected || current === serverName(servers, selected)) return null;
  return `Выбранный сервер («${serverName(servers, selected)}») пока не отвечает — игры идут через «${current}»`;
}

export interface GamesOnlyView {
  tone: "ok" | "calm" | "warn";
  title: string;
  text: string;
  note?: string;
  full?: string;
  retry: boolean;
  edge: boolean;
  busy: boolean;
}

const nb = "\u00a0";

export function gamesOnlyView(status: Status | null): GamesOnlyView | null {
  const g = status?.gamesOnly as
    { state?: unknown; error?: { code?: unknown; title?: unknown; message?: unknown } } | undefined;
  if (!status?.loggedIn || status.state !== "disconnected" || typeof g !== "object" || g === null) return null;
  const title = "Игровой режим включён";
  const busy = status.gamesAwgBusy === true;
  if (g.state === "starting")
    return {
      tone: "ok",
      title,
      text: "Включается… Игры пойдут через канал для игр, остальное — напрямую.",
      retry: false,
      edge: true,
      busy,
    };
  if (g.state === "on") {
    if (!status.gamesAwg)
      return {
        tone: "calm",
        title,
        text: "Канал для игр сейчас не отвечает — игры пока идут напрямую.",
        retry: false,
        edge: true,
        busy,
      };
    const country = typeof status.gamesAwgServer === "string" ? countryName(status.gamesAwgServer) : "";
    const ms = typeof status.gamesAwgMs === "number" && status.gamesAwgMs > 0 ? Math.round(status.gamesAwgMs) : 0;
    const text =
      country && ms
        ? `Канал для игр: ${country}, ${ms}${nb}мс`
        : ms
          ? `Канал для игр: ${ms}${nb}мс`
          : "Канал для игр подключён";
    const note =
      busy && status.gamesLive !== true
        ? "Если включить VPN, игра может переподключиться."
        : "Остальное идёт напрямую.";
    return { tone: "ok", title, text, note, retry: false, edge: true, busy };
  }
  const err = g.error ?? {};
  const code = typeof err.code === "string" ? err.code : "";
  if (code === GamesReason.off) return null;
  const givenTitle = typeof err.title === "string" ? err.title.trim() : "";
  const message = typeof err.message === "string" ? err.message.trim() : "";
  const warnTitle = givenTitle || "Игровой режим не работает";
  let text = message || (gamesOnlyErrors[code] ?? otherGamesError);
  const retry = !message && code !== GamesReason.stopped;
  if (retry) text += " Пробуем снова.";
  // Every error can be read whole: the title and the message together, else the table's own text.
  let full = text;
  if (message) {
    full = message.toLowerCase().startsWith(warnTitle.toLowerCase()) ? message : `${warnTitle}. ${message}`;
    full = full.replace(/\.\.(?!\.)/g, ".");
  }
  return { tone: "warn", title: warnTitle, text, full, retry, edge: false, busy };
}

// A draft lives only while its sheet, or the programs sheet opened from it, is open.
appStore.subscribe(() => {
  const s = appStore.get();
  if (s.gameDraft && s.sheet !== "gameEnable" && s.sheet !== "programs") appStore.set({ gameDraft: null });
});

// The games channel's line while a session carries the games through it: its country and delay, whichever is known.
export function gamesChannelLine(
  status: Status | null,
  settings: Settings | null,
): { lead: string; tail: string } | null {
  if (!status?.gamesAwg || status.state !== "connected") return null;
  if (settings?.gameMode !== true || settings.gameRoute !== "vpn" || settings.mode === "proxy") return null;
  const server = typeof status.gamesAwgServer === "string" && status.gamesAwgServer ? status.gamesAwgServer : "";
  const ms = typeof status.gamesAwgMs === "number" && status.gamesAwgMs > 0 ? Math.round(status.gamesAwgMs) : 0;
  const delay = `${ms}${nb}мс`;
  if (server) return { lead: `Канал для игр: ${countryName(server)}`, tail: ms ? `, ${delay}` : "" };
  if (ms) return { lead: "Канал для игр", tail: `: ${delay}` };
  return { lead: "Канал для игр подключён", tail: "" };
}
