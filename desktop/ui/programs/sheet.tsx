// The programs sheet: the programs running now, by tab or search, to add to the bypass list or the games list.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Segmented, Spinner } from "../controls/basic";
import { Icon } from "../controls/icons";
import { fadeIn, staggerIn } from "../controls/motion";
import { Sheet } from "../controls/overlays";
import { appStore, useApp } from "../frame/app-state";
import { rememberGameTitles } from "../frame/game-titles";
import { errorText } from "../frame/ipc-error";
import { getTransport, type ProgramEntry } from "../frame/transport";
import { registerSheet } from "../root/screens";
import { clearAsked, fetchIcons, noteListing } from "./icons";
import { ProgramIcon } from "./list-card";
import { addRunning, listOf, sameRunning, type ListKey } from "./lists";
import { addDraftGame, currentDraft, type GameDraft } from "../games/games";

const nb = "\u00a0";

export type ProgramTab = "games" | "apps" | "other";

export function programTab(p: ProgramEntry): ProgramTab {
  if (p.app === true && p.game === true) return "games";
  return p.app === true ? "apps" : "other";
}

const tabOrder: readonly ProgramTab[] = ["games", "apps", "other"];

export function filterPrograms(programs: readonly ProgramEntry[], tab: ProgramTab, query: string): ProgramEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return programs.filter((p) => programTab(p) === tab);
  const hits = programs.filter((p) => p.name.toLowerCase().includes(q) || (p.title ?? "").toLowerCase().includes(q));
  return tabOrder.flatMap((t) => hits.filter((p) => programTab(p) === t));
}

function firstTab(programs: readonly ProgramEntry[], list: ListKey): ProgramTab {
  const has = (t: ProgramTab) => programs.some((p) => programTab(p) === t);
  if (list === "games" && has("games")) return "games";
  return (["apps", "games", "other"] as const).find(has) ?? "apps";
}

function programEntries(value: unknown): ProgramEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (p): p is ProgramEntry => typeof p === "object" && p !== null && typeof (p as ProgramEntry).name === "string",
  );
}

// Taps wait for one another, so that each patch is built from the settings the last write left.
let tapChain: Promise<unknown> = Promise.resolve();

function tap(list: ListKey, name: string): void {
  tapChain = tapChain
    .then(async (): Promise<unknown> => {
      // While the games-enable sheet's draft is edited, a tap adds to the draft, not to the settings.
      if (list === "games" && currentDraft()) return addDraftGame(name);
      return addRunning(list, name);
    })
    .catch(() => undefined);
}

type Listing =
  { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; programs: ProgramEntry[] };

function ProgramRow({
  p,
  list,
  inList,
  inOther,
}: {
  p: ProgramEntry;
  list: ListKey;
  inList: boolean;
  inOther: boolean;
}) {
  const label = p.title ? `${p.title} (${p.name})` : p.name;
  const chip = list === "games" ? "мимо VPN" : "в играх";
  const aria = inList
    ? `${label}${nb}— уже в списке`
    : inOther
      ? `Перенести ${label} сюда (сейчас ${chip})`
      : `Добавить ${label}`;
  const mark = useRef<HTMLSpanElement>(null);
  const was = useRef(inList);
  useLayoutEffect(() => {
    if (inList && !was.current && mark.current) fadeIn(mark.current, { scale: 0.6, dur: 420, fadeDur: 200 });
    was.current = inList;
  }, [inList]);
  return (
    <button
      type="button"
      className="prog-row"
      aria-label={aria}
      aria-disabled={inList || undefined}
      title={p.name}
      data-name={p.name}
      onClick={() => {
        if (!inList) tap(list, p.name);
      }}
    >
      <ProgramIcon name={p.name} />
      <span className="prog-text">
        <span className="prog-title">{p.title || p.name}</span>
        {p.title && <span className="prog-file">{p.name}</span>}
      </span>
      {inOther && !inList && <span className="prog-chip">{chip}</span>}
      {inList ? (
        <span ref={mark} className="prog-added">
          <Icon name="check" />в списке
        </span>
      ) : (
        <span className="prog-plus">
          <Icon name="plus" />
        </span>
      )}
    </button>
  );
}

function Note(props: { title?: string; text: string; action?: string; onAction?: () => void; bold?: boolean }) {
  const el = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (el.current) fadeIn(el.current, { y: 10, dur: 560 });
  }, []);
  return (
    <div ref={el} className="prog-note">
      {props.title && <b>{props.title}</b>}
      <span>{props.text}</span>
      {props.action && (
        <button type="button" className="btn btn-secondary btn-sm" onClick={props.onAction}>
          {props.action}
        </button>
      )}
    </div>
  );
}

const gamesNoteTitle = "Запущенных игр не нашли.";
const gamesNoteText = `Запустите игру и обновите список или выберите её в${nb}списке ниже. Нет и там${nb}— добавьте игру в Настройках, раздел «Игровой режим».`;

function footnote(list: ListKey, tab: ProgramTab, query: string): string {
  let text = `Только то, что запущено сейчас. Нужной нет${nb}— откройте её и обновите список.`;
  if (tab === "apps" && !query.trim()) text += ` Свёрнута в трей${nb}— посмотрите в «Прочем».`;
  text += " Уже открыта, а в списке нет (например, запущена от имени администратора)? ";
  text +=
    list === "games"
      ? "Добавьте игру в Настройках, раздел «Игровой режим»."
      : "Закройте список и нажмите «Выбрать файл».";
  return text;
}

export function ProgramsSheet() {
  const open = useApp((s) => s.sheet === "programs");
  const list = useApp((s) => s.programsFor);
  const settings = useApp((s) => s.settings);
  const draft = useApp((s) => s.gameDraft) as GameDraft | null;
  const [listing, setListing] = useState<Listing>({ state: "loading" });
  const [query, setQuery] = useState("");
  const [tab, setTab] = useState<ProgramTab>("apps");
  const [, redraw] = useState(0);
  const seq = useRef(0);
  const firstLoad = useRef(true);
  const search = useRef<HTMLInputElement>(null);
  const rows = useRef<HTMLDivElement>(null);
  const staggered = useRef(false);

  const load = () => {
    seq.current += 1;
    const mine = seq.current;
    setListing({ state: "loading" });
    const run = getTransport().listPrograms();
    noteListing(run);
    run.then(
      (value) => {
        if (mine !== seq.current) return;
        clearAsked();
        const programs = programEntries(value);
        rememberGameTitles(programs);
        setListing({ state: "ready", programs });
        // Read now: React may run the updater only at its next render, after the mark below is cleared.
        const first = firstLoad.current;
        firstLoad.current = false;
        setTab((t) => (first || !programs.some((p) => programTab(p) === t) ? firstTab(programs, list) : t));
      },
      (e: unknown) => {
        if (mine === seq.current) setListing({ state: "failed", message: errorText(e) });
      },
    );
  };

  useEffect(() => {
    if (!open) {
      seq.current += 1;
      return;
    }
    setQuery("");
    setTab("apps");
    firstLoad.current = true;
    staggered.current = false;
    load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const programs = listing.state === "ready" ? listing.programs : [];
  const shown = filterPrograms(programs, tab, query);
  const shownKey = shown.map((p) => p.name).join("\n");

  useEffect(() => {
    if (!open || !shownKey) return;
    let wanted = true;
    void fetchIcons(
      shownKey.split("\n"),
      () => wanted,
      () => redraw((n) => n + 1),
    );
    return () => {
      wanted = false;
    };
  }, [open, shownKey]);

  // The first list of an opening comes in row by row; later changes of tab or query cross-fade it.
  useLayoutEffect(() => {
    const el = rows.current;
    if (!el || listing.state !== "ready") return;
    if (!staggered.current) {
      staggered.current = true;
      staggerIn(el.querySelectorAll(".prog-row"), { y: 10, step: 26, max: 12, dur: 620 });
    } else {
      fadeIn(el, { fadeDur: 460 });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listing, tab, query.trim()]);

  const mine = list === "games" && draft ? draft.games : listOf(settings, list);
  const theirs = listOf(settings, list === "games" ? "bypass" : "games");
  const hasGames = programs.some((p) => programTab(p) === "games");
  const close = () => {
    const s = appStore.get();
    if (s.gameDraft) appStore.set({ sheet: "gameEnable", gameOnPick: false });
    else appStore.set({ sheet: null, gameOnPick: false });
  };

  const pinned = (
    <div className="prog-pinned">
      {list === "games" && <p className="prog-lead">Выберите игры для игрового режима</p>}
      <div className="prog-search">
        <Icon name="search" />
        <input
          ref={search}
          type="search"
          value={query}
          placeholder="Поиск по имени"
          aria-label="Поиск программы"
          maxLength={120}
          spellCheck={false}
          autoComplete="off"
          data-autofocus
          onChange={(e) => setQuery(e.currentTarget.value)}
        />
        {query && (
          <button
            type="button"
            className="prog-clear"
            aria-label="Очистить поиск"
            onClick={() => {
              setQuery("");
              search.current?.focus();
            }}
          >
            <Icon name="x" />
          </button>
        )}
      </div>
      {!query.trim() && programs.length > 0 && (
        <Segmented<ProgramTab>
          label="Какие программы показать"
          value={tab}
          options={[
            ...(hasGames ? [{ value: "games" as const, label: "Игры" }] : []),
            { value: "apps", label: "Приложения" },
            { value: "other", label: "Прочее" },
          ]}
          onChange={setTab}
        />
      )}
    </div>
  );

  const actions = (
    <button
      type="button"
      className="icon-btn"
      aria-label="Обновить список"
      title="Обновить список"
      disabled={listing.state === "loading"}
      onClick={load}
    >
      <Icon name="refresh" className={listing.state === "loading" ? "spin" : undefined} />
    </button>
  );

  let body;
  if (listing.state === "loading") {
    body = (
      <div className="server-wait">
        <Spinner />
        <span>Смотрим, что открыто</span>
      </div>
    );
  } else if (listing.state === "failed") {
    body = (
      <Note
        title={listing.message}
        text={
          list === "games"
            ? "Обновите список ещё раз. Не получится — добавьте игру в Настройках, раздел «Игровой режим»: файлом или именем."
            : "Обновите список ещё раз. Не получится — закройте его и выберите файл кнопкой «Выбрать файл» или впишите имя вручную."
        }
        action="Ещё раз"
        onAction={load}
      />
    );
  } else if (programs.length === 0) {
    body = (
      <Note
        title="Открытых программ не нашли"
        text={
          list === "games"
            ? "Запустите игру и обновите список. Или добавьте игру в Настройках, раздел «Игровой режим»."
            : "Откройте нужную программу и обновите список. Или закройте его и выберите файл кнопкой «Выбрать файл»."
        }
        action="Обновить"
        onAction={load}
      />
    );
  } else if (shown.length === 0) {
    body = query.trim() ? (
      <Note
        title="Такой программы нет среди открытых"
        text="Проверьте написание. Или откройте программу и обновите список."
      />
    ) : tab === "apps" ? (
      <Note
        title="Приложений с окном нет"
        text="Откройте нужную программу и обновите список. Свёрнутая в трей может быть в «Прочем»."
        action="Показать «Прочее»"
        onAction={() => setTab("other")}
      />
    ) : tab === "games" ? (
      <Note title={gamesNoteTitle} text={gamesNoteText} action="Обновить" onAction={load} />
    ) : (
      <Note
        title="Больше ничего не открыто"
        text="Откройте программу и обновите список."
        action="Обновить"
        onAction={load}
      />
    );
  } else {
    body = (
      <>
        {list === "games" && !query.trim() && !hasGames && <Note title={gamesNoteTitle} text={gamesNoteText} />}
        <div ref={rows} className="prog-list">
          {shown.map((p) => (
            <ProgramRow
              key={p.name}
              p={p}
              list={list}
              inList={mine.some((e) => sameRunning(e, p.name))}
              inOther={theirs.some((e) => sameRunning(e, p.name))}
            />
          ))}
        </div>
        <p className="server-foot">{footnote(list, tab, query)}</p>
      </>
    );
  }

  return (
    <Sheet open={open} onClose={close} title="Открытые программы" actions={actions} pinned={pinned} tall>
      {body}
    </Sheet>
  );
}

registerSheet(ProgramsSheet);
