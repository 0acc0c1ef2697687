// The toast, the bottom banner, the confirmation dialog and the bottom sheet.
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ReactNode,
  type PointerEvent as ReactPointerEvent,
} from "react";
import type { Toast as ToastRecord } from "../frame/app-state";
import { Icon } from "./icons";
import { animate, ease, reducedMotion, staggerIn } from "./motion";
import { useFocusTrap, usePresence } from "./presence";

// How a bar floating over the bottom of the window comes and goes: it fades in while it springs up from below, and
// fades out as it sinks back a little. The toast and the pending bar differ only in size, so only in these figures.
interface Float {
  fadeIn: number;
  rise: string; // where the spring starts from
  spring: number;
  fadeOut: number;
  sink: string; // where it ends on leaving
}

const toastFloat: Float = {
  fadeIn: 260,
  rise: "translateY(24px) scale(0.92)",
  spring: 640,
  fadeOut: 220,
  sink: "translateY(12px)",
};
const pendingFloat: Float = {
  fadeIn: 300,
  rise: "translateY(28px) scale(0.94)",
  spring: 680,
  fadeOut: 240,
  sink: "translateY(14px)",
};

function floatIn(el: Element, f: Float): void {
  animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: f.fadeIn, fill: "backwards" });
  if (!reducedMotion()) {
    animate(el, [{ transform: f.rise }, { transform: "none" }], { duration: f.spring, easing: ease.spring });
  }
}

function floatOut(el: Element, f: Float): Animation | null {
  return animate(
    el,
    [
      { opacity: 1, transform: "none" },
      { opacity: 0, transform: f.sink },
    ],
    { duration: f.fadeOut, fill: "forwards" },
  );
}

export function Toast({ toast }: { toast: ToastRecord | null }) {
  const last = useRef<ToastRecord | null>(toast);
  if (toast) last.current = toast;
  const presence = usePresence(toast !== null);
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (toast) floatIn(el, toastFloat);
    else presence.track([floatOut(el, toastFloat)]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [toast?.id ?? null]);
  const shown = toast ?? last.current;
  if (!presence.mounted || !shown) return null;
  const icon = shown.kind === "ok" ? "check" : shown.kind === "err" ? "alert" : "info";
  return (
    <div ref={ref} className={`toast ${shown.kind}`} role="status" aria-live="polite">
      <Icon name={icon} />
      <span>{shown.text}</span>
    </div>
  );
}

export function PendingBar(props: { shown: boolean; text: string; action: string; onAction: () => void }) {
  const presence = usePresence(props.shown);
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (props.shown) floatIn(el, pendingFloat);
    else presence.track([floatOut(el, pendingFloat)]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.shown]);
  if (!presence.mounted) return null;
  return (
    <div ref={ref} className="pending-bar" role="status" aria-live="polite">
      <Icon name="info" />
      <span className="pending-text">{props.text}</span>
      <button type="button" className="btn btn-primary btn-sm" disabled={!props.shown} onClick={props.onAction}>
        {props.action}
      </button>
    </div>
  );
}

export interface ConfirmSpec {
  title: string;
  text: ReactNode;
  ok: string;
  cancel?: string;
  danger?: boolean;
  unasked?: boolean;
  onOk?: () => void;
  onCancel?: () => void;
}

export function ConfirmDialog({ spec, onClose }: { spec: ConfirmSpec | null; onClose: () => void }) {
  const last = useRef<ConfirmSpec | null>(spec);
  if (spec) last.current = spec;
  const shown = spec ?? last.current;
  const open = spec !== null;
  const presence = usePresence(open);
  const backdrop = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const okRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const [guarded, setGuarded] = useState(false);

  useLayoutEffect(() => {
    const b = backdrop.current;
    const d = dialog.current;
    if (!b || !d) return;
    if (open) {
      const from = presence.resume.current?.get(d);
      presence.resume.current = null;
      animate(b, [{ opacity: 0 }, { opacity: 1 }], { duration: 260, fill: "backwards" });
      animate(d, [{ opacity: from?.opacity ?? 0 }, { opacity: 1 }], { duration: 240, fill: "backwards" });
      if (!reducedMotion()) {
        animate(d, [{ transform: from?.transform ?? "translateY(12px) scale(0.86)" }, { transform: "none" }], {
          duration: 620,
          easing: ease.spring,
        });
      }
    } else {
      presence.track([
        animate(b, [{ opacity: 1 }, { opacity: 0 }], { duration: 220, fill: "forwards" }),
        animate(
          d,
          [
            { opacity: 1, transform: "none" },
            { opacity: 0, transform: "scale(0.94)" },
          ],
          {
            duration: 200,
            fill: "forwards",
          },
        ),
      ]);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (!open || !spec?.unasked) return;
    setGuarded(true);
    const t = setTimeout(() => setGuarded(false), 500);
    return () => clearTimeout(t);
  }, [open, spec]);

  useFocusTrap(open, dialog, () => (shown?.unasked ? null : shown?.danger ? cancelRef.current : okRef.current));

  if (!presence.mounted || !shown) return null;
  const cancel = () => {
    if (!open) return;
    shown.onCancel?.();
    onClose();
  };
  const ok = () => {
    if (!open) return;
    shown.onOk?.();
    onClose();
  };
  return (
    <div
      ref={backdrop}
      className="dialog-backdrop"
      inert={!open}
      data-guard={guarded || undefined}
      onClick={() => {
        if (!guarded) cancel();
      }}
    >
      <div
        ref={dialog}
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="dialog-title"
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            cancel();
          }
        }}
      >
        <div className="dialog-title" id="dialog-title">
          {shown.title}
        </div>
        <div className="dialog-text">{shown.text}</div>
        <div className="dialog-actions">
          <button
            ref={okRef}
            type="button"
            className={`btn btn-lg ${shown.danger ? "btn-danger-solid" : "btn-primary"}`}
            onClick={ok}
          >
            {shown.ok}
          </button>
          <button ref={cancelRef} type="button" className="btn btn-secondary btn-lg" onClick={cancel}>
            {shown.cancel ?? "Не сейчас"}
          </button>
        </div>
      </div>
    </div>
  );
}

export const dragCloseAt = 90;

export function Sheet(props: {
  open: boolean;
  onClose: () => void;
  title: string;
  actions?: ReactNode;
  overlay?: ReactNode;
  pinned?: ReactNode;
  tall?: boolean;
  noClose?: boolean;
  children?: ReactNode;
}) {
  const presence = usePresence(props.open);
  const backdrop = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const drag = useRef<{ id: number; y: number; dy: number } | null>(null);

  useLayoutEffect(() => {
    const b = backdrop.current;
    const p = panel.current;
    if (!b || !p) return;
    if (props.open) {
      const from = presence.resume.current?.get(p);
      presence.resume.current = null;
      animate(b, [{ opacity: 0 }, { opacity: 1 }], { duration: 300, fill: "backwards" });
      if (from) {
        animate(p, [{ transform: from.transform === "none" ? "none" : from.transform }, { transform: "none" }], {
          duration: 420,
          easing: ease.sheet,
        });
      } else if (reducedMotion()) {
        animate(p, [{ opacity: 0 }, { opacity: 1 }], { duration: 160 });
      } else {
        animate(p, [{ transform: "translateY(104%)" }, { transform: "none" }], { duration: 560, easing: ease.sheet });
        if (body.current) {
          staggerIn(body.current.querySelectorAll("[data-stagger]"), { y: 14, delay: 90, step: 32, max: 12, dur: 640 });
        }
      }
    } else {
      const reduced = reducedMotion();
      const now = getComputedStyle(p).transform;
      presence.track([
        animate(b, [{ opacity: 1 }, { opacity: 0 }], { duration: 260, fill: "forwards" }),
        animate(p, [{ transform: now }, { transform: "translateY(104%)" }], {
          duration: reduced ? 120 : 320,
          easing: ease.sheet,
          fill: "forwards",
        }),
      ]);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.open]);

  useFocusTrap(
    props.open,
    panel,
    () =>
      panel.current?.querySelector<HTMLElement>("[data-autofocus]") ??
      panel.current?.querySelector<HTMLElement>('[role="radio"][aria-checked="true"]') ??
      panel.current?.querySelector<HTMLElement>(".sheet-head .icon-btn") ??
      null,
  );

  if (!presence.mounted) return null;

  const onDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    // A press on a header control is that control's: capturing it for the drag would swallow its click.
    if (!props.open || (e.target as HTMLElement).closest("button, a, input, select, textarea")) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { id: e.pointerId, y: e.clientY, dy: 0 };
  };
  const onMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId || !panel.current) return;
    d.dy = Math.max(0, e.clientY - d.y);
    panel.current.style.transform = d.dy > 0 ? `translateY(${d.dy}px)` : "";
  };
  const onUp = (e: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId || !panel.current) return;
    drag.current = null;
    const p = panel.current;
    p.style.transform = "";
    if (d.dy > dragCloseAt) {
      animate(p, [{ transform: `translateY(${d.dy}px)` }, { transform: `translateY(${d.dy}px)` }], { duration: 1 });
      props.onClose();
    } else if (d.dy > 0) {
      animate(p, [{ transform: `translateY(${d.dy}px)` }, { transform: "none" }], {
        duration: 520,
        easing: ease.spring,
      });
    }
  };

  return (
    <>
      <div ref={backdrop} className="sheet-backdrop" onClick={() => props.open && props.onClose()} />
      <div
        ref={panel}
        className={props.tall ? "sheet sheet-tall" : "sheet"}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        tabIndex={-1}
        inert={!props.open}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            props.onClose();
          }
        }}
      >
        <div
          className="sheet-top"
          onPointerDown={onDown}
          onPointerMove={onMove}
          onPointerUp={onUp}
          onPointerCancel={onUp}
        >
          <div className="sheet-grip" aria-hidden="true" />
          <div className="sheet-head">
            <div className="sheet-title">{props.title}</div>
            {props.actions}
            {!props.noClose && (
              <button type="button" className="icon-btn" aria-label="Закрыть" onClick={props.onClose}>
                <Icon name="x" />
              </button>
            )}
          </div>
        </div>
        {props.pinned && <div className="sheet-pinned">{props.pinned}</div>}
        <div ref={body} className="sheet-body" tabIndex={-1}>
          {props.children}
        </div>
      </div>
      {props.overlay}
    </>
  );
}
