// After a list edit: the changed programs that are already running keep their old route until restarted; say so.
import { appStore, type Settings, type Status } from "../frame/app-state";
import { Method } from "../frame/names";
import { showToast } from "../frame/toast";
import { getTransport, svcCall } from "../frame/transport";
import { gameModeOn, listOf, programKey, sameRunning } from "./lists";

type Route = "direct" | "vpn" | null;

function gameRoute(s: Settings | null): string {
  return typeof s?.gameRoute === "string" && s.gameRoute !== "" ? s.gameRoute : "direct";
}

function tun(s: Settings | null): boolean {
  return s?.mode === undefined || s.mode === "" || s.mode === "tun";
}

function ownProxyRoutes(): string | undefined {
  const own = (appStore.get().profiles as { ownProxy?: { routes?: unknown } } | null)?.ownProxy;
  return typeof own?.routes === "string" ? own.routes : undefined;
}

// Games bypass the VPN in TUN mode; on the own proxy only when it borrows a server's routes.
export function gamesDirect(s: Settings | null, st: Status | null): boolean {
  if (!tun(s) || !gameModeOn(s) || gameRoute(s) !== "direct") return false;
  return st?.profileId !== "own" || ownProxyRoutes() === "server";
}

function byKey(names: string[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const n of names) if (!out.has(programKey(n))) out.set(programKey(n), n);
  return out;
}

function changedOf(a: string[], b: string[]): string[] {
  const ka = byKey(a);
  const kb = byKey(b);
  return [...[...kb].filter(([k]) => !ka.has(k)), ...[...ka].filter(([k]) => !kb.has(k))].map(([, n]) => n);
}

function changedGames(before: Settings | null, after: Settings | null): string[] {
  if (!tun(after)) return [];
  const oldOn = gameModeOn(before);
  const newOn = gameModeOn(after);
  const oldGames = listOf(before, "games");
  const newGames = listOf(after, "games");
  if (oldOn && newOn) return gameRoute(before) === gameRoute(after) ? changedOf(oldGames, newGames) : newGames;
  if (newOn) return newGames;
  if (oldOn) return oldGames;
  return [];
}

function routeOf(name: string, s: Settings | null): Route {
  const key = programKey(name);
  if (listOf(s, "bypass").some((e) => programKey(e) === key)) return "direct";
  if (tun(s) && gameModeOn(s) && listOf(s, "games").some((e) => programKey(e) === key))
    return gameRoute(s) === "vpn" ? "vpn" : "direct";
  return null;
}

export function noticeText(names: string[], games: boolean, route: Route): string {
  const many = names.length > 1;
  const subject = games ? (many ? "Игры" : "Игра") : many ? "Программы" : "Программа";
  let list = names.slice(0, 2).join(", ");
  if (names.length > 2) list += ` и ещё ${names.length - 2}`;
  const her = many ? "их" : "её";
  const reason = route
    ? `${many ? "чтобы они сразу пошли" : "чтобы она сразу пошла"} ${route === "direct" ? "мимо VPN" : "через VPN"}`
    : `чтобы правка сразу ${her} коснулась`;
  return `${subject} ${list} ${many ? "уже открыты" : "уже открыта"}: ${reason}, закройте ${her} и откройте снова. Новые соединения уже идут по-новому.`;
}

export async function runningNotice(before: Settings | null, after: Settings | null): Promise<void> {
  const st = appStore.get().status;
  if (st?.state !== "connected") return;
  if (gamesDirect(before, st) !== gamesDirect(after, st)) return;
  const gamesUseChannel = tun(after) && gameModeOn(after) && gameRoute(after) === "vpn";
  if (st.gamesAwg && !gamesUseChannel) return;

  const games = changedGames(before, after);
  const changed = [
    ...byKey([...changedOf(listOf(before, "bypass"), listOf(after, "bypass")), ...games]).values(),
  ].filter((n) => !/[\\/]/.test(n));
  if (changed.length === 0) return;

  const now = await svcCall<Status>(Method.status, null).catch(() => null);
  if (now?.state !== "connected" || now.settingsPending || now.restartFor) return;
  const running = await getTransport()
    .listPrograms()
    .catch(() => []);
  const open = changed.filter((n) => running.some((p) => typeof p?.name === "string" && sameRunning(n, p.name)));
  if (open.length === 0) return;

  const routes = open.map((n) => routeOf(n, after) ?? (routeOf(n, before) === "direct" ? "vpn" : null));
  const shared = routes.every((r) => r !== null && r === routes[0]) ? routes[0]! : null;
  const gameKeys = new Set(games.map(programKey));
  const bypassKeys = new Set(listOf(after, "bypass").map(programKey));
  const allGames = open.every((n) => gameKeys.has(programKey(n)) && !bypassKeys.has(programKey(n)));
  showToast(noticeText(open, allGames, shared), "info", 8000);
}
