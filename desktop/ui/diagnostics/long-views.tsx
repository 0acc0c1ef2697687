// The long test on the diagnostics screen: its card and row, the gate that asks to switch the VPN off, the progress
// pane with elapsed and remaining time, and the note that the VPN stays off afterwards.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Spinner } from "../controls/basic";
import { Icon } from "../controls/icons";
import { reducedMotion } from "../controls/motion";
import { isActiveState, useApp } from "../frame/app-state";
import { useFeatures } from "../frame/features";
import { useBusy } from "../frame/flight";
import { formatElapsed } from "../frame/format";
import { isWindowHidden } from "../frame/idle";
import { useStore } from "../frame/store";
import { pressPower } from "../main/connect";
import { closeLongGate, longPercent, remainingText, startLongTest, stopLongTest, turnOffAndTest } from "./long";
import { diagStore, type DiagState } from "./store";
import { ProgressCard } from "./progress";

const nb = "\u00a0";

export function LongGate() {
  const f = useFeatures();
  const cell = useStore(diagStore, (s) => s.cellGate);
  const switching = useBusy("doctor.long");
  if (cell) {
    return (
      <div className="long-gate">
        <b className="send-title">Вы в мобильной сети</b>
        <p className="send-text">
          Проверка передаст до 8 МБ. Лучше на Wi-Fi: подключитесь к нему и запустите проверку снова.
        </p>
        <div className="send-buttons">
          <button type="button" className="btn btn-primary" onClick={() => void startLongTest({ cellularOk: true })}>
            Продолжить
          </button>
          <button type="button" className="btn btn-secondary" onClick={closeLongGate}>
            Отмена
          </button>
        </div>
      </div>
    );
  }
  return (
    <div className="long-gate">
      <b className="send-title">Сначала отключим VPN</b>
      <p className="send-text">
        {f.phone
          ? "Долгая проверка смотрит сеть телефона напрямую: Orvanta VPN отключится на время проверки и сам не включится. Подключитесь, когда закончим."
          : "Долгая проверка смотрит вашу сеть напрямую, поэтому VPN на это время нужно выключить. Сам он потом не включится: подключитесь, когда закончим."}
      </p>
      <div className="send-buttons">
        <button type="button" className="btn btn-primary" disabled={switching} onClick={() => void turnOffAndTest()}>
          {switching ? <Spinner /> : <Icon name="power" />}
          Отключить и проверить
        </button>
        <button type="button" className="btn btn-secondary" onClick={closeLongGate}>
          Не сейчас
        </button>
      </div>
    </div>
  );
}

const gated = (s: DiagState) => s.vpnGate || s.cellGate;

export function LongTestCard() {
  const f = useFeatures();
  const gate = useStore(diagStore, gated);
  const starting = useBusy("doctor.long.start");
  return (
    <div className="card long-card" data-stagger>
      {gate ? (
        <LongGate />
      ) : (
        <>
          <b className="send-title">Долгая проверка сети</b>
          <p className="send-text">
            {`10–15 минут. Поможет, если серверы не подключаются.${f.phone ? " Телефон не заснёт на это время." : ""} Результат можно отправить нам.`}
          </p>
          <button
            type="button"
            className="btn btn-secondary btn-block"
            disabled={starting}
            onClick={() => void startLongTest()}
          >
            {starting ? <Spinner /> : <Icon name="clock" />}
            Запустить долгую проверку
          </button>
        </>
      )}
    </div>
  );
}

export function LongTestRow() {
  const gate = useStore(diagStore, gated);
  const starting = useBusy("doctor.long.start");
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (gate) box.current?.scrollIntoView({ block: "nearest", behavior: reducedMotion() ? "auto" : "smooth" });
  }, [gate]);
  if (gate)
    return (
      <div ref={box} className="card long-card" data-stagger>
        <LongGate />
      </div>
    );
  return (
    <button type="button" className="nav-row card doc-row" data-stagger onClick={() => void startLongTest()}>
      <span className="nav-row-icon">
        <Icon name="clock" />
      </span>
      <span className="nav-row-body">
        <span className="nav-row-title">Долгая проверка сети</span>
        <span className="nav-row-text">10–15 минут. Поможет, если серверы не подключаются</span>
      </span>
      {starting ? <Spinner /> : <Icon name="chevronRight" className="nav-row-chevron" />}
    </button>
  );
}

// Redrawn once a second while the window is visible, so that the times move on between events.
function useSecondTick(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => {
      if (!isWindowHidden()) setNow(Date.now());
    }, 1000);
    return () => clearInterval(t);
  }, []);
  return now;
}

export function LongProgressPane({ s, hero }: { s: DiagState; hero: ReactNode }) {
  const f = useFeatures();
  const now = useSecondTick();
  const loading = s.phase === "loading";
  const percent = longPercent(s, now);
  const info = s.longInfo;
  const since = info ? Math.floor((now - info.at) / 1000) : 0;
  const elapsed = info && typeof info.elapsedSec === "number" ? info.elapsedSec + since : 0;
  const left = info && typeof info.leftSec === "number" ? Math.max(0, info.leftSec - since) : 0;
  const current = typeof info?.current === "string" ? info.current : "";
  const step = loading || s.stopping ? "Собираем то, что успели" : current || "Начинаем проверку";
  return (
    <div className="doc-pane">
      {hero}
      <ProgressCard
        percent={percent}
        step={step}
        aside={
          <span className="doc-count long-times">
            <span>прошло {formatElapsed(elapsed)}</span>
            <span>осталось {remainingText(left)}</span>
          </span>
        }
      >
        <button
          type="button"
          className="btn btn-secondary"
          disabled={s.stopping || loading}
          onClick={() => void stopLongTest()}
        >
          {s.stopping ? <Spinner /> : <Icon name="x" />}
          {s.stopping ? "Останавливаем" : "Остановить"}
        </button>
      </ProgressCard>
      <ul className="doc-passed" aria-label="Ход проверки" data-stagger>
        {s.passed.length > 0 && (
          <li>
            <Icon name="check" />
            {`Быстрые проверки${nb}— готово`}
          </li>
        )}
        <li>
          {loading ? <Icon name="check" /> : <Spinner />}
          {loading || s.stopping ? `Долгие замеры${nb}— собираем итог` : `Долгие замеры${nb}— идут, ${percent}${nb}%`}
        </li>
      </ul>
      <p className="doc-foot" data-stagger>
        {f.phone
          ? "Можно свернуть приложение: телефон не уснёт, пока идёт проверка. Не смахивайте Orvanta VPN из «Недавних» — проверка оборвётся."
          : "Можно свернуть или закрыть окно и заниматься своими делами. Компьютер не уснёт сам, но крышку ноутбука лучше не закрывать."}
      </p>
    </div>
  );
}

export function VpnOffNote() {
  const off = useStore(diagStore, (s) => s.vpnTurnedOff);
  const st = useApp((s) => s.status);
  if (!off || !st || isActiveState(st)) return null;
  return (
    <div className="card long-card" data-stagger>
      <b className="send-title">VPN выключен</b>
      <p className="send-text">Мы отключили его для проверки. Сам он не включится.</p>
      <button type="button" className="btn btn-primary btn-sm" onClick={() => void pressPower()}>
        Подключить
      </button>
    </div>
  );
}
