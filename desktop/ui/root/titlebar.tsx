// The window's own title bar: brand or back and title, settings, minimise and close, and the drag region.
import type { PointerEvent } from "react";
import logoUrl from "../../art/logo.svg";
import { Icon } from "../controls/icons";
import { Swap } from "../controls/presence";
import { animate, ease, reducedMotion } from "../controls/motion";
import { useApp } from "../frame/app-state";
import { useFeatures } from "../frame/features";
import { markMinimised } from "../frame/idle";
import { goBack, navigate } from "../frame/nav";
import { getTransport } from "../frame/transport";
import { screenTitles, type ScreenName } from "./select";

// A press on the drag region (but not on a button) moves the window.
function startDrag(e: PointerEvent<HTMLElement>): void {
  if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
  getTransport().startDrag();
}

export function closeLabels(windows: boolean, tray: boolean): { label: string; tip: string } {
  if (windows) return { label: "Закрыть в трей", tip: "Закрыть\u00a0— Orvanta\u00a0VPN останется у часов" };
  if (tray) return { label: "Закрыть в трей", tip: "Закрыть\u00a0— Orvanta\u00a0VPN останется в трее" };
  return {
    label: "Закрыть окно",
    tip: "Закрыть окно\u00a0— Orvanta\u00a0VPN продолжит работать, открыть снова\u00a0— из меню программ",
  };
}

export function Brand() {
  return (
    <span className="tb-brand" data-drag-region>
      <img className="tb-logo" src={logoUrl} alt="" draggable={false} />
      <span className="tb-name">Orvanta{"\u00a0"}VPN</span>
    </span>
  );
}

function enterLead(el: HTMLElement, first: boolean): void {
  if (first) return;
  animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: 280, fill: "backwards" });
  if (!reducedMotion()) {
    animate(el, [{ transform: "translateX(14px)" }, { transform: "none" }], { duration: 620, easing: ease.spring });
  }
}

function exitLead(el: HTMLElement): Animation | null {
  return animate(el, [{ opacity: 1 }, { opacity: 0 }], { duration: 160, fill: "forwards" });
}

export function TitleBar({ screen, plain }: { screen: ScreenName; plain?: boolean }) {
  const canMinimize = useApp((s) => s.canMinimize);
  const tray = useApp((s) => s.tray);
  const f = useFeatures();
  const title = plain ? undefined : screenTitles[screen];
  const close = closeLabels(f.windows, tray);
  const t = getTransport();
  const drag = !f.phone;
  return (
    <header className="titlebar" data-drag-region={drag || undefined} onPointerDown={drag ? startDrag : undefined}>
      <div className="tb-lead" data-drag-region={drag || undefined}>
        <Swap swapKey={title ?? "brand"} layerClass="tb-lead-layer" enter={enterLead} exit={exitLead}>
          {title ? (
            <>
              <button type="button" className="tb-btn tb-back" aria-label="Назад" title="Назад" onClick={goBack}>
                <Icon name="chevronLeft" />
              </button>
              <span className="tb-title" data-drag-region={drag || undefined}>
                {title}
              </span>
            </>
          ) : (
            <Brand />
          )}
        </Swap>
      </div>
      <div className="tb-space" data-drag-region={drag || undefined} />
      {!plain && (screen === "main" || screen === "ended") && (
        <>
          <button
            type="button"
            className="tb-btn"
            aria-label="Настройки"
            title="Настройки"
            onClick={() => navigate("settings")}
          >
            <Icon name="gear" />
          </button>
          <span className="tb-sep" aria-hidden="true" />
        </>
      )}
      {!f.phone && canMinimize && (
        <button
          type="button"
          className="tb-btn"
          aria-label="Свернуть"
          title="Свернуть"
          onClick={() => {
            if (!plain) markMinimised();
            t.minimize();
          }}
        >
          <Icon name="minus" />
        </button>
      )}
      {!f.phone && (
        <button
          type="button"
          className="tb-btn tb-close"
          aria-label={close.label}
          title={plain ? undefined : close.tip}
          onClick={() => t.close()}
        >
          <Icon name="x" />
        </button>
      )}
    </header>
  );
}
