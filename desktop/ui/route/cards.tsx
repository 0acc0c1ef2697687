// The main screen's cards for the mobile route, a network that lets through only Russian sites, and a captive portal.
import { RenewButton } from "../account/renew-button";
import { useEffect, useState, type ReactNode } from "react";
import { Spinner } from "../controls/basic";
import { Icon } from "../controls/icons";
import { isStopError } from "../frame/account";
import { isActiveState, useApp, type Status } from "../frame/app-state";
import { useFeatures } from "../frame/features";
import { useBusy } from "../frame/flight";
import { formatCountdown, formatGb, typeset } from "../frame/format";
import { isWindowHidden, onHiddenChange } from "../frame/idle";
import { isMobileProfile, type Profile } from "../frame/servers";
import {
  closePortal,
  mobileAvailable,
  mobileModeOf,
  openPortal,
  packageLeft,
  reopenPortalPage,
  setMobileMode,
} from "./route";

export function portalOf(st: Status | null): { state: "open" | "detected"; until?: number } | null {
  const p = st?.portal as { state?: unknown; until?: unknown } | undefined;
  if (typeof p !== "object" || p === null) return null;
  if (p.state === "open") return { state: "open", ...(typeof p.until === "number" ? { until: p.until } : {}) };
  return p.state === "detected" ? { state: "detected" } : null;
}

export function showsMobileCard(st: Status | null, shown: Profile): boolean {
  const state = st?.state ?? "disconnected";
  const code = (st?.error as { code?: unknown } | undefined)?.code;
  if (state === "error") return st?.route === "mobile" && !isStopError(typeof code === "string" ? code : undefined);
  if (!isActiveState(st)) return false;
  return st?.route === "mobile" || (!st?.route && isMobileProfile(shown));
}

export function showsPortalCard(st: Status | null, phone: boolean): boolean {
  const state = st?.state;
  return !phone && portalOf(st) !== null && (state === "connecting" || state === "reconnecting" || state === "error");
}

export function showsRestrictedCard(st: Status | null, shown: Profile, phone: boolean): boolean {
  if (showsMobileCard(st, shown) || st?.restricted !== true || showsPortalCard(st, phone)) return false;
  return st.profileId !== "own" && !(isActiveState(st) && shown.id === "own");
}

function RouteCard(props: { tone: string; icon: "signal" | "wifi"; role: "status" | "alert"; children: ReactNode }) {
  return (
    <div className="card route-card" data-tone={props.tone} role={props.role}>
      <span className="route-icon" aria-hidden="true">
        <Icon name={props.icon} />
      </span>
      <span className="route-body">{props.children}</span>
    </div>
  );
}

export function MobileRouteCard({ st }: { st: Status | null }) {
  const account = useApp((s) => s.account);
  const left = packageLeft(account);
  return (
    <RouteCard tone="mobile" icon="signal" role="status">
      <span className="route-head">
        <b>Через Мобильный интернет</b>
        {left !== null && (
          <span className="route-aside" title="Осталось в пакете">
            {formatGb(left)}
          </span>
        )}
      </span>
      <span className="route-text">
        {typeset(
          st?.mobileReason === "auto"
            ? "Сеть пропускает только российские сайты — переключились сами."
            : "Вы выбрали его сами. Трафик — из пакета ГБ.",
        )}
      </span>
    </RouteCard>
  );
}

export function RestrictedCard() {
  const account = useApp((s) => s.account);
  const profiles = useApp((s) => s.profiles);
  const mode = useApp((s) => mobileModeOf(s.settings));
  const turnOn = mobileAvailable(account, profiles) && mode === "off";
  return (
    <RouteCard tone="warn" icon="signal" role="alert">
      <b>Похоже, мобильная сеть пропускает только российские сайты</b>
      <span className="route-text">
        {typeset(
          turnOn
            ? "Наши обычные серверы из неё не открываются. Включите «Мобильный интернет» — он работает и в такой сети."
            : "Наши обычные серверы из неё не открываются. «Мобильный интернет» работает и в такой сети — подключите его.",
        )}
      </span>
      {turnOn ? (
        <button type="button" className="btn btn-primary btn-sm" onClick={() => void setMobileMode("auto")}>
          Включить «Мобильный интернет»
        </button>
      ) : (
        <RenewButton label="Подключить Мобильный интернет" />
      )}
    </RouteCard>
  );
}

// Seconds left until a moment, redrawn each second while the window shows; a hidden window catches up on return.
// The time is read at each render, which the timer asks for every second while the window shows: a time kept from
// an earlier render would make the first second after "open" as long as the card had stood at "detected".
function useSecondsLeft(until: number | undefined): number {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (until === undefined) return;
    const t = setInterval(() => {
      if (!isWindowHidden()) setTick((n) => n + 1);
    }, 1000);
    const stop = onHiddenChange((hidden) => {
      if (!hidden) setTick((n) => n + 1);
    });
    return () => {
      clearInterval(t);
      stop();
    };
  }, [until]);
  return until === undefined ? 0 : until - Date.now() / 1000;
}

export function PortalCard({ st }: { st: Status | null }) {
  const portal = portalOf(st);
  const opening = useBusy("portal");
  const closing = useBusy("portal:close");
  const left = useSecondsLeft(portal?.state === "open" ? portal.until : undefined);
  if (!portal) return null;
  if (portal.state === "detected")
    return (
      <RouteCard tone="portal" icon="wifi" role="status">
        <b>Сеть Wi-Fi просит войти</b>
        <span className="route-text">
          {typeset(
            "Кафе, гостиница или метро пускают в интернет только после входа. Откроем страницу входа, а сайты на 5 минут — без VPN.",
          )}
        </span>
        <button type="button" className="btn btn-primary btn-sm" disabled={opening} onClick={() => void openPortal()}>
          {opening ? <Spinner /> : <Icon name="wifi" />}
          Войти в сеть Wi-Fi
        </button>
      </RouteCard>
    );
  const time = formatCountdown(left);
  return (
    <RouteCard tone="portal" icon="wifi" role="status">
      <span className="route-head">
        <b>Войдите в сеть на её странице</b>
        {portal.until !== undefined && (
          <span className="route-aside route-count" aria-label={`Осталось ${time}`}>
            {time}
          </span>
        )}
      </span>
      <span className="route-text">
        {typeset("Пока идёт отсчёт, сайты открываются без VPN. Как только сеть пустит в интернет, подключимся сами.")}
      </span>
      <span className="route-actions">
        <button type="button" className="btn btn-primary btn-sm" disabled={closing} onClick={() => void closePortal()}>
          {closing ? <Spinner /> : <Icon name="check" />}
          Готово
        </button>
        <button type="button" className="btn btn-secondary btn-sm" onClick={() => void reopenPortalPage()}>
          Открыть ещё раз
        </button>
      </span>
    </RouteCard>
  );
}

// The three cards in their order; each decides itself whether it applies.
export function RouteCards({ st, shown }: { st: Status | null; shown: Profile }) {
  const f = useFeatures();
  return (
    <>
      {showsMobileCard(st, shown) && <MobileRouteCard st={st} />}
      {showsRestrictedCard(st, shown, f.phone) && <RestrictedCard />}
      {showsPortalCard(st, f.phone) && <PortalCard st={st} />}
    </>
  );
}
