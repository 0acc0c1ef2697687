// The login screen: a pairing code as text and as a QR picture, polled until the user approves this computer.
import { useEffect, useRef, useState } from "react";
import logoUrl from "../../art/logo.svg";
import { Spinner } from "../controls/basic";
import { Icon, type IconName } from "../controls/icons";
import { animate, ease, reducedMotion } from "../controls/motion";
import { Swap } from "../controls/presence";
import { useApp } from "../frame/app-state";
import { formatCountdown } from "../frame/format";
import { toIpcError } from "../frame/ipc-error";
import { ErrCode, Method } from "../frame/names";
import { openExternal } from "../frame/nav";
import { showToast } from "../frame/toast";
import { getTransport, svcCall } from "../frame/transport";
import { useFeatures } from "../frame/features";
import { useBusy } from "../frame/flight";
import { stopRunningLongTest } from "../diagnostics/long";
import { registerScreen } from "../root/screens";
import { QrPicture } from "./qr-picture";
import { finishRelogin } from "./relogin";

const nb = "\u00a0";

export type Phase = "starting" | "waiting" | "approved" | "denied" | "expired" | "gone" | "error";

interface Pairing {
  code: string;
  qrUrl: string;
  expiresIn: number;
  t0: number;
}

const pollStates: ReadonlySet<string> = new Set(["approved", "denied", "expired", "gone"]);

// Reads login.start's answer; odd members fall back so that a bad record never blanks the screen.
function pairingOf(value: unknown, now: number): Pairing {
  const v = (value ?? {}) as Record<string, unknown>;
  const expires = typeof v.expiresIn === "number" && Number.isFinite(v.expiresIn) ? v.expiresIn : 0;
  return {
    code: typeof v.code === "string" ? v.code : "",
    qrUrl: typeof v.qrUrl === "string" ? v.qrUrl : "",
    expiresIn: Math.max(0, expires),
    t0: now,
  };
}

// One pairing attempt at a time; answers for an older attempt are dropped.
function useAttempt() {
  const [phase, setPhase] = useState<Phase>("starting");
  const [pairing, setPairing] = useState<Pairing | null>(null);
  const [error, setError] = useState("");
  const [errorCode, setErrorCode] = useState("");
  const [left, setLeft] = useState(0);
  const attempt = useRef(0);

  const start = () => {
    attempt.current += 1;
    const mine = attempt.current;
    setPhase("starting");
    svcCall(Method.loginStart, null).then(
      (value) => {
        if (attempt.current !== mine) return;
        const p = pairingOf(value, Date.now());
        setPairing(p);
        setLeft(p.expiresIn);
        setPhase("waiting");
      },
      (e: unknown) => {
        if (attempt.current !== mine) return;
        const err = toIpcError(e);
        setError(err.message);
        setErrorCode(err.code);
        setPhase("error");
      },
    );
  };

  useEffect(() => {
    start();
    return () => {
      attempt.current += 1;
    };
  }, []);

  useEffect(() => {
    if (phase !== "waiting" || !pairing) return;
    const mine = attempt.current;
    let polling = false;
    const tick = setInterval(() => {
      const secs = pairing.expiresIn - (Date.now() - pairing.t0) / 1000;
      setLeft(secs);
      if (secs <= 0) setPhase("expired");
    }, 500);
    const poll = setInterval(() => {
      if (polling) return;
      polling = true;
      svcCall<{ state?: unknown }>(Method.loginPoll, null).then(
        (r) => {
          polling = false;
          if (attempt.current !== mine) return;
          const state = typeof r?.state === "string" ? r.state : "waiting";
          if (pollStates.has(state)) setPhase(state as Phase);
        },
        (e: unknown) => {
          polling = false;
          if (attempt.current !== mine) return;
          const err = toIpcError(e);
          if (err.code === ErrCode.svcUnavailable) return;
          setError(err.message);
          setPhase("error");
        },
      );
    }, 2000);
    return () => {
      clearInterval(tick);
      clearInterval(poll);
    };
  }, [phase, pairing]);

  return { phase, pairing, error, errorCode, left, start };
}

interface CardSpec {
  icon: IconName;
  tone: "success" | "error" | "neutral";
  title: string;
  text?: string;
  retry: boolean;
}

const again = `Сделаем новый${nb}— это пара секунд`;

function cardFor(phase: Phase, error: string): CardSpec | null {
  switch (phase) {
    case "approved":
      return { icon: "check", tone: "success", title: "Готово!", text: "Входим в аккаунт", retry: false };
    case "denied":
      return {
        icon: "x",
        tone: "error",
        title: "Вход отклонён",
        text: `В${nb}личном кабинете нажали «Отклонить». Если это были вы${nb}— попробуйте ещё раз.`,
        retry: true,
      };
    case "error":
      return {
        icon: "alert",
        tone: "error",
        title: "Не получилось",
        text: error || "Нет связи с сервером входа",
        retry: true,
      };
    case "gone":
      return { icon: "clock", tone: "neutral", title: "Код больше не действует", text: again, retry: true };
    case "expired":
      return { icon: "clock", tone: "neutral", title: "Код истёк", text: again, retry: true };
    default:
      return null;
  }
}

let firstCard = true;

function enterCard(el: HTMLElement, first: boolean): void {
  const opening = first && firstCard;
  firstCard = false;
  const delay = opening ? 120 : 0;
  animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: opening ? 500 : 320, delay, fill: "backwards" });
  if (!reducedMotion())
    animate(el, [{ transform: "scale(0.88)" }, { transform: "none" }], {
      duration: 760,
      delay,
      easing: ease.spring,
      fill: "backwards",
    });
}

function exitCard(el: HTMLElement): Animation | null {
  return animate(
    el,
    [
      { opacity: 1, transform: "none" },
      { opacity: 0, transform: reducedMotion() ? "none" : "scale(0.94)" },
    ],
    { duration: 220, fill: "forwards" },
  );
}

function CodeBox(props: {
  phase: Phase;
  pairing: Pairing | null;
  error: string;
  errorCode: string;
  onRetry: () => void;
}) {
  const { phase, pairing } = props;
  // A long network test holds the login back, and the diagnostics screen is out of reach until it is done: the
  // test is stopped from here, and a new code asked for right after.
  const longTest = phase === "error" && props.errorCode === ErrCode.longRunning;
  const stopping = useBusy("doctor.stop");
  const waiting = phase === "waiting" && pairing !== null;
  const key = waiting ? `qr-${pairing.code}` : phase;
  const card = cardFor(phase, props.error);
  let body;
  if (waiting) {
    body = (
      <div className="qr-card">
        <QrPicture text={pairing.qrUrl} label="QR-код для входа" />
      </div>
    );
  } else if (card) {
    body = (
      <div className="qr-result" data-tone={card.tone}>
        <span className="qr-result-icon" aria-hidden="true">
          <Icon name={card.icon} />
        </span>
        <h2 className="qr-result-title">{card.title}</h2>
        {card.text && <p className="qr-result-text">{card.text}</p>}
        {longTest && (
          <button
            type="button"
            className="btn btn-primary btn-sm"
            disabled={stopping}
            onClick={() => void stopRunningLongTest().then(props.onRetry)}
          >
            {stopping && <Spinner />}
            Остановить проверку
          </button>
        )}
        {card.retry && (
          <button
            type="button"
            className={longTest ? "btn btn-secondary btn-sm" : "btn btn-primary btn-sm"}
            onClick={props.onRetry}
          >
            <Icon name="refresh" />
            Новый код
          </button>
        )}
      </div>
    );
  } else {
    body = (
      <div className="qr-result" data-tone="neutral">
        <Spinner />
        <p className="qr-result-text">Готовим код…</p>
      </div>
    );
  }
  return (
    <div className="qr-stage" data-phase={phase} aria-live="polite">
      <span className="qr-corner" data-at="tl" aria-hidden="true" />
      <span className="qr-corner" data-at="tr" aria-hidden="true" />
      <span className="qr-corner" data-at="bl" aria-hidden="true" />
      <span className="qr-corner" data-at="br" aria-hidden="true" />
      <Swap swapKey={key} layerClass="qr-layer" enter={enterCard} exit={exitCard}>
        {body}
      </Swap>
      {waiting && <span className="qr-scan" aria-hidden="true" />}
    </div>
  );
}

// The phone signs in from the same phone first: the bot opens with the code; another phone can still scan it.
function usePhoneLogin(enabled: boolean, phase: Phase, restart: () => void) {
  const [noTelegram, setNoTelegram] = useState(false);
  useEffect(() => {
    if (!enabled) return;
    let alive = true;
    void getTransport()
      .telegramInstalled()
      .then((yes) => alive && setNoTelegram(!yes));
    return () => {
      alive = false;
    };
  }, [enabled]);
  const failed = phase === "error" || phase === "denied" || phase === "expired" || phase === "gone";
  // A code that ran out while the user was in the bot is renewed as soon as the window is back.
  useEffect(() => {
    if (!enabled || !failed) return;
    const back = () => {
      if (document.visibilityState === "visible") restart();
    };
    document.addEventListener("visibilitychange", back);
    window.addEventListener("focus", back);
    return () => {
      document.removeEventListener("visibilitychange", back);
      window.removeEventListener("focus", back);
    };
  }, [enabled, failed, restart]);
  const openTelegram = async () => {
    try {
      await getTransport().openLoginLink();
    } catch (e) {
      const err = toIpcError(e);
      if (err.code === "no_telegram") setNoTelegram(true);
      else showToast(err.message, "err");
    }
  };
  return { noTelegram, failed, openTelegram };
}

function PhoneActions(props: { noTelegram: boolean; failed: boolean; onTelegram: () => void; onRetry: () => void }) {
  let action;
  if (props.failed)
    action = (
      <button type="button" className="btn btn-primary btn-block" onClick={props.onRetry}>
        <Icon name="refresh" />
        Получить новый код
      </button>
    );
  else if (props.noTelegram)
    action = (
      <>
        <button type="button" className="btn btn-primary btn-block" onClick={() => void openExternal("site")}>
          <Icon name="globe" />
          Открыть личный кабинет
        </button>
        <p className="login-help">{`Telegram на этом телефоне не нашёлся${nb}— подтвердите вход в${nb}личном кабинете на сайте.`}</p>
      </>
    );
  else
    action = (
      <button type="button" className="btn btn-primary btn-block" onClick={props.onTelegram}>
        <Icon name="send" />
        Открыть Telegram
      </button>
    );
  return (
    <div className="login-phone">
      {action}
      <div className="login-divider">
        <span>или с другого телефона</span>
      </div>
    </div>
  );
}

export function LoginScreen({ relogin = false }: { relogin?: boolean }) {
  const phone = useFeatures().phone;
  const loggedIn = useApp((s) => s.status?.loggedIn === true);
  const signedOut = useApp((s) => s.status?.signedOut as unknown);
  const { phase: attemptPhase, pairing, error, errorCode, left, start } = useAttempt();
  const phase: Phase = !relogin && loggedIn ? "approved" : attemptPhase;

  useEffect(() => {
    if (!relogin || attemptPhase !== "approved") return;
    const t = setTimeout(finishRelogin, 1200);
    return () => clearTimeout(t);
  }, [relogin, attemptPhase]);

  const phoneLogin = usePhoneLogin(phone, phase, start);
  const message =
    !relogin && !loggedIn && signedOut && typeof (signedOut as { message?: unknown }).message === "string"
      ? (signedOut as { message: string }).message
      : "";
  const showCode = pairing !== null && phase !== "starting";
  const code = showCode ? pairing.code : "···-···";
  const bright = phase === "waiting" || phase === "approved";
  let under = nb;
  if (phase === "waiting") under = `Код действует ${formatCountdown(left)}`;
  else if (phase === "approved") under = "Вход подтверждён";

  return (
    <>
      <div className="login-logo" aria-hidden="true">
        <span className="login-echo" />
        <span className="login-echo" />
        <span className="login-echo" />
        <img src={logoUrl} alt="" draggable={false} />
      </div>
      <h1 className="login-title">Вход в Orvanta VPN</h1>
      {message ? (
        <p className="login-sub" role="status" data-tone="warn">
          {message}
        </p>
      ) : (
        <p className="login-sub">
          {relogin
            ? `VPN не отключится. Подтвердите вход${nb}— без паролей`
            : phone && !phoneLogin.noTelegram
              ? `Подтвердите вход в${nb}Telegram${nb}— без паролей`
              : `Подтвердите вход в${nb}личном кабинете${nb}— без паролей`}
        </p>
      )}
      {phone && (
        <PhoneActions
          noTelegram={phoneLogin.noTelegram}
          failed={phoneLogin.failed}
          onTelegram={() => void phoneLogin.openTelegram()}
          onRetry={start}
        />
      )}
      <CodeBox phase={phase} pairing={pairing} error={error} errorCode={errorCode} onRetry={start} />
      <div className="login-code-wrap">
        <div className="login-code" data-bright={bright || undefined} aria-label={`Код ${code.split("").join(" ")}`}>
          {code}
        </div>
        <div className="login-code-label" aria-hidden="true">
          {under}
        </div>
      </div>
      {phone ? (
        <p className="login-help">
          В личном кабинете: <b>Устройства</b> → <b>Подключить устройство</b>, затем наведите камеру на код
        </p>
      ) : (
        <ol className="card login-steps">
          <li>
            <span>
              Откройте <b>личный кабинет</b> на{nb}
              <button type="button" className="link-inline" onClick={() => void openExternal("site")}>
                сайте
              </button>{" "}
              или в{nb}
              <button type="button" className="link-inline" onClick={() => void openExternal("bot")}>
                боте
              </button>
            </span>
          </li>
          <li>
            <span>
              <b>Устройства</b> → <b>Подключить устройство</b>
            </span>
          </li>
          <li>
            <span>
              Наведите камеру на код и нажмите <b>«Разрешить»</b>
            </span>
          </li>
        </ol>
      )}
    </>
  );
}

registerScreen("login", () => <LoginScreen />);
registerScreen("relogin", () => <LoginScreen relogin />);
