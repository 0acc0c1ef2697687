// The full-window states that replace every screen: splash, update in progress, silent service, version mismatch,
// and the phone's required update.
import logoUrl from "../../art/logo.svg";
import { Icon } from "../controls/icons";
import { useEffect } from "react";
import { FlowBar, Spinner } from "../controls/basic";
import { useApp } from "../frame/app-state";
import { useFeatures } from "../frame/features";
import { openExternal } from "../frame/nav";
import { useBusy } from "../frame/flight";
import { formatBytes } from "../frame/format";
import { showToast } from "../frame/toast";
import { getTransport } from "../frame/transport";
import { applyUpdate, downloadFraction, updateStore, useUpdate, type UpdateStatus } from "../update/store";

const nb = "\u00a0";
const product = `Orvanta${nb}VPN`;

export function SplashMark({ dim }: { dim?: boolean }) {
  return (
    <div className="splash-mark" data-dim={dim || undefined}>
      <span className="splash-ring" aria-hidden="true" />
      <img className="splash-logo" src={logoUrl} alt={dim ? "" : "Orvanta VPN"} draggable={false} />
    </div>
  );
}

// The last way to reach us, for when neither the window's chat nor the web site can be used.
export function TelegramLink() {
  return (
    <button type="button" className="link-quiet" onClick={() => void openExternal("support")}>
      Нет входа на сайте? Напишите в Telegram
    </button>
  );
}

export function SplashState() {
  return (
    <div className="state" data-state="splash">
      <SplashMark />
    </div>
  );
}

export function UpdatingState({ version }: { version?: string | null }) {
  return (
    <div className="state" data-state="updating">
      <SplashMark dim />
      <h1 className="state-title">Обновляем {product}</h1>
      <p className="state-text">
        {version ? `Ставим версию${nb}${version}. ` : ""}
        Окно закроется и откроется снова через несколько секунд. Если VPN был включён, он включится сам.
      </p>
      <div className="state-wait">
        <Spinner />
        <span>Устанавливаем…</span>
      </div>
    </div>
  );
}

export function UnavailableState() {
  const mismatch = useApp((s) => s.conn.mismatch === true);
  const f = useFeatures();
  let text: string;
  if (mismatch) {
    text = f.phone
      ? `Части приложения разных версий. Скачайте ${product} там же, где брали эту версию, и установите поверх${nb}— вход и настройки сохранятся.`
      : `Окно и служба программы разных версий. Скачайте ${product} там же, где брали эту версию, и установите поверх${nb}— вход и настройки сохранятся.`;
  } else if (f.linux) {
    text = `Обычно она запускается сама за несколько секунд. Если не помогает${nb}— выполните sudo systemctl start orvanta-vpn`;
  } else if (f.phone) {
    text = `Обычно она запускается сама за несколько секунд. Если не помогает${nb}— закройте приложение и откройте его снова.`;
  } else {
    text = `Обычно она запускается сама за несколько секунд. Если не помогает${nb}— перезагрузите компьютер или установите ${product} заново.`;
  }
  return (
    <div className="state" data-state="unavailable">
      <SplashMark dim />
      <h1 className="state-title">{mismatch ? `Обновите ${product}` : "Служба не отвечает"}</h1>
      <p className="state-text">{text}</p>
      {!mismatch && (
        <div className="state-wait">
          <Spinner />
          <span>Пробуем подключиться…</span>
        </div>
      )}
      <div className="state-actions">
        <button type="button" className="btn btn-primary btn-block" onClick={() => void openExternal("site")}>
          <Icon name="globe" />
          Написать нам на сайте
        </button>
        <TelegramLink />
      </div>
    </div>
  );
}

// Installations stay blocked until the user allows them in the system's settings; back in the window we try again.
let permissionAsked = false;

async function openInstallPermission(): Promise<void> {
  const opened = await getTransport().openSystem("install");
  if (opened === "no") {
    showToast(
      `Не удалось открыть настройки. Откройте «Настройки → Приложения → ${product} → Установка неизвестных приложений».`,
      "err",
    );
    return;
  }
  permissionAsked = true;
}

function retryWhenBack(): void {
  if (document.visibilityState !== "visible" || !permissionAsked || !updateStore.get().blocked) return;
  permissionAsked = false;
  void applyUpdate();
}

export function mustUpdateLine(s: UpdateStatus | null, blocked: boolean): { text: string; warn?: boolean } | null {
  if (blocked) return { text: `Разрешите установку из ${product} в настройках телефона${nb}— потом вернитесь сюда` };
  if (s?.state === "downloading") {
    const size = s.size && s.size > 0 ? ` — ${formatBytes(s.got ?? 0)} из ${formatBytes(s.size)}` : "…";
    return { text: `Скачиваем${size}` };
  }
  if (s?.state === "installing") return { text: "Подтвердите установку в окне системы" };
  if (s?.state === "error" && s.error) return { text: s.error, warn: true };
  return null;
}

export function MustUpdateState() {
  const status = useUpdate((u) => u.status);
  const blocked = useUpdate((u) => u.blocked);
  const applying = useBusy("update:apply");
  useEffect(() => {
    document.addEventListener("visibilitychange", retryWhenBack);
    return () => document.removeEventListener("visibilitychange", retryWhenBack);
  }, []);
  const version = status?.version?.trim();
  const fraction = downloadFraction(status);
  const line = mustUpdateLine(status, blocked);
  const busy = applying || status?.state === "downloading" || status?.state === "installing";
  return (
    <div className="state" data-state="mustUpdate">
      <SplashMark dim />
      <h1 className="state-title">Нужно обновить приложение</h1>
      <p className="state-text">
        {`Эта версия ${product} больше не подключается.`}
        {version ? ` Новая${nb}— ${version}.` : ""}
        {" Вход и настройки сохранятся."}
      </p>
      {fraction !== null && <FlowBar value={Math.max(0.02, fraction)} className="state-bar" />}
      {line && (
        <p className="state-line" data-warn={line.warn || undefined} role="status">
          {line.text}
        </p>
      )}
      <div className="state-actions">
        <button
          type="button"
          className="btn btn-primary btn-block"
          disabled={busy}
          onClick={() => void (blocked ? openInstallPermission() : applyUpdate())}
        >
          {busy ? <Spinner /> : <Icon name={blocked ? "gear" : "save"} />}
          {blocked ? "Открыть настройки" : "Обновить"}
        </button>
      </div>
    </div>
  );
}
