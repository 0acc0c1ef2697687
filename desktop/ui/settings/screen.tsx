// The settings screen: the ways to diagnostics, support and the web cabinet, the mode, protection and start-up
// switches, the account's lines, logging out, and the versions.
import { RenewButton } from "../account/renew-button";
import type { ReactNode } from "react";
import { ModeOption, Segmented, Spinner, Toggle } from "../controls/basic";
import { Icon, type IconName } from "../controls/icons";
import { accountSummary, record, type AccountSummary } from "../frame/account";
import { useApp, type AppState, type Settings } from "../frame/app-state";
import { localProxyAddresses, useFeatures, type Features } from "../frame/features";
import { getTransport } from "../frame/transport";
import { showToast } from "../frame/toast";
import { useBusy } from "../frame/flight";
import { formatDate, formatDays, formatGb, typeset } from "../frame/format";
import { GamesReason } from "../frame/names";
import { navigate, openExternal } from "../frame/nav";
import { setSetting, toggleKillSwitch } from "../frame/settings";
import { registerScreen, type ScreenProps } from "../root/screens";
import { setMode } from "../main/connect";
import { linkWebLogin, logout, renewSubscription, webCabinetState } from "../account/actions";
import { ProgramListCard, useProgramIcons } from "../programs/list-card";
import { gameModeOn, listOf } from "../programs/lists";
import { mobileAvailable, mobileModeOf, packageLeft, setMobileMode, type MobileMode } from "../route/route";
import {
  currentChannelOff,
  gameRouteOf,
  gameRouteOptions,
  gamesChannelLine,
  gamesOnlyErrors,
  gamesOnlyNote,
  serverNotAnswering,
  setGameMode,
  setGameRoute,
  setGameServer,
  tunOnly,
} from "../games/games";
import { GameServerPicker, useGameServers } from "../games/views";
import { UpdateRows } from "../update/views";

const nb = "\u00a0";
const product = `Orvanta${nb}VPN`;

export function supportRowText(s: Pick<AppState, "account" | "accountIssue">): string {
  if (record(s.account)?.blocked === true) return `Аккаунт заблокирован${nb}— напишите нам в${nb}Telegram`;
  if (s.accountIssue === "relogin") return "Чат заработает после повторного входа, а пока — на сайте";
  if (s.accountIssue === "offline") return "Чат сейчас не отвечает — напишите нам на сайте";
  return "Чат с нами в приложении";
}

export function subscriptionLine(a: AccountSummary): string | null {
  if (a.expiresAt === undefined && a.days === null) return null;
  const days = a.days ?? 0;
  if (days <= 0) return "закончилась";
  const line = a.expiresAt !== undefined ? `до ${formatDate(a.expiresAt)} · ${formatDays(days)}` : formatDays(days);
  return a.trial ? `${line} · пробная` : line;
}

export function devicesLine(a: AccountSummary, issue: AppState["accountIssue"]): string | null {
  if (a.unlimited) return a.devicesUsed !== undefined ? `${a.devicesUsed} · без ограничения` : "без ограничения";
  if (!a.devicesLimit) return null;
  if (a.devicesUsed === undefined) {
    return (
      `до ${a.devicesLimit}` + (issue === "relogin" ? " · занято — после повторного входа" : " · нет связи с сервером")
    );
  }
  return `${a.devicesUsed} из ${a.devicesLimit}`;
}

export function killSwitchText(proxy: boolean): string {
  return proxy
    ? `Нет VPN${nb}— нет интернета. В режиме прокси интернет есть только у программ, которые идут через прокси (браузеры); у остальных (например, игр) его не будет.`
    : "Если VPN отключится сам, интернет закроется, пока не переподключимся.";
}

function NavRow(props: {
  icon: IconName;
  title: string;
  text: string;
  onClick: () => void;
  accent?: boolean;
  ok?: boolean;
  busy?: boolean;
}) {
  return (
    <button
      type="button"
      className="nav-row"
      data-accent={props.accent || undefined}
      data-ok={props.ok || undefined}
      disabled={props.busy}
      onClick={props.onClick}
    >
      <span className="nav-row-icon">{props.busy ? <Spinner /> : <Icon name={props.icon} />}</span>
      <span className="nav-row-body">
        <span className="nav-row-title">{props.title}</span>
        <span className="nav-row-text">{typeset(props.text)}</span>
      </span>
      <Icon name="chevronRight" className="nav-row-chevron" />
    </button>
  );
}

function WebCabinetRow() {
  const state = useApp((s) => s);
  const linking = useBusy("cabinet:email");
  if (record(state.account)?.blocked === true) return null;
  const w = webCabinetState(state);
  if (w === "nopass") {
    return (
      <NavRow
        icon="globe"
        accent
        title="Задайте пароль для входа на сайте"
        text="В личном кабинете в боте. Тогда сможете написать нам и продлить подписку, даже если VPN не работает"
        onClick={() => void openExternal("bot")}
      />
    );
  }
  if (w === "none") {
    return (
      <NavRow
        icon="globe"
        accent
        busy={linking}
        title="Подключите вход на сайте"
        text="Тогда сможете написать нам и продлить подписку, даже если VPN не работает"
        onClick={() => void linkWebLogin()}
      />
    );
  }
  if (w === "linked") {
    return (
      <NavRow
        icon="check"
        ok
        title="Вход на сайте подключён"
        text="Личный кабинет в браузере, по почте и паролю — работает и без VPN"
        onClick={() => void openExternal("site")}
      />
    );
  }
  return (
    <NavRow
      icon="globe"
      title="Личный кабинет на сайте"
      text="Продление и обращения в браузере — работает и без VPN"
      onClick={() => void openExternal("site")}
    />
  );
}

function SwitchRow(props: {
  title: string;
  text: string;
  on: boolean;
  disabled: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <div className="set-row">
      <div className="set-row-body">
        <span className="set-row-title">{props.title}</span>
        <span className="set-row-text">{typeset(props.text)}</span>
      </div>
      <Toggle on={props.on} disabled={props.disabled} label={props.title} onChange={props.onChange} />
    </div>
  );
}

function Section(props: { label: string; children: ReactNode }) {
  return (
    <section className="set-section" aria-label={props.label}>
      <h2 className="set-label">{props.label}</h2>
      {props.children}
    </section>
  );
}

// Where the host sets no system proxy by itself, programs reach the VPN only through the address typed into them.
export function proxyModeText(linux: boolean, proxyAuto: boolean, httpProxy: string | undefined): string {
  if (linux && !proxyAuto)
    return `Через VPN идут программы, в которых вписан прокси ${localProxyAddresses(httpProxy).http} (адреса${nb}— на главном), остальные${nb}— напрямую.`;
  return `Через VPN идут программы, которые слушают системный прокси (браузеры). Остальные${nb}— напрямую.`;
}

// The start-at-login row: Windows starts from its Run key; a Linux desktop by its autostart folder or a user unit.
export function autostartRow(f: Pick<Features, "linux">, s: Pick<AppState, "tray" | "autostartVia">) {
  if (!f.linux)
    return { title: "Запускать вместе с Windows", text: `Окно не откроется${nb}— значок появится у часов`, can: true };
  const title = "Запускать при входе в систему";
  if (s.autostartVia === "none")
    return { title, text: "Этот рабочий стол не запускает программы при входе", can: false };
  const quiet = s.tray
    ? `Окно не откроется${nb}— значок появится в трее`
    : `Окно не откроется${nb}— VPN будет ждать в фоне`;
  return {
    title,
    text: s.autostartVia === "systemd" ? `${quiet}. Запуск через службу пользователя` : quiet,
    can: true,
  };
}

function ModeSection({ mode, proxyText }: { mode: string; proxyText: string }) {
  return (
    <Section label="Режим">
      <div className="card mode-group" role="radiogroup" aria-label="Режим">
        <ModeOption
          on={mode === "tun"}
          icon="globe"
          title="Orvanta TUN"
          text={`Все программы${nb}— браузеры, Telegram, игры. Рекомендуем.`}
          onPick={() => void setMode("tun")}
        />
        <ModeOption
          on={mode === "proxy"}
          icon="window"
          title="Режим прокси"
          text={proxyText}
          onPick={() => void setMode("proxy")}
        />
      </div>
    </Section>
  );
}

const mobileModeTexts: Record<MobileMode, string> = {
  auto: "Сами переключимся, когда мобильная сеть пропускает только российские сайты, и вернёмся на обычный сервер, когда всё откроется.",
  on: "Всегда через «Мобильный интернет». Трафик идёт из пакета ГБ.",
  off: "Только обычные серверы. «Мобильный интернет» можно выбрать вручную в списке серверов.",
};

function MobileSection() {
  const account = useApp((s) => s.account);
  const profiles = useApp((s) => s.profiles);
  const mode = useApp((s) => mobileModeOf(s.settings));
  const left = packageLeft(account);
  return (
    <section className="set-section" aria-label="Мобильный интернет">
      <h2 className="set-label set-label-row">
        <span>Мобильный интернет</span>
        {left !== null && <span className="set-label-aside">осталось {formatGb(left)}</span>}
      </h2>
      {mobileAvailable(account, profiles) ? (
        <div className="card mobile-card">
          <Segmented
            label="Мобильный интернет"
            value={mode}
            options={[
              { value: "auto", label: "Авто" },
              { value: "on", label: "Всегда" },
              { value: "off", label: "Никогда" },
            ]}
            onChange={(m) => void setMobileMode(m)}
          />
          <p className="set-note">{typeset(mobileModeTexts[mode])}</p>
        </div>
      ) : (
        <div className="card">
          <div className="set-row">
            <div className="set-row-body">
              <span className="set-row-title">Пакета пока нет</span>
              <span className="set-row-text">
                Нужен, когда мобильная сеть пропускает только российские сайты: с ним VPN работает и там.
              </span>
            </div>
            <RenewButton label="Подключить" />
          </div>
        </div>
      )}
    </section>
  );
}

export function gamesSubtitle(settings: Settings | null): string {
  if (settings?.mode === "proxy") return tunOnly;
  if (gameModeOn(settings)) return gameRouteOptions.find((o) => o.value === gameRouteOf(settings))?.title ?? "";
  return listOf(settings, "games").length > 0 ? "Выключен" : `Выключен${nb}— добавьте игры ниже`;
}

function GamesSection({ onIcons }: { onIcons: () => void }) {
  const f = useFeatures();
  const settings = useApp((s) => s.settings);
  const st = useApp((s) => s.status);
  const loaded = settings !== null;
  const proxy = settings?.mode === "proxy";
  const route = gameRouteOf(settings);
  const off = route === "vpn" ? currentChannelOff() : null;
  const list = useGameServers(route === "vpn" && f.gameServerPick, off);
  const server = typeof settings?.gameServer === "string" ? settings.gameServer : "";
  const line = f.gamesChannel ? gamesChannelLine(st, settings) : null;
  const stray = line ? serverNotAnswering(server, list, st) : null;
  const gamesOff =
    (st?.gamesOnly as { error?: { code?: unknown } } | undefined)?.error?.code === GamesReason.off &&
    st?.state === "disconnected";
  return (
    <Section label="Игровой режим">
      <div className="card">
        <div className="set-row">
          <span className="set-row-icon" aria-hidden="true">
            <Icon name="gamepad" />
          </span>
          <div className="set-row-body">
            <span className="set-row-title">Игровой режим</span>
            <span className="set-row-text">{typeset(gamesSubtitle(settings))}</span>
          </div>
          <Toggle
            label="Игровой режим"
            on={gameModeOn(settings) && !proxy}
            disabled={!loaded || proxy}
            onChange={(on) => void setGameMode(on)}
          />
        </div>
      </div>
      <div className="card mode-group" role="radiogroup" aria-label="Куда идут игры">
        {gameRouteOptions.map((o) => (
          <ModeOption
            key={o.value}
            on={route === o.value}
            icon={o.icon}
            title={o.title}
            text={typeset(o.text)}
            onPick={() => {
              if (loaded) void setGameRoute(o.value);
            }}
          />
        ))}
      </div>
      {route === "vpn" && !proxy && f.gamesOnly && !off && (
        <p className="set-note">{typeset(gamesOff ? gamesOnlyErrors[GamesReason.off] : gamesOnlyNote)}</p>
      )}
      {route === "vpn" && f.gameServerPick && (
        <>
          <h3 className="set-label set-sublabel">Сервер для игр</h3>
          <GameServerPicker
            value={server}
            list={list}
            off={off}
            onPick={(key) => {
              if (loaded) void setGameServer(key);
            }}
          />
        </>
      )}
      {line && (
        <p className="set-note games-channel-line">
          <span aria-live="polite">{line.lead}</span>
          {line.tail}
          {stray && `. ${stray}`}
        </p>
      )}
      <ProgramListCard
        which="games"
        disabled={!loaded}
        hint={
          proxy
            ? `${tunOnly}.`
            : "Игровой режим действует на программы из этого списка. Добавьте игру из открытых или выберите её файл."
        }
        onIcons={onIcons}
      />
    </Section>
  );
}

function AccountCard({ summary, issue }: { summary: AccountSummary | null; issue: AppState["accountIssue"] }) {
  const renewing = useBusy("renew");
  const sub = summary ? subscriptionLine(summary) : null;
  const dev = summary ? devicesLine(summary, issue) : null;
  return (
    <Section label="Аккаунт">
      <div className="card kv-card">
        {sub && (
          <div className="kv">
            <span className="kv-key">Подписка</span>
            <span className="kv-value">{sub}</span>
          </div>
        )}
        {dev && (
          <div className="kv">
            <span className="kv-key">Устройства</span>
            <span className="kv-value">{dev}</span>
          </div>
        )}
        <div className="kv">
          <span className="kv-key">Продлить, добавить устройства</span>
          <button
            type="button"
            className="btn btn-secondary btn-sm"
            disabled={renewing}
            onClick={() => void renewSubscription()}
          >
            {renewing ? <Spinner /> : null}
            На сайте
            <Icon name="chevronRight" />
          </button>
        </div>
      </div>
    </Section>
  );
}

function bypassHint(mode: string, f: Features): string {
  if (mode === "proxy")
    return "Их трафик пойдёт напрямую, мимо VPN. В режиме прокси это касается программ, которые идут через прокси, например браузеров.";
  return f.games
    ? "Их трафик пойдёт напрямую, мимо VPN: например, банковские программы. Для игр — игровой режим выше."
    : "Их трафик пойдёт напрямую, мимо VPN. В списке — имя файла программы, например firefox или steam.";
}

// The phone's quick-settings button: the system adds it on request where it can, else the user drags it in.
async function addQuickTile(): Promise<void> {
  const manual = `Откройте шторку, нажмите карандаш и перетащите кнопку ${product} к остальным`;
  const outcome = await getTransport().addTile();
  if (outcome === "added") showToast("Кнопка добавлена в быстрые настройки", "ok");
  else if (outcome === "already") showToast("Кнопка уже есть в быстрых настройках", "info");
  else if (outcome === "manual" || outcome === "no") showToast(manual, "info", 8000);
}

function doctorText(f: Features): string {
  return f.doctorLite
    ? "Проверить сеть и наши серверы — и отправить отчёт нам"
    : "Проверить сеть, Windows и наши серверы — и отправить отчёт нам";
}

function SettingsScreen({ confirm }: ScreenProps) {
  const state = useApp((s) => s);
  const f = useFeatures();
  const settings = state.settings;
  const loaded = settings !== null;
  const mode = typeof settings?.mode === "string" && settings.mode !== "" ? settings.mode : "tun";
  const summary = accountSummary(state);
  const programNames = [...listOf(settings, "bypass"), ...listOf(settings, "games")].join("\n");
  const onIcons = useProgramIcons(programNames, !loaded || !(f.bypass || f.games));
  const autostart = autostartRow(f, state);
  return (
    <>
      <div className="card nav-card">
        {f.doctor && (
          <NavRow icon="stethoscope" title="Диагностика" text={doctorText(f)} onClick={() => navigate("doctor")} />
        )}
        <NavRow icon="send" title="Поддержка" text={supportRowText(state)} onClick={() => navigate("support")} />
        <WebCabinetRow />
      </div>
      {f.proxyMode && (
        <ModeSection mode={mode} proxyText={proxyModeText(f.linux, state.proxyAuto, state.status?.httpProxy)} />
      )}
      <MobileSection />
      {f.phone && (
        <Section label="Быстрые настройки">
          <div className="card nav-card">
            <NavRow
              icon="power"
              title="Кнопка VPN в шторке"
              text="Включать и выключать VPN, не открывая приложение"
              onClick={() => void addQuickTile()}
            />
          </div>
        </Section>
      )}
      {f.killSwitch && (
        <Section label="Защита">
          <div className="card">
            <SwitchRow
              title="Kill switch"
              text={killSwitchText(mode === "proxy")}
              on={settings?.killSwitch === true}
              disabled={!loaded}
              onChange={toggleKillSwitch}
            />
          </div>
        </Section>
      )}
      {!f.phone && (
        <Section label="Запуск">
          <div className="card">
            <SwitchRow
              title={autostart.title}
              text={autostart.text}
              on={settings?.autostart === true}
              disabled={!loaded || !autostart.can}
              onChange={(on) => void setSetting("autostart", on)}
            />
            <SwitchRow
              title="Подключаться сразу"
              text={`После включения компьютера${nb}— к последнему серверу`}
              on={settings?.autoConnect === true}
              disabled={!loaded}
              onChange={(on) => void setSetting("autoConnect", on)}
            />
          </div>
        </Section>
      )}
      {f.games && <GamesSection onIcons={onIcons} />}
      {f.bypass && (
        <Section label={f.phone ? "Приложения мимо VPN" : "Программы мимо VPN"}>
          <ProgramListCard which="bypass" disabled={!loaded} hint={bypassHint(mode, f)} onIcons={onIcons} />
        </Section>
      )}
      <AccountCard summary={summary} issue={state.accountIssue} />
      {f.linux && (
        <button
          type="button"
          className="btn btn-secondary btn-block"
          onClick={() =>
            confirm({
              title: `Закрыть ${product}?`,
              text: "VPN отключится. Открыть программу снова можно из меню приложений.",
              ok: "Закрыть",
              onOk: () => getTransport().quit(),
            })
          }
        >
          <Icon name="power" />
          Закрыть программу
        </button>
      )}
      <button
        type="button"
        className="btn btn-danger btn-block"
        onClick={() =>
          confirm({
            title: "Выйти из аккаунта?",
            text: f.phone
              ? "VPN отключится, а это устройство освободит место в подписке. Чтобы войти снова, понадобится Telegram или личный кабинет на сайте."
              : "VPN отключится, а этот компьютер освободит место в подписке. Чтобы войти снова, понадобится личный кабинет на сайте или бот.",
            ok: "Выйти",
            danger: true,
            onOk: () => void logout(),
          })
        }
      >
        <Icon name="logout" />
        Выйти из аккаунта
      </button>
      <Section label={f.phone ? "О приложении" : "О программе"}>
        <div className="card kv-card">
          <div className="kv">
            <span className="kv-key">Версия</span>
            <span className="kv-value">{state.version || "—"}</span>
          </div>
          <div className="kv">
            <span className="kv-key">Служба</span>
            <span className="kv-value">{state.conn.hello?.service || "не отвечает"}</span>
          </div>
          {f.update && <UpdateRows onConfirm={confirm} />}
          <div className="kv">
            <span className="kv-key">Запасной вариант — Telegram</span>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => void openExternal("support")}>
              {state.supportHandle || "Открыть"}
              <Icon name="chevronRight" />
            </button>
          </div>
        </div>
      </Section>
    </>
  );
}

registerScreen("settings", SettingsScreen);
