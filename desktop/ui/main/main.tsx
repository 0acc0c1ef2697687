// The main screen: the status word and line, the power control, the speed line, the error card and the server line.
import { RenewButton } from "../account/renew-button";
import { useEffect, useState } from "react";
import { Segmented, Spinner, Toggle } from "../controls/basic";
import { Icon, type IconName } from "../controls/icons";
import { animate, ease, reducedMotion } from "../controls/motion";
import { Swap } from "../controls/presence";
import { AccountTiles, BlockedAlert } from "../account/tiles";
import { isStopError, record } from "../frame/account";
import { checkLongRunning, stopRunningLongTest } from "../diagnostics/long";
import { ErrCode } from "../frame/names";
import { useApp, type Status } from "../frame/app-state";
import { useFeatures } from "../frame/features";
import { useBusy } from "../frame/flight";
import { formatElapsed, formatSpeed, typeset, withoutTitle } from "../frame/format";
import { isWindowHidden } from "../frame/idle";
import { navigate, openSheet } from "../frame/nav";
import {
  cleanServerName,
  isAutoProfile,
  nameInText,
  profileById,
  profileTitle,
  profileList,
  shownProfile,
  type Profile,
} from "../frame/servers";
import type { ErrorInfo } from "../frame/transport";
import { registerScreen } from "../root/screens";
import { CrashTestHint } from "../root/crash";
import { toggleKillSwitch } from "../frame/settings";
import { disconnectNow, pickAuto, pressPower, setMode } from "./connect";
import { isOwnProxyError, openOwnProxy } from "../ownproxy/store";
import { GameTile, GamesOnlyCard } from "../games/views";
import { portalOf, RouteCards, showsMobileCard, showsPortalCard } from "../route/cards";
import { openPortal } from "../route/route";
import { useSpeed, type Rates } from "./speed";
import { ServerFlag } from "../servers/flag";
import { PowerButton } from "./power";

const nb = "\u00a0";

type Tone = "idle" | "accent" | "ok" | "warn" | "err";

const statusWords: Record<string, { word: string; tone: Tone; dots: boolean }> = {
  disconnected: { word: "Отключено", tone: "idle", dots: false },
  connecting: { word: "Подключаемся", tone: "accent", dots: true },
  connected: { word: "Подключено", tone: "ok", dots: false },
  reconnecting: { word: "Восстанавливаем", tone: "warn", dots: true },
  restarting: { word: "Переподключаемся", tone: "accent", dots: true },
  disconnecting: { word: "Отключаемся", tone: "idle", dots: true },
  error: { word: "Не подключилось", tone: "err", dots: false },
};

const powerLabels: Record<string, { label: string; icon: IconName }> = {
  disconnected: { label: "Подключиться", icon: "bolt" },
  connecting: { label: "Отменить", icon: "x" },
  connected: { label: "Отключить", icon: "power" },
  reconnecting: { label: "Отключить", icon: "power" },
  disconnecting: { label: "Отключаем", icon: "power" },
  error: { label: "Повторить", icon: "refresh" },
};

const errorTitles: Record<string, string> = {
  expired: "Подписка закончилась",
  traffic_limit: "Льготный трафик закончился",
  no_subscription: "Подписки нет",
  no_device_slot: "Нет места для этого компьютера",
  panel_unavailable: "Не удалось обновить список серверов",
  offline: "Нет интернета",
  restricted: "Обычные серверы из этой сети не открываются",
  xray_failed: "Сервер не отвечает",
  tun_failed: "Не получилось включить VPN в Windows",
  not_admin: "Службе не хватает прав",
  svc_unavailable: "Служба Orvanta VPN не отвечает",
  timeout: "Служба долго не отвечает",
};

// An error as the status or a failed call carries it; anything odd reads as no error.
function errorOf(v: unknown): ErrorInfo | null {
  if (typeof v !== "object" || v === null) return null;
  const e = v as Record<string, unknown>;
  if (typeof e.code !== "string") return null;
  return {
    code: e.code,
    message: typeof e.message === "string" ? e.message : "",
    ...(typeof e.title === "string" ? { title: e.title } : {}),
    ...(typeof e.action === "string" ? { action: e.action } : {}),
  };
}

function killSwitchActive(st: Status | null): boolean {
  const ks = st?.killSwitch as { active?: unknown } | undefined;
  return ks?.active === true;
}

function nameOf(id: unknown, profiles: ReturnType<typeof profileList>): string {
  return nameInText(typeof id === "string" ? profileById(id, profiles).name : undefined);
}

// The server line's badge pops when the server changes.
function ShownFlag({ profile }: { profile: Profile }) {
  return (
    <span className="flag-wrap" aria-hidden="true">
      <Swap swapKey={profile.id} layerClass="flag-layer" enter={popFlag} exit={() => null}>
        <ServerFlag profile={profile} className="flag-lg" />
      </Swap>
    </span>
  );
}

function popFlag(el: HTMLElement, first: boolean): void {
  if (first || reducedMotion()) return;
  animate(
    el,
    [
      { transform: "scale(0.6)", opacity: 0 },
      { transform: "none", opacity: 1 },
    ],
    {
      duration: 720,
      easing: ease.spring,
    },
  );
}

export function statusLine(
  st: Status | null,
  shown: Profile,
  profiles: ReturnType<typeof profileList>,
  now: number,
  phone = false,
): string {
  const state = st?.state ?? "disconnected";
  const portal =
    phone || state === "connected" || state === "disconnected" || state === "disconnecting" ? null : portalOf(st);
  if (portal) return portal.state === "open" ? "Войдите на странице сети в браузере" : "Сеть Wi-Fi просит войти";
  const err = errorOf(st?.error);
  const restartFor = state === "reconnecting" ? st?.restartFor : undefined;
  if (state === "connected" && st?.switching) return `Переключаемся на «${nameOf(st.switching.profileId, profiles)}»…`;
  if (state === "connected" && st?.switchFailed)
    return `«${nameOf(st.switchFailed.profileId, profiles)}» не отвечает, остались на «${nameInText(shown.name)}»`;
  if (state === "connected") {
    const since = typeof st?.since === "number" ? st.since : now / 1000;
    return `${cleanServerName(shown.name)} · ${formatElapsed(now / 1000 - since)}`;
  }
  if (state === "connecting")
    return isAutoProfile(shown) ? "Выбираем самый быстрый сервер" : `Соединяемся: ${cleanServerName(shown.name)}`;
  if (state === "reconnecting" && isOwnProxyError(err))
    return killSwitchActive(st)
      ? `Свой прокси не работает${nb}— интернет закрыт, пробуем снова`
      : `Свой прокси не работает${nb}— пробуем снова`;
  if (restartFor === "games") return `Применяем игровой режим${nb}— VPN вернётся через секунду`;
  if (restartFor === "settings") return `Применяем изменения${nb}— VPN вернётся через секунду`;
  if (state === "reconnecting")
    return killSwitchActive(st)
      ? `Связь пропала${nb}— интернет закрыт, пока не вернём`
      : `Связь пропала${nb}— сейчас вернём`;
  if (state === "disconnecting") return "Возвращаем обычный интернет";
  if (state === "error") return "Подробности ниже";
  return "Нажмите, чтобы подключиться";
}

// Ticks once a second while asked to, and rests while the window is hidden.
function useSecondTick(on: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    setNow(Date.now());
    const t = setInterval(() => {
      if (!isWindowHidden()) setNow(Date.now());
    }, 1000);
    return () => clearInterval(t);
  }, [on]);
  return on ? now : Date.now();
}

// The one part of the screen that changes every second while connected.
function StatusLine(props: { st: Status | null; shown: Profile; profiles: ReturnType<typeof profileList> }) {
  const now = useSecondTick(props.st?.state === "connected");
  const f = useFeatures();
  return <p className="status-line">{statusLine(props.st, props.shown, props.profiles, now, f.phone)}</p>;
}

function enterWord(el: HTMLElement, first: boolean): void {
  if (first) return;
  animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: 320, fill: "backwards" });
  if (!reducedMotion())
    animate(el, [{ transform: "translateY(14px) scale(0.96)" }, { transform: "none" }], {
      duration: 720,
      easing: ease.spring,
      fill: "backwards",
    });
}

function exitWord(el: HTMLElement): Animation | null {
  return animate(
    el,
    [
      { opacity: 1, transform: "none" },
      { opacity: 0, transform: reducedMotion() ? "none" : "translateY(-12px) scale(0.98)" },
    ],
    { duration: 240, fill: "forwards" },
  );
}

function SpeedLine({ rates }: { rates: Rates | null }) {
  const down = rates ? formatSpeed(rates.down) : null;
  const up = rates ? formatSpeed(rates.up) : null;
  return (
    <div className="speed-line" role="group" aria-label="Скорость">
      <span className="speed-item" aria-label={`Загрузка ${down ?? "измеряется"}`}>
        <span className="speed-arrow" aria-hidden="true">
          ↓
        </span>
        <span aria-hidden="true">{down ?? "—"}</span>
      </span>
      <span className="speed-item" aria-label={`Отдача ${up ?? "измеряется"}`}>
        <span className="speed-arrow" aria-hidden="true">
          ↑
        </span>
        <span aria-hidden="true">{up ?? "—"}</span>
      </span>
    </div>
  );
}

// The account errors' way out: each is mended on the site.
const renewActions: Record<string, string> = {
  expired: "Продлить",
  traffic_limit: "Продлить",
  no_subscription: "Оформить",
  no_device_slot: "Добавить место",
};

// The card's title and text, and whether it offers the automatic choice instead of a dead server.
export function errorCardText(
  error: ErrorInfo,
  autoOffer: unknown,
  f: { phone: boolean; windows: boolean },
): { title: string; text: string; offer: boolean } {
  const given = error.title?.trim() ?? "";
  const offerName = record(autoOffer)?.profileName;
  if (
    error.code === "xray_failed" &&
    (given === "" || given === "Настройки сервера не подошли" || given === "Ядро VPN неожиданно остановилось") &&
    record(autoOffer)
  ) {
    const name = nameInText(typeof offerName === "string" ? offerName : undefined);
    return {
      title: "Сервер не отвечает",
      text: `Сервер «${name}» не отвечает. Можно перейти на «Авто»${nb}— приложение само выберет рабочий.`,
      offer: true,
    };
  }
  let title = given || (errorTitles[error.code] ?? "Что-то пошло не так");
  if (error.action === "login" && !given) title = "Нужно войти заново";
  if (error.code === "no_device_slot" && f.phone && !given) title = "Нет места для этого устройства";
  if (error.code === "tun_failed" && !f.windows && !given) title = "Не получилось включить VPN";
  if (error.code === ErrCode.longRunning && !given) title = "Идёт проверка сети";
  return { title, text: typeset(withoutTitle(title, error.message.trim())), offer: false };
}

function ErrorCard({ error, state, autoOffer }: { error: ErrorInfo; state: string; autoOffer: unknown }) {
  const f = useFeatures();
  const picking = useBusy("pick");
  const stopping = useBusy("doctor.stop");
  const long = error.code === ErrCode.longRunning;
  const { title, text, offer } = errorCardText(error, autoOffer, f);
  useEffect(() => {
    if (!long) return;
    void checkLongRunning();
    const t = setInterval(() => void checkLongRunning(), 3000);
    return () => clearInterval(t);
  }, [long]);
  const renew = error.action === "login" ? undefined : renewActions[error.code];
  return (
    <div className="card error-card" role="alert" data-tone={long ? "info" : undefined}>
      <div className="card-head">
        <span className="error-icon" aria-hidden="true">
          <Icon name={long ? "info" : "alert"} />
        </span>
        <h2 className="error-title">{typeset(title)}</h2>
      </div>
      {text && <p className="error-text">{text}</p>}
      <div className="error-actions">
        {long ? (
          <button
            type="button"
            className="btn btn-primary btn-sm"
            disabled={stopping}
            onClick={() => void stopRunningLongTest()}
          >
            {stopping && <Spinner />}
            Остановить проверку
          </button>
        ) : (
          <>
            {error.action === "login" && (
              <button type="button" className="btn btn-primary btn-sm" onClick={() => navigate("relogin")}>
                Войти
              </button>
            )}
            {renew && <RenewButton label={renew} />}
            {offer && (
              <button
                type="button"
                className="btn btn-primary btn-sm"
                disabled={picking}
                onClick={() => void pickAuto()}
              >
                {picking ? <Spinner /> : <Icon name="bolt" />}
                Перейти на «Авто»
              </button>
            )}
            {f.ownProxy && isOwnProxyError(error) && (
              <button type="button" className="btn btn-primary btn-sm" onClick={() => openOwnProxy()}>
                <Icon name="pencil" />
                {error.code === "proxy_routes" ? "Выбрать маршруты" : "Настроить прокси"}
              </button>
            )}
            {!f.phone &&
              error.code === "offline" &&
              (state === "connecting" || state === "reconnecting" || state === "error") && <PortalButton />}
          </>
        )}
        {f.doctor && (
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => navigate("doctor")}>
            <Icon name="stethoscope" />
            Диагностика
          </button>
        )}
        {!long && (
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => navigate("support")}>
            <Icon name="question" />
            Поддержка
          </button>
        )}
      </div>
    </div>
  );
}

function PortalButton() {
  const opening = useBusy("portal");
  return (
    <button type="button" className="btn btn-secondary btn-sm" disabled={opening} onClick={() => void openPortal()}>
      {opening ? <Spinner /> : <Icon name="wifi" />}
      Войти в сеть Wi-Fi
    </button>
  );
}

function SettingsCard() {
  const f = useFeatures();
  const settings = useApp((s) => s.settings);
  const statusMode = useApp((s) => s.status?.mode);
  if (!f.proxyMode && !f.killSwitch) return null;
  const mode = (settings?.mode as string | undefined) ?? statusMode ?? "tun";
  return (
    <div className="card main-settings">
      {f.proxyMode && (
        <Segmented
          label="Режим"
          value={mode === "proxy" ? "proxy" : "tun"}
          options={[
            { value: "tun", label: "Orvanta TUN", icon: "globe" },
            { value: "proxy", label: "Режим прокси", icon: "window" },
          ]}
          onChange={(m) => void setMode(m)}
        />
      )}
      {f.killSwitch && (
        <div className="ks-row">
          <span className="ks-row-icon" aria-hidden="true">
            <Icon name="shield" width={18} height={18} />
          </span>
          <span className="ks-row-text">
            <span className="ks-row-title">Kill switch</span>
            <span className="ks-row-sub">
              {mode === "proxy"
                ? `Интернет${nb}— только у программ через прокси`
                : `Нет VPN${nb}— нет интернета, без утечек`}
            </span>
          </span>
          <Toggle
            label="Kill switch"
            on={settings?.killSwitch === true}
            disabled={!settings}
            onChange={toggleKillSwitch}
          />
        </div>
      )}
    </div>
  );
}

export function MainScreen() {
  const f = useFeatures();
  const st = useApp((s) => s.status);
  const settings = useApp((s) => s.settings);
  const rawProfiles = useApp((s) => s.profiles);
  const cmdError = useApp((s) => s.cmdError);
  const powerBusy = useBusy("power");
  const state = st?.state ?? "disconnected";
  const connected = state === "connected";
  const rates = useSpeed(connected, st?.rxBytes, st?.txBytes, st);

  const profiles = profileList(rawProfiles);
  const shown = shownProfile(st, settings?.lastProfileId, profiles);
  const statusError = errorOf(st?.error);
  const shownError = statusError ?? (state !== "connecting" && state !== "connected" ? cmdError : null);
  const restartFor = state === "reconnecting" ? st?.restartFor : undefined;
  const wordKey = restartFor ? "restarting" : statusWords[state] ? state : "disconnected";
  const word = statusWords[wordKey]!;
  const powerRow = state === "error" && isStopError(shownError?.code) ? "disconnected" : state;
  const power = powerLabels[powerRow] ?? powerLabels.disconnected!;
  const powerLook = restartFor ? "connecting" : state;
  const showDisconnect = state === "error" && powerRow === "error";
  // The portal card speaks for the error; a restricted network's own card does unless the mobile route shows.
  const title = profileTitle(shown);
  const hideError =
    showsPortalCard(st, f.phone) ||
    (shownError?.code === "restricted" && st?.restricted === true && !showsMobileCard(st, shown));

  return (
    <>
      <div className="status-head" aria-live="polite">
        <div className="status-word-wrap">
          <Swap swapKey={wordKey} layerClass="status-word-layer" enter={enterWord} exit={exitWord}>
            <h1 className="status-word" data-tone={word.tone}>
              {word.word}
              {word.dots && (
                <span className="dots" aria-hidden="true">
                  <i />
                  <i />
                  <i />
                </span>
              )}
            </h1>
          </Swap>
        </div>
        <StatusLine st={st} shown={shown} profiles={profiles} />
      </div>
      <PowerButton
        state={powerLook}
        label={power.label}
        icon={power.icon}
        busy={powerBusy && state === "disconnected"}
        disabled={!st || state === "disconnecting"}
        onClick={() => void pressPower()}
      />
      <div className="under-power">
        {showDisconnect ? (
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => void disconnectNow()}>
            <Icon name="power" />
            Отключить
          </button>
        ) : connected && f.gamesOnly && st?.gamesAwgBusy === true && st.gamesLive !== true ? (
          <p className="speed-line games-busy">Если отключить VPN, игра может переподключиться.</p>
        ) : connected ? (
          <SpeedLine rates={rates} />
        ) : (
          <div className="speed-line" aria-hidden="true" data-rest />
        )}
      </div>
      <GamesOnlyCard />
      <RouteCards st={st} shown={shown} />
      {shownError && state !== "connected" && !hideError && (
        <ErrorCard error={shownError} state={state} autoOffer={st?.autoOffer} />
      )}
      <BlockedAlert />
      <div className="server-row-line">
        <button
          type="button"
          className="card server-line"
          aria-label="Выбрать сервер"
          onClick={() => openSheet("servers")}
        >
          <ShownFlag profile={shown} />
          <span className="server-text">
            <span className="server-name" title={title.name}>
              {title.name}
            </span>
            <span className="server-sub">{title.sub}</span>
          </span>
          <Icon name="chevronRight" className="server-chevron" />
        </button>
        <GameTile />
      </div>
      <SettingsCard />
      <AccountTiles />
      <CrashTestHint />
    </>
  );
}

registerScreen("main", () => <MainScreen />);
