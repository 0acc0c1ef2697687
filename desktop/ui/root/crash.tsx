// The crash screen, and the guard that shows it in place of a view that failed to render.
import { Component, useState, type ErrorInfo as ReactErrorInfo, type ReactNode } from "react";
import { Icon } from "../controls/icons";
import { reportError } from "../frame/report";
import { openExternal } from "../frame/nav";
import { appStore } from "../frame/app-state";
import { featuresFor, hostOs } from "../frame/features";
import { getTransport } from "../frame/transport";

const nb = "\u00a0";

// The crash screen's words: the desktop speaks of its window, the phone of the screen.
export function crashTexts(phone: boolean): { text: string; retry: string } {
  if (phone)
    return {
      text: `Приложение споткнулось. VPN при этом работает как работал${nb}— он от этого экрана не зависит. Обновите экран, а если повторится${nb}— напишите нам.`,
      retry: "Обновить экран",
    };
  return {
    text: "Окно споткнулось. VPN при этом работает как работал — он не зависит от окна. Перезапустите окно, а если повторится — напишите нам.",
    retry: "Перезапустить окно",
  };
}

export function CrashScreen({ text }: { text: string | null }) {
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const words = crashTexts(featuresFor(hostOs(appStore.get())).phone);
  return (
    <div className="crash">
      <div className="crash-mark">
        <Icon name="alert" />
      </div>
      <h1 className="crash-title">Что-то пошло не так</h1>
      <p className="muted crash-text">{words.text}</p>
      <button type="button" className="btn btn-primary btn-block" onClick={() => location.reload()}>
        <Icon name="refresh" />
        {words.retry}
      </button>
      <button
        type="button"
        className="btn btn-secondary btn-block"
        onClick={() => void openExternal("site").catch(() => undefined)}
      >
        <Icon name="send" />
        Написать в поддержку
      </button>
      {text && (
        <div className="crash-log-box">
          <button type="button" className="crash-log-head" aria-expanded={open} onClick={() => setOpen(!open)}>
            <span>Журнал ошибки</span>
            <Icon name="chevronDown" className="chev" data-open={open || undefined} />
          </button>
          {open && (
            <>
              <pre className="crash-log">{text}</pre>
              <button
                type="button"
                className="btn btn-secondary btn-sm"
                onClick={() => {
                  void navigator.clipboard?.writeText(text).then(
                    () => setCopied(true),
                    () => undefined,
                  );
                }}
              >
                {copied ? "Скопировано" : "Скопировать"}
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}

interface GuardProps {
  whole?: boolean;
  resetKey?: string;
  children: ReactNode;
  fallback?: (text: string | null) => ReactNode;
}

interface GuardState {
  failed: boolean;
  text: string | null;
  key: string | undefined;
}

export class CrashGuard extends Component<GuardProps, GuardState> {
  override state: GuardState = { failed: false, text: null, key: this.props.resetKey };

  static getDerivedStateFromProps(props: GuardProps, state: GuardState): Partial<GuardState> | null {
    if (props.resetKey !== state.key) return { failed: false, text: null, key: props.resetKey };
    return null;
  }

  static getDerivedStateFromError(): Partial<GuardState> {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ReactErrorInfo): void {
    const text = reportError(
      this.props.whole ? "окно" : "экран",
      error ?? "неизвестная ошибка",
      info.componentStack ?? undefined,
    );
    this.setState({ text });
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return this.props.fallback ? this.props.fallback(this.state.text) : <CrashScreen text={this.state.text} />;
  }
}

function CrashTest(): never {
  throw new Error("проверка экрана «Что-то пошло не так» (?crash=1)");
}

// A host may ask, by a start-up hint, to see the crash screen on purpose; the desktop never does.
export function CrashTestHint() {
  return getTransport().hints().crash === true ? <CrashTest /> : null;
}
