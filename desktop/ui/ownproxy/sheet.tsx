// The own-proxy sheet (form, check, save, delete) and the own-proxy section of the servers sheet.
import { useEffect, useRef, useState, type FormEvent, type InputHTMLAttributes } from "react";
import { deliberate, Segmented, Spinner } from "../controls/basic";
import { Icon } from "../controls/icons";
import { Sheet } from "../controls/overlays";
import { useApp } from "../frame/app-state";
import { useBusy } from "../frame/flight";
import { useFeatures, type Features } from "../frame/features";
import { regionName, withoutTitle } from "../frame/format";
import { ProxyWord } from "../frame/names";
import { ownProfile, profileLabel, profileList, type Profile } from "../frame/servers";
import { ServerFlag } from "../servers/flag";
import { registerSheet } from "../root/screens";
import { pickServer } from "../main/connect";
import {
  applyPastedLine,
  buildProxyConfig,
  draftFromInfo,
  hostError,
  isLocalProxy,
  isTestable,
  keepsStoredPassword,
  startsWithScheme,
  type ProxyDraft,
  type ProxyInfo,
  type ProxyRoutes,
  type ProxyType,
} from "./line";
import {
  clearOwnProxyTest,
  closeOwnProxy,
  deleteOwnProxy,
  openOwnProxy,
  ownProxySubtitle,
  routeServers,
  saveOwnProxy,
  testOwnProxy,
  useOwnProxy,
  type ProxyTestResult,
} from "./store";

const hostPlaceholder = "proxy.example.com или 203.0.113.5";
const pasteHint = "Можно вставить строку целиком: socks5://логин:пароль@адрес:порт или адрес:порт:логин:пароль.";

// One labelled input of the form; the address row pairs a wide field with the narrow port.
function Field({ label, port, ...input }: { label: string; port?: boolean } & InputHTMLAttributes<HTMLInputElement>) {
  return (
    <label className={port ? "own-field own-port" : "own-field"}>
      <span className="own-field-label">{label}</span>
      <input className="own-input" {...input} />
    </label>
  );
}

function OwnMark() {
  return <ServerFlag profile={ownProfile} />;
}

function notes(draft: ProxyDraft, f: Features): string[] {
  const out: string[] = [];
  if (isLocalProxy(draft)) {
    if (!f.bypass)
      out.push(
        "Прокси на этом компьютере: в режиме Orvanta TUN его соединения пойдут по кругу через VPN и ничего не откроется. Выберите «Режим прокси».",
      );
    else
      out.push(
        `Прокси на этом компьютере: в режиме Orvanta TUN добавьте саму программу-прокси (например, ${f.windows ? "ssh.exe или tor.exe" : "ssh или tor"}) в «Программы мимо VPN» в настройках — иначе её соединения пойдут по кругу через VPN и ничего не откроется.`,
      );
  }
  const games = f.games
    ? " Игры можно пустить напрямую, мимо прокси: игровой режим в настройках, вариант «Игры мимо VPN»."
    : "";
  out.push(
    (draft.type === ProxyWord.http
      ? "HTTP-прокси не передаёт игры и звонки (UDP) — они через него работать не будут."
      : "Игры и звонки (UDP) через SOCKS5 работают, только если их пропускает сам прокси.") + games,
  );
  const paid = "Если прокси платный за гигабайты: через него пойдёт весь трафик компьютера.";
  out.push(f.bypass ? `${paid} Что не нужно — добавьте в «Программы мимо VPN» в настройках.` : paid);
  out.push(
    draft.routes === ProxyWord.server
      ? "Соединение с самим прокси не шифруется — так работают SOCKS5 и HTTP. Подключение идёт напрямую к прокси, а YouTube и российские сайты — как у выбранного сервера."
      : "Соединение с самим прокси не шифруется — так работают SOCKS5 и HTTP. Подключение идёт напрямую к прокси, без наших серверов.",
  );
  return out;
}

function OwnProxyTestResult({ result }: { result: ProxyTestResult }) {
  if (result.ok) {
    const country = regionName(result.country);
    return (
      <div className="card own-result" data-ok role="status">
        <div className="own-result-head">
          <Icon name="check" />
          <b>Прокси работает</b>
        </div>
        <dl className="own-rows">
          <div>
            <dt>Задержка</dt>
            <dd>{`${Math.round(result.ms ?? 0)} мс`}</dd>
          </div>
          {result.ip && (
            <div>
              <dt>Адрес для сайтов</dt>
              <dd>{result.ip}</dd>
            </div>
          )}
          {country && (
            <div>
              <dt>Страна</dt>
              <dd>{country}</dd>
            </div>
          )}
        </dl>
      </div>
    );
  }
  const title = result.title?.trim() || "Прокси не работает";
  const text = result.message ? withoutTitle(title, result.message) : "";
  return (
    <div className="card alert-card own-alert" role="alert">
      <Icon name="alert" />
      <div className="alert-body">
        <b>{title}</b>
        {text && <span>{text}</span>}
      </div>
    </div>
  );
}

function routesText(info: ProxyInfo | null, loadFailed: boolean, profilesLoaded: boolean, servers: Profile[]) {
  if (servers.length > 0) return "YouTube и российские сайты — как у этого сервера, остальное — через прокси.";
  if (!info && loadFailed)
    return "Не получилось узнать у службы, какие серверы подходят. Закройте настройки прокси и откройте снова.";
  if (!info || !profilesLoaded) return "Список серверов ещё не загрузился.";
  return "Подходящих серверов нет: маршруты можно взять только у обычного сервера — не у «Авто», не у «Путешествий» и не у «Мобильного интернета».";
}

function RouteOption(props: { on: boolean; title: string; text: string; disabled?: boolean; onPick: () => void }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={props.on}
      className="mode-opt"
      disabled={props.disabled}
      onClick={props.onPick}
    >
      <span className="mode-opt-mark" aria-hidden="true" />
      <span className="mode-opt-body">
        <span className="mode-opt-title">{props.title}</span>
        <span className="mode-opt-text">{props.text}</span>
      </span>
    </button>
  );
}

function DeleteButton() {
  const [armed, setArmed] = useState(false);
  const deleting = useBusy("own:delete");
  return (
    <button
      type="button"
      className={armed ? "btn btn-danger-solid btn-block" : "btn btn-danger btn-block"}
      disabled={deleting}
      onBlur={() => setArmed(false)}
      onMouseLeave={() => setArmed(false)}
      onClick={deliberate(() => {
        if (!armed) setArmed(true);
        else void deleteOwnProxy();
      })}
    >
      {deleting ? <Spinner /> : <Icon name="trash" />}
      {deleting ? "Удаляем" : armed ? "Точно удалить?" : "Удалить свой прокси"}
    </button>
  );
}

function OwnProxyForm({ info, open }: { info: ProxyInfo | null; open: boolean }) {
  const f = useFeatures();
  const loadFailed = useOwnProxy((s) => s.loadFailed);
  const test = useOwnProxy((s) => s.test);
  const error = useOwnProxy((s) => s.error);
  const raw = useApp((s) => s.profiles);
  const st = useApp((s) => s.status);
  const testing = useBusy("own:test");
  const saving = useBusy("own:save");
  const [draft, setDraft] = useState(() => draftFromInfo(info));
  // Each opening and each new answer of the service start from what is stored; a closing sheet keeps its fields.
  useEffect(() => {
    if (open) setDraft(draftFromInfo(info));
  }, [info, open]);

  // A result appears below the notes: bring it into view, since the buttons that asked for it sit just under it.
  const outcome = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (test || error) outcome.current?.scrollIntoView({ block: "nearest", behavior: "smooth" });
  }, [test, error]);

  const profilesLoaded = raw !== null && raw !== undefined;
  const servers = routeServers(info, profileList(raw).profiles);
  const edit = (patch: Partial<ProxyDraft>) => {
    clearOwnProxyTest();
    setDraft((d) => ({ ...d, ...patch }));
  };
  const badHost = hostError(draft.host);
  const testable = isTestable(draft);
  const savable =
    testable && !saving && !(draft.routes === ProxyWord.server && !servers.some((p) => p.id === draft.routesProfileId));
  const keeps = keepsStoredPassword(draft, info);
  const passwordHint = keeps
    ? "Не менять"
    : info?.hasPassword && draft.user.trim()
      ? "Впишите пароль"
      : "Необязательно";
  const lostServer =
    draft.routes === ProxyWord.server &&
    servers.length > 0 &&
    !!info?.routesProfileId &&
    !servers.some((p) => p.id === info.routesProfileId);
  const viaProxy = st?.profileId === "own" && st.state !== "disconnected" && st.state !== "disconnecting";

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    if (savable) void saveOwnProxy(draft);
  };
  const onHost = (text: string) => {
    if (text.length >= draft.host.length + 2 || startsWithScheme(text)) edit(applyPastedLine(draft, text));
    else edit({ host: text });
  };
  const onHostLeave = () => {
    const patch = applyPastedLine(draft, draft.host);
    const changes = Object.entries(patch).some(([k, v]) => draft[k as keyof ProxyDraft] !== v);
    if (changes) edit(patch);
  };
  const pickRoutes = (routes: ProxyRoutes) => {
    if (routes === ProxyWord.none) edit({ routes });
    else edit({ routes, routesProfileId: draft.routesProfileId || servers[0]?.id || "" });
  };

  return (
    <form className="own-form" onSubmit={onSubmit} noValidate>
      <div className="card own-card" data-stagger>
        <Segmented<ProxyType>
          label="Тип прокси"
          value={draft.type}
          options={[
            { value: ProxyWord.socks5, label: "SOCKS5" },
            { value: ProxyWord.http, label: "HTTP" },
          ]}
          onChange={(type) => edit({ type })}
        />
        <div className="own-address">
          <Field
            label="Адрес"
            type="text"
            value={draft.host}
            placeholder={hostPlaceholder}
            aria-label="Адрес прокси"
            aria-invalid={badHost !== null}
            spellCheck={false}
            autoComplete="off"
            maxLength={600}
            data-autofocus
            onChange={(e) => onHost(e.currentTarget.value)}
            onBlur={onHostLeave}
          />
          <Field
            label="Порт"
            port
            type="text"
            value={draft.port}
            placeholder="1080"
            aria-label="Порт прокси"
            inputMode="numeric"
            autoComplete="off"
            onChange={(e) => edit({ port: e.currentTarget.value.replace(/\D/g, "").slice(0, 5) })}
          />
        </div>
        {badHost ? (
          <p className="own-host-error" role="alert">
            {badHost}
          </p>
        ) : (
          <p className="own-hint">{pasteHint}</p>
        )}
        <div className="own-address">
          <Field
            label="Логин"
            type="text"
            value={draft.user}
            placeholder="Необязательно"
            maxLength={255}
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => edit({ user: e.currentTarget.value })}
          />
          <Field
            label="Пароль"
            type="password"
            value={draft.password}
            placeholder={passwordHint}
            maxLength={255}
            autoComplete="new-password"
            onChange={(e) => edit({ password: e.currentTarget.value })}
          />
        </div>
      </div>

      <div className="set-section" data-stagger>
        <div className="set-label" id="own-routes">
          Маршруты
        </div>
        <div className="card mode-group" role="radiogroup" aria-labelledby="own-routes">
          <RouteOption
            on={draft.routes === ProxyWord.none}
            title="Не использовать"
            text={
              f.bypass
                ? "Весь трафик через прокси, кроме локальной сети и «Программ мимо VPN»."
                : "Весь трафик через прокси, кроме локальной сети."
            }
            onPick={() => pickRoutes(ProxyWord.none)}
          />
          <RouteOption
            on={draft.routes === ProxyWord.server}
            title="Как у сервера"
            text={routesText(info, loadFailed, profilesLoaded, servers)}
            disabled={servers.length === 0}
            onPick={() => pickRoutes(ProxyWord.server)}
          />
        </div>
        {draft.routes === ProxyWord.server && servers.length > 0 && (
          <div className="own-servers" role="radiogroup" aria-label="Сервер для маршрутов">
            {servers.map((p) => (
              <button
                key={p.id}
                type="button"
                role="radio"
                aria-checked={p.id === draft.routesProfileId}
                className="server-row"
                onClick={() => edit({ routesProfileId: p.id })}
              >
                <ServerFlag profile={p} />
                <span className="server-row-name">{profileLabel(p)}</span>
                <span className="server-row-check" aria-hidden="true">
                  {p.id === draft.routesProfileId && <Icon name="check" />}
                </span>
              </button>
            ))}
          </div>
        )}
        {lostServer && (
          <p className="own-note own-warn">
            Сервера, чьи маршруты были выбраны, больше нет в списке — выберите другой.
          </p>
        )}
      </div>

      <ul className="own-notes" data-stagger>
        {notes(draft, f).map((n) => (
          <li key={n}>{n}</li>
        ))}
      </ul>

      <div ref={outcome} className="own-outcome">
        {test && <OwnProxyTestResult result={test} />}
        {error && (
          <div className="card alert-card own-alert" role="alert">
            <Icon name="alert" />
            <div className="alert-body">
              <b>Не получилось</b>
              <span>{error}</span>
            </div>
          </div>
        )}
      </div>

      <div className="own-actions" data-stagger>
        <button
          type="button"
          className="btn btn-secondary btn-block"
          disabled={testing || !testable}
          onClick={() => void testOwnProxy(draft)}
        >
          {testing ? <Spinner /> : <Icon name="pulse" />}
          {testing ? "Проверяем" : "Проверить"}
        </button>
        <button type="submit" className="btn btn-primary btn-block" disabled={!savable}>
          {saving ? <Spinner /> : <Icon name="save" />}
          Сохранить
        </button>
      </div>
      {info?.configured && (
        <div className="own-delete">
          <DeleteButton />
          {viaProxy && <p className="own-note">VPN сейчас идёт через этот прокси — после удаления он отключится.</p>}
        </div>
      )}
    </form>
  );
}

export function OwnProxySheet() {
  const f = useFeatures();
  const open = useApp((s) => s.sheet === "ownProxy");
  const info = useOwnProxy((s) => s.info);
  if (!f.ownProxy) return null;
  return (
    <Sheet open={open} onClose={closeOwnProxy} title="Свой прокси" tall>
      <OwnProxyForm info={info} open={open} />
    </Sheet>
  );
}

// The own proxy's place in the servers sheet: its row when one is stored, else an offer to add one.
export function OwnProxySection({ currentId }: { currentId: string }) {
  const raw = useApp((s) => s.profiles);
  const stored = (raw as { ownProxy?: unknown } | null)?.ownProxy;
  const profiles = profileList(raw).profiles;
  if (typeof stored !== "object" || stored === null) {
    return (
      <>
        <div className="server-section" data-stagger>
          Свой прокси
        </div>
        <div className="card own-offer" data-stagger>
          <OwnMark />
          <div className="own-offer-body">
            <b>Свой прокси</b>
            <span>Свой SOCKS5 или HTTP-прокси, как в v2rayN: подключение напрямую к нему.</span>
          </div>
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => openOwnProxy("servers")}>
            <Icon name="plus" />
            Добавить
          </button>
        </div>
      </>
    );
  }
  const info = { configured: true, ...(stored as object) } as ProxyInfo;
  return (
    <>
      <div className="server-section" data-stagger>
        Свой прокси
      </div>
      <div className="own-row">
        <button
          type="button"
          role="radio"
          aria-checked={currentId === "own"}
          className="server-row"
          data-profile-id="own"
          onClick={() => void pickServer("own")}
        >
          <OwnMark />
          <span className="own-row-text">
            <span className="server-row-name">Свой прокси</span>
            <span className="own-row-sub">{ownProxySubtitle(info, profiles)}</span>
          </span>
          <span className="server-row-check" aria-hidden="true">
            {currentId === "own" && <Icon name="check" />}
          </span>
        </button>
        <button
          type="button"
          className="icon-btn"
          aria-label="Изменить свой прокси"
          title="Изменить"
          onClick={() => openOwnProxy("servers")}
        >
          <Icon name="pencil" />
        </button>
      </div>
    </>
  );
}

registerSheet(OwnProxySheet);
