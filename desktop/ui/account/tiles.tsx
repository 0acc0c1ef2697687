// The main screen's account part: days and devices tiles, the full-devices line, the blocked alert and the web-login
// hint.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { animate, ease, fadeHintOut, reducedMotion, shake } from "../controls/motion";
import { FlowBar, Spinner } from "../controls/basic";
import { Icon } from "../controls/icons";
import {
  accountSummary,
  graceServersText,
  graceSummary,
  graceText,
  record,
  type AccountSummary,
  type GraceSummary,
} from "../frame/account";
import { useApp, type AppState } from "../frame/app-state";
import { useBusy } from "../frame/flight";
import { formatDays, plural, typeset } from "../frame/format";
import { loadAccount, renameDevice } from "../frame/loaders";
import { navigate, openExternal } from "../frame/nav";
import { useFeatures } from "../frame/features";
import { useUpdate } from "../update/store";
import { UpdateResultHint } from "../update/views";
import { hideSiteHint, linkWebLogin, renewSubscription, siteHintDue, webCabinetState } from "./actions";

const nb = "\u00a0";

export interface DaysView {
  value: string;
  tone: "ok" | "warn" | "err";
  fill: number;
}

export function daysView(days: number | null | undefined): DaysView {
  if (days === null || days === undefined) return { value: "—", tone: "ok", fill: 0 };
  const tone = days <= 0 ? "err" : days <= 3 ? "warn" : "ok";
  return { value: days <= 0 ? "Закончилась" : formatDays(days), tone, fill: Math.max(0.03, Math.min(1, days / 30)) };
}

export function devicesFull(a: AccountSummary | null): boolean {
  return !!a && !a.unlimited && a.devicesLimit > 0 && a.devicesUsed !== undefined && a.devicesUsed >= a.devicesLimit;
}

// "Заняты все 5 мест" and "все 21 место" read right; a plan of one device has no "все" to its one place.
export function devicesFullText(limit: number): string {
  const taken =
    limit === 1 ? "Занято единственное место" : `Заняты все ${limit}${nb}${plural(limit, "место", "места", "мест")}`;
  return `${taken}${nb}— новое устройство не подключится`;
}

function DaysTile({ summary }: { summary: AccountSummary | null }) {
  const renewing = useBusy("renew");
  const v = daysView(summary?.days);
  return (
    <div className="card tile">
      <div className="tile-head">
        <Icon name="calendar" />
        <span className="tile-label">Осталось</span>
        <button type="button" className="tile-act" disabled={renewing} onClick={() => void renewSubscription()}>
          {renewing ? <Spinner /> : null}
          Продлить
        </button>
      </div>
      <span className="tile-value" data-tone={v.tone}>
        {v.value}
      </span>
      <FlowBar value={v.fill} tone={v.tone === "ok" ? "cool" : v.tone} />
    </div>
  );
}

// The device's name, renamed in place: Enter or leaving the field saves, Escape puts the name back.
// The phone speaks of this device, the desktop of this computer.
const deviceWords = {
  desktop: {
    lead: "Этот ПК",
    whole: "Этот компьютер",
    rename: "Переименовать этот компьютер",
    field: "Название этого компьютера",
  },
  phone: {
    lead: "Это устройство",
    whole: "Это устройство",
    rename: "Переименовать это устройство",
    field: "Название этого устройства",
  },
};

function DeviceLine({ name, local, canRename }: { name: string; local: string | null; canRename: boolean }) {
  const words = deviceWords[useFeatures().phone ? "phone" : "desktop"];
  const [editing, setEditing] = useState(false);
  const line = useRef<HTMLSpanElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const pencil = useRef<HTMLButtonElement>(null);
  const fromKeyboard = useRef(false);
  const shownName = useRef(name);
  const nameEl = useRef<HTMLSpanElement>(null);

  useEffect(() => {
    if (editing) field.current?.select();
  }, [editing]);
  useEffect(() => {
    if (shownName.current === name) return;
    shownName.current = name;
    if (nameEl.current && !reducedMotion())
      animate(
        nameEl.current,
        [
          { transform: "translateY(3px)", opacity: 0 },
          { transform: "none", opacity: 1 },
        ],
        {
          duration: 420,
          easing: ease.out,
        },
      );
  }, [name]);

  const leave = (save: boolean) => {
    const text = field.current?.value ?? "";
    setEditing(false);
    if (fromKeyboard.current) requestAnimationFrame(() => pencil.current?.focus());
    if (!save) return;
    void renameDevice(text).then((ok) => {
      if (!ok && line.current) shake(line.current);
    });
  };

  if (editing)
    return (
      <span className="tile-device" ref={line}>
        <input
          ref={field}
          className="tile-device-input"
          defaultValue={name}
          maxLength={50}
          placeholder={local ?? "Название"}
          aria-label={words.field}
          spellCheck={false}
          autoComplete="off"
          autoFocus
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              leave(true);
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              leave(false);
            }
          }}
          onBlur={() => {
            if (document.hasFocus()) leave(true);
          }}
        />
      </span>
    );
  return (
    <span className="tile-device" ref={line} title={`${words.whole}: ${name}`}>
      <span className="tile-device-name" ref={nameEl}>
        {words.lead}: {name}
      </span>
      {canRename && (
        <button
          type="button"
          ref={pencil}
          className="tile-device-edit"
          aria-label={words.rename}
          title="Переименовать"
          onClick={(e) => {
            fromKeyboard.current = e.detail === 0;
            setEditing(true);
          }}
        >
          <Icon name="pencil" width={13} height={13} />
        </button>
      )}
    </span>
  );
}

function DevicesTile({ summary, s }: { summary: AccountSummary | null; s: AppState }) {
  const loading = useBusy("account");
  const unknown = !summary || (summary.devicesUsed === undefined && !summary.unlimited);
  const relogin = unknown && s.accountIssue === "relogin" && !s.freshLogin;
  const ask = unknown && !relogin && (summary?.fromBot === true || s.accountIssue === "offline");
  // An account read without device counts is no lost connection: the server answered, only not with the figures.
  const noFigures = ask && summary?.fromBot === true && s.accountIssue !== "offline";
  const name = s.cabinetDeviceName ?? s.deviceName;
  let value = "—";
  let limit = "";
  if (summary?.devicesUsed !== undefined) {
    value = String(summary.devicesUsed);
    if (summary.devicesLimit > 0 && !summary.unlimited) limit = ` из ${summary.devicesLimit}`;
  } else if (summary && summary.devicesLimit > 0) value = `до${nb}${summary.devicesLimit}`;
  let under: ReactNode;
  if (summary?.unlimited) under = <span className="tile-sub">без ограничения</span>;
  else if (relogin) under = <span className="tile-sub">Пока недоступно</span>;
  else if (noFigures) under = <span className="tile-sub">Сервер не сообщил число</span>;
  else if (ask) under = <span className="tile-sub">Нет связи с сервером</span>;
  else if (unknown) under = <span className="tile-sub">Уточняем…</span>;
  else under = <FlowBar value={summary!.devicesLimit > 0 ? summary!.devicesUsed! / summary!.devicesLimit : 0} />;
  return (
    <div className="card tile">
      <div className="tile-head">
        <Icon name="devices" />
        <span className="tile-label">Устройства</span>
        {relogin && (
          <button type="button" className="tile-act" aria-label="Войти заново" onClick={() => navigate("relogin")}>
            Войти
          </button>
        )}
        {ask && (
          <button
            type="button"
            className="tile-act tile-icon-act"
            aria-label="Спросить ещё раз"
            title="Спросить ещё раз"
            disabled={loading}
            onClick={() => void loadAccount()}
          >
            <Icon name="refresh" className={loading ? "icon-spin" : undefined} />
          </button>
        )}
      </div>
      {relogin ? (
        <span className="tile-body">Появятся после повторного входа</span>
      ) : (
        <span className="tile-value">
          {value}
          {limit && <small>{limit}</small>}
        </span>
      )}
      {under}
      {name && (
        <DeviceLine
          name={name}
          local={s.deviceName}
          canRename={s.accountIssue !== "relogin" && record(s.account)?.blocked !== true}
        />
      )}
    </div>
  );
}

export function graceShortText(text: string): string {
  if (!text.startsWith(graceServersText)) return text;
  const rest = text.slice(graceServersText.length).replace(/^,\s*/, "");
  return rest ? rest[0]!.toUpperCase() + rest.slice(1) : graceServersText;
}

function GraceHint({ grace }: { grace: GraceSummary }) {
  const renewing = useBusy("renew");
  const text = graceText(grace);
  return (
    <div className="card hint" data-kind="grace" title={`Подписка закончилась. ${text}`}>
      <p className="hint-text">
        <b>Подписка закончилась</b>
        <span className="hint-long"> {typeset(text)}</span>
        <span className="hint-short"> {typeset(graceShortText(text))}</span>
      </p>
      <div className="hint-actions">
        <button
          type="button"
          className="btn btn-primary btn-sm"
          disabled={renewing}
          onClick={() => void renewSubscription()}
        >
          {renewing ? <Spinner /> : null}
          Продлить
        </button>
      </div>
    </div>
  );
}

function SiteLoginHint({ state }: { state: AppState }) {
  const linking = useBusy("cabinet:email");
  const nopass = webCabinetState(state) === "nopass";
  const bold = nopass ? "Задайте пароль для входа на сайте" : "Подключите вход на сайте";
  const long = " — тогда сможете написать нам и продлить подписку, даже если VPN не работает";
  const ref = useRef<HTMLDivElement>(null);
  return (
    <div ref={ref} className="card hint" title={nopass ? undefined : bold + long}>
      <p className="hint-text">
        <b className="hint-long">{bold}</b>
        <b className="hint-short">{nopass ? "Задайте пароль для сайта" : "Подключите вход на сайте"}</b>
        <span className="hint-long">{typeset(long)}</span>
        <span className="hint-short"> Поддержка и{nb}продление без VPN</span>
      </p>
      <div className="hint-actions">
        {nopass ? (
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => void openExternal("bot")}>
            Открыть бота
          </button>
        ) : (
          <button
            type="button"
            className="btn btn-secondary btn-sm"
            disabled={linking}
            onClick={() => void linkWebLogin()}
          >
            {linking ? <Spinner /> : null}
            Подключить
          </button>
        )}
        <button
          type="button"
          className="link-quiet hint-hide"
          title="Напомним через 7 дней"
          onClick={() => fadeHintOut(ref.current, () => hideSiteHint(Date.now()))}
        >
          <Icon name="x" />
          Скрыть на 7 дней
        </button>
      </div>
    </div>
  );
}

// With the main screen's cards, above the server line.
export function BlockedAlert() {
  const blocked = useApp((x) => record(x.account)?.blocked === true);
  if (!blocked) return null;
  return (
    <div className="card alert-card" role="alert">
      <Icon name="alert" />
      <div className="alert-body">
        <b>Аккаунт заблокирован</b>
        <span>
          Напишите нам в{nb}поддержку в{nb}Telegram{nb}— разберёмся.
        </span>
      </div>
      <button type="button" className="btn btn-secondary btn-sm" onClick={() => void openExternal("support")}>
        <Icon name="send" />
        Написать в Telegram
      </button>
    </div>
  );
}

// Below the settings card: the tiles, the full-devices line and at most one hint.
export function AccountTiles() {
  const s = useApp((x) => x);
  const summary = accountSummary(s);
  const showTiles = summary !== null || s.accountIssue !== null;
  const grace = s.status?.loggedIn ? graceSummary(s.status.expiry, s.account) : null;
  const f = useFeatures();
  const updateResult = useUpdate((u) => u.status?.result);
  return (
    <>
      {showTiles && (
        <div className="tiles">
          <DaysTile summary={summary} />
          <DevicesTile summary={summary} s={s} />
        </div>
      )}
      {devicesFull(summary) && <p className="devices-full">{devicesFullText(summary!.devicesLimit)}</p>}
      {grace ? (
        <GraceHint grace={grace} />
      ) : f.update && updateResult ? (
        <UpdateResultHint result={updateResult} />
      ) : (
        siteHintDue(s, Date.now()) && <SiteLoginHint state={s} />
      )}
    </>
  );
}
