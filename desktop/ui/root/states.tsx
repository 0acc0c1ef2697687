// The full-window states that replace every screen: splash, update in progress, silent service, version mismatch.
import logoUrl from "../../art/logo.svg";
import { Icon } from "../controls/icons";
import { Spinner } from "../controls/basic";
import { useApp } from "../frame/app-state";
import { useFeatures } from "../frame/features";
import { openExternal } from "../frame/nav";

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
