// A program list of the settings screen: its entries with icons, adding by name, by file or from the running ones.
import { useEffect, useLayoutEffect, useRef, useState, type FormEvent } from "react";
import { deliberate } from "../controls/basic";
import { fadeIn } from "../controls/motion";
import { Icon } from "../controls/icons";
import { useApp } from "../frame/app-state";
import { isWindowHidden, onHiddenChange } from "../frame/idle";
import { singleFlight, useBusy } from "../frame/flight";
import { showToast } from "../frame/toast";
import { getTransport } from "../frame/transport";
import { fetchIcons, forgetIcon, iconOf, persistIcons, refreshIcons } from "./icons";
import { addProgram, listOf, openPrograms, removeProgram, type ListKey } from "./lists";

// The listed programs' icons: asked on first display, on each window focus and on each return from hiding.
export function useProgramIcons(names: string, off: boolean): () => void {
  const [, setTick] = useState(0);
  const redraw = () => setTick((n) => n + 1);
  useEffect(() => {
    if (off || !names) return;
    let wanted = true;
    const ask = () => {
      if (!isWindowHidden()) void refreshIcons(names.split("\n"), () => wanted, redraw);
    };
    ask();
    window.addEventListener("focus", ask);
    const stop = onHiddenChange((hidden) => {
      if (!hidden) ask();
    });
    return () => {
      wanted = false;
      window.removeEventListener("focus", ask);
      stop();
    };
  }, [names, off]);
  return redraw;
}

// A program's icon, fading in when it arrives; the generic one until then or when it fails to load.
export function ProgramIcon({ name }: { name: string }) {
  const icon = iconOf(name);
  const [broken, setBroken] = useState(false);
  const img = useRef<HTMLImageElement>(null);
  useLayoutEffect(() => {
    if (icon && img.current) fadeIn(img.current, { fadeDur: 180 });
  }, [icon]);
  return (
    <span className="prog-icon" aria-hidden="true">
      {icon && !broken ? <img ref={img} src={icon} alt="" onError={() => setBroken(true)} /> : <Icon name="app" />}
    </span>
  );
}

export function ProgramRow(props: { name: string; disabled: boolean; onRemove: () => void }) {
  return (
    <div className="prog-entry">
      <ProgramIcon name={props.name} />
      <span className="prog-title">{props.name}</span>
      <button
        type="button"
        className="icon-btn prog-remove"
        aria-label={`Убрать ${props.name}`}
        disabled={props.disabled}
        onClick={deliberate(props.onRemove)}
      >
        <Icon name="x" />
      </button>
    </div>
  );
}

export function ProgramListCard(props: { which: ListKey; disabled: boolean; hint: string; onIcons: () => void }) {
  const settings = useApp((s) => s.settings);
  const [text, setText] = useState("");
  const entries = listOf(settings, props.which);
  const games = props.which === "games";

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    if (!text.trim()) return;
    if (await addProgram(props.which, text)) setText("");
  };
  // One file dialog at a time: the button waits for the dialog to close.
  const picking = useBusy("pick:exe");
  const pickFile = () =>
    singleFlight("pick:exe", async () => {
      let path: string | null;
      try {
        path = await getTransport().pickExe();
      } catch {
        showToast("Не удалось открыть выбор файла", "err");
        return;
      }
      if (!path) return;
      const name = path.split(/[\\/]/).pop() ?? "";
      forgetIcon(name);
      if (!(await addProgram(props.which, path))) return;
      await fetchIcons([path], () => true, props.onIcons);
      persistIcons([...listOf(settings, "bypass"), ...listOf(settings, "games"), name]);
    });

  return (
    <div className="card prog-card">
      <p className="prog-hint">{props.hint}</p>
      {entries.length > 0 ? (
        <div className="prog-entries">
          {entries.map((name) => (
            <ProgramRow
              key={name.toLowerCase()}
              name={name}
              disabled={props.disabled}
              onRemove={() => void removeProgram(props.which, name)}
            />
          ))}
        </div>
      ) : (
        <p className="prog-empty">{games ? "Игр пока нет" : "Пока пусто"}</p>
      )}
      <form className="prog-add" onSubmit={(e) => void onSubmit(e)}>
        <input
          className="own-input"
          type="text"
          value={text}
          placeholder={games ? "game.exe" : "bank.exe"}
          aria-label={games ? "Имя игры" : "Имя программы"}
          spellCheck={false}
          autoComplete="off"
          disabled={props.disabled}
          onChange={(e) => setText(e.currentTarget.value)}
        />
        <button
          type="submit"
          className="icon-btn"
          aria-label={games ? "Добавить игру" : "Добавить"}
          disabled={props.disabled || !text.trim()}
        >
          <Icon name="plus" />
        </button>
      </form>
      <div className="prog-buttons">
        <button
          type="button"
          className="btn btn-secondary btn-sm"
          disabled={props.disabled}
          onClick={() => openPrograms(props.which)}
        >
          <Icon name="window" />
          Из открытых
        </button>
        <button
          type="button"
          className="btn btn-secondary btn-sm"
          disabled={props.disabled || picking}
          onClick={deliberate(() => void pickFile())}
        >
          <Icon name="folder" />
          Выбрать файл
        </button>
      </div>
    </div>
  );
}
