// Game mode on screen: the main screen's tile and games-only card, the games-enable sheet and the server picker.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { deliberate, ModeOption, Spinner } from "../controls/basic";
import { Icon } from "../controls/icons";
import { animate, ease, fadeIn, reducedMotion } from "../controls/motion";
import { Sheet } from "../controls/overlays";
import { useApp } from "../frame/app-state";
import { useFeatures } from "../frame/features";
import { useBusy } from "../frame/flight";
import { countryName, typeset } from "../frame/format";
import { gameTitle } from "../frame/game-titles";
import { GamesReason } from "../frame/names";
import { showToast } from "../frame/toast";
import { registerSheet } from "../root/screens";
import { pingGrade } from "../servers/ping";
import { iconOf } from "../programs/icons";
import { gameModeOn, openPrograms } from "../programs/lists";
import {
  closeGameEnable,
  currentChannelOff,
  editDraft,
  enableGames,
  gameRouteOf,
  gameRouteOptions,
  gamesOnlyErrors,
  gamesOnlyNote,
  gamesOnlyView,
  loadGameServers,
  removeDraftGame,
  setGameMode,
  tunOnly,
  type GameDraft,
  type GameRoute,
  type ServerList,
} from "./games";

const nb = "\u00a0";

export function GameTile() {
  const f = useFeatures();
  const settings = useApp((s) => s.settings);
  const on = gameModeOn(settings);
  const proxy = settings?.mode === "proxy";
  const route = gameRouteOf(settings);
  const icon = useRef<HTMLSpanElement>(null);
  const caption = useRef<HTMLSpanElement>(null);
  const text = proxy ? "только TUN" : on ? (route === "vpn" ? "через VPN" : "мимо VPN") : "выключен";
  const was = useRef({ on, text });
  useLayoutEffect(() => {
    if (on && !was.current.on && icon.current && !reducedMotion())
      animate(icon.current, [{ transform: "scale(0.6) rotate(-14deg)" }, { transform: "none" }], {
        duration: 640,
        easing: ease.spring,
      });
    if (text !== was.current.text && caption.current) fadeIn(caption.current, { y: 4, dur: 420, fadeDur: 300 });
    was.current = { on, text };
  }, [on, text]);
  if (!f.games) return null;
  const tip = proxy
    ? `Игровой режим. ${tunOnly}`
    : on
      ? `Игровой режим: игры ${route === "vpn" ? "через VPN" : "мимо VPN"}. Нажмите, чтобы выключить; вариант${nb}— в настройках${
          route === "vpn" && f.gamesOnly ? `. ${gamesOnlyNote}` : ""
        }`
      : "Игровой режим выключен. Нажмите, чтобы включить";
  return (
    <button
      type="button"
      role="switch"
      className="card game-tile"
      aria-label="Игровой режим"
      aria-checked={on && !proxy}
      aria-disabled={proxy || undefined}
      data-on={(on && !proxy) || undefined}
      disabled={!settings}
      title={tip}
      onClick={() => {
        if (proxy) showToast(tunOnly, "info");
        else void setGameMode(!on);
      }}
    >
      <span ref={icon} className="game-tile-icon" aria-hidden="true">
        <Icon name="gamepad" />
      </span>
      <span ref={caption} className="game-tile-caption">
        {text}
      </span>
    </button>
  );
}

export function GamesOnlyCard() {
  const f = useFeatures();
  const st = useApp((s) => s.status);
  const [open, setOpen] = useState(false);
  const view = f.gamesOnly ? gamesOnlyView(st) : null;
  if (!view) return null;
  const tip = view.full ?? "VPN выключен: игры из списка идут через канал для игр, всё остальное — напрямую.";
  const body = (
    <>
      <span className="route-icon games-card-icon" aria-hidden="true">
        <Icon name="gamepad" />
      </span>
      <span className="games-card-body">
        <b className="games-card-title">{typeset(view.title)}</b>
        <span className="games-card-text" data-open={open || undefined} data-clamp={view.full ? true : undefined}>
          {typeset(open && view.full ? view.full : view.text)}
        </span>
        {view.note && <span className="games-card-note">{view.note}</span>}
      </span>
    </>
  );
  return view.full ? (
    <button
      type="button"
      className="card route-card games-card"
      data-tone={view.tone}
      aria-expanded={open}
      title={tip}
      onClick={() => setOpen((o) => !o)}
    >
      {body}
    </button>
  ) : (
    <div className="card route-card games-card" data-tone={view.tone} title={tip} role="status">
      {body}
    </div>
  );
}

// Whether the window's edge takes the games accent: the games-only card says so while it shows.
export function useGamesEdge(): boolean {
  const f = useFeatures();
  const st = useApp((s) => s.status);
  return f.gamesOnly && (gamesOnlyView(st)?.edge ?? false);
}

// The channel's servers, measured each time the picker shows and no refusal stands in its place.
export function useGameServers(shown: boolean, off: string | null): ServerList {
  const [list, setList] = useState<ServerList>({ phase: "loading" });
  useEffect(() => {
    if (!shown || off) return;
    let live = true;
    setList({ phase: "loading" });
    void loadGameServers().then((r) => {
      if (live) setList(r);
    });
    return () => {
      live = false;
    };
  }, [shown, off]);
  return list;
}

export function GameServerPicker(props: {
  value: string;
  list: ServerList;
  off: string | null;
  onPick: (key: string) => void;
}) {
  const { list } = props;
  if (props.off) return <p className="games-line">{props.off}</p>;
  if (list.phase === "error") return <p className="games-line">{list.text}</p>;
  if (list.phase === "ready" && !list.result.available)
    return (
      <p className="games-line">
        {list.result.reason || "Канал для игр сейчас недоступен: игры пойдут через VPN, как весь остальной трафик."}
      </p>
    );
  const servers = list.phase === "ready" ? list.result.servers : [];
  const auto = props.value === "" || (list.phase === "ready" && !servers.some((x) => x.key === props.value));
  return (
    <div className="card mode-group" role="radiogroup" aria-label="Сервер для игр">
      <button
        type="button"
        role="radio"
        aria-checked={auto}
        className="mode-opt games-server"
        onClick={() => props.onPick("")}
      >
        <span className="mode-opt-mark" aria-hidden="true" />
        <span className="mode-opt-title">Авто{nb}— лучший пинг</span>
      </button>
      {servers.map((x) => {
        const grade = x.ms && x.ms > 0 ? pingGrade({ id: x.key, ms: x.ms, verdict: "ok" }) : "down";
        return (
          <button
            key={x.key}
            type="button"
            role="radio"
            aria-checked={!auto && x.key === props.value}
            className="mode-opt games-server"
            data-down={x.up !== true || undefined}
            onClick={() => props.onPick(x.key)}
          >
            <span className="mode-opt-mark" aria-hidden="true" />
            <span className="mode-opt-title">{countryName(x.label)}</span>
            <span className="ping-badge" data-grade={grade}>
              {x.ms && x.ms > 0 ? `${Math.round(x.ms)}${nb}мс` : "—"}
            </span>
          </button>
        );
      })}
      {list.phase === "loading" && (
        <div className="server-wait games-wait">
          <Spinner />
          <span>Замеряем…</span>
        </div>
      )}
    </div>
  );
}

function DraftGame({ name, disabled }: { name: string; disabled: boolean }) {
  const icon = iconOf(name);
  const title = gameTitle(name) ?? name;
  return (
    <div className="prog-entry">
      <span className="prog-icon" aria-hidden="true">
        {icon ? <img src={icon} alt="" /> : <Icon name="gamepad" />}
      </span>
      <span className="prog-title">{title}</span>
      <button
        type="button"
        className="icon-btn prog-remove"
        aria-label={`Убрать ${title}`}
        disabled={disabled}
        onClick={deliberate(() => removeDraftGame(name))}
      >
        <Icon name="x" />
      </button>
    </div>
  );
}

export function GameEnableSheet() {
  const f = useFeatures();
  const open = useApp((s) => s.sheet === "gameEnable");
  const raw = useApp((s) => s.gameDraft) as GameDraft | null;
  const st = useApp((s) => s.status);
  const enabling = useBusy("set:gameEnable");
  // The sheet keeps showing its last draft while it slides away.
  const [draft, setDraft] = useState<GameDraft | null>(raw);
  useEffect(() => {
    if (raw) setDraft(raw);
  }, [raw]);
  const route = raw?.route;
  const off = open && route === "vpn" ? currentChannelOff() : null;
  const list = useGameServers(open && route === "vpn", off);
  if (!f.gameEnable || !draft) return null;

  const gamesOff =
    (st?.gamesOnly as { error?: { code?: unknown } } | undefined)?.error?.code === GamesReason.off &&
    st?.state === "disconnected" &&
    st.loggedIn;
  return (
    <Sheet open={open} onClose={closeGameEnable} title="Игровой режим" tall>
      <div className="games-body">
        <p className="games-lead" data-stagger>
          Выберите, как идут игры, и добавьте игры.
        </p>
        <div className="card mode-group" role="radiogroup" aria-label="Куда идут игры" data-stagger>
          {gameRouteOptions.map((o) => (
            <ModeOption
              key={o.value}
              on={draft.route === o.value}
              icon={o.icon}
              title={o.title}
              text={typeset(o.text)}
              onPick={() => editDraft({ route: o.value as GameRoute })}
            />
          ))}
        </div>
        {f.gamesOnly && draft.route === "vpn" && !off && (
          <p className="games-line" data-stagger>
            {gamesOff ? gamesOnlyErrors[GamesReason.off] : gamesOnlyNote}
          </p>
        )}
        {draft.route === "vpn" && (
          <section className="set-section" aria-label="Сервер для игр">
            <h2 className="set-label">Сервер для игр</h2>
            <GameServerPicker value={draft.server} list={list} off={off} onPick={(server) => editDraft({ server })} />
          </section>
        )}
        <section className="set-section" aria-label="Игры" data-stagger>
          <h2 className="set-label">Игры</h2>
          <div className="card prog-card">
            {draft.games.length > 0 ? (
              <div className="prog-entries">
                {draft.games.map((name) => (
                  <DraftGame key={name.toLowerCase()} name={name} disabled={enabling} />
                ))}
              </div>
            ) : (
              <p className="prog-empty">Игр пока нет</p>
            )}
            <button type="button" className="btn btn-secondary btn-sm" onClick={() => openPrograms("games", true)}>
              <Icon name="plus" />
              {draft.games.length > 0 ? "Изменить список" : "Выбрать игры"}
            </button>
          </div>
        </section>
        <div className="games-foot" data-stagger>
          {draft.games.length === 0 && (
            <p className="games-line">Добавьте хотя бы одну игру{nb}— без игр режим не включить.</p>
          )}
          <button
            type="button"
            className="btn btn-primary btn-block"
            disabled={draft.games.length === 0 || enabling}
            onClick={() => void enableGames()}
          >
            {enabling && <Spinner />}
            Включить
          </button>
        </div>
      </div>
    </Sheet>
  );
}

registerSheet(GameEnableSheet);
