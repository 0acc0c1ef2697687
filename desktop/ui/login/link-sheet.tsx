// The sheet of a login by a web-cabinet link, and the welcome bar of a first login; mounted on the phone host only.
import { useEffect, useState, type ReactNode } from "react";
import { Spinner } from "../controls/basic";
import { Icon } from "../controls/icons";
import { PendingBar, Sheet } from "../controls/overlays";
import { useFeatures } from "../frame/features";
import { useStore } from "../frame/store";
import { logout } from "../account/actions";
import { registerSheet } from "../root/screens";
import { closeLinkLogin, hideWelcome, linkStore, redeemCode, retryLinkLogin, type LinkState } from "./link";

const armMs = 800;

function CloseButton() {
  return (
    <button type="button" className="btn btn-secondary btn-block" onClick={closeLinkLogin}>
      Закрыть
    </button>
  );
}

function question(s: LinkState): string {
  if (s.same === true) return "Вы уже вошли в этот аккаунт";
  if (s.same === false) return "Сменить аккаунт?";
  return `Войти в аккаунт «${s.label}»?`;
}

function Ask({ s }: { s: LinkState }) {
  // The confirm button waits a moment, so that a tap meant for what was there before does not sign in.
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setArmed(true), armMs);
    return () => clearTimeout(t);
  }, []);
  return (
    <div className="link-body">
      <h3 className="link-title">{question(s)}</h3>
      {s.same === false && s.label && <p className="link-text">{`Войти в аккаунт «${s.label}»?`}</p>}
      <p className="link-warn">
        <Icon name="alert" />
        <span>Входите, только если ссылку получили в своём личном кабинете. Её нельзя пересылать другим.</span>
      </p>
      <div className="link-actions">
        <button type="button" className="btn btn-primary btn-block" disabled={!armed} onClick={() => void redeemCode()}>
          Войти
        </button>
        <CloseButton />
      </div>
    </div>
  );
}

// The end of a link login: its mark in the outcome's tone over what happened.
function Outcome({ ok, children }: { ok: boolean; children: ReactNode }) {
  return (
    <div className="link-body link-center" role={ok ? "status" : "alert"}>
      <span className="link-mark" data-tone={ok ? "ok" : "err"}>
        <Icon name={ok ? "check" : "alert"} />
      </span>
      {children}
    </div>
  );
}

function Body({ s }: { s: LinkState }) {
  if (s.phase === "ask") return <Ask s={s} />;
  if (s.phase === "done")
    return (
      <Outcome ok>
        <h3 className="link-title">Готово</h3>
      </Outcome>
    );
  if (s.phase === "failed")
    return (
      <Outcome ok={false}>
        <p className="link-text">{s.error}</p>
        <div className="link-actions">
          {s.retry && (
            <button type="button" className="btn btn-primary btn-block" onClick={retryLinkLogin}>
              <Icon name="refresh" />
              Повторить
            </button>
          )}
          <CloseButton />
        </div>
      </Outcome>
    );
  return (
    <div className="link-body link-center" role="status">
      <Spinner />
      <p className="link-text">{s.phase === "signing" ? "Входим…" : "Проверяем ссылку…"}</p>
    </div>
  );
}

export function LinkLoginSheet() {
  const f = useFeatures();
  const s = useStore(linkStore, (x) => x);
  if (!f.phone) return null;
  const busy = s.phase === "waiting" || s.phase === "checking" || s.phase === "signing";
  return (
    <>
      <Sheet open={s.phase !== null} onClose={closeLinkLogin} title="Вход в аккаунт" noClose={busy}>
        {s.phase !== null && <Body s={s} />}
      </Sheet>
      <PendingBar
        shown={s.welcome !== null}
        text={`Вы вошли в аккаунт «${s.welcome ?? ""}»`}
        action="Это не мой аккаунт"
        onAction={() => {
          hideWelcome();
          void logout();
        }}
      />
    </>
  );
}

registerSheet(LinkLoginSheet);
