// The small shared controls: the switch, the fill bar, the segmented choice, the radio row and the press meant once.
import type { CSSProperties } from "react";
import { Icon, type IconName } from "./icons";

// The handler of a press the user meant once: the second and third clicks of a double or triple click are dropped,
// so that a control whose effect moves another one under the pointer (a removed row, an armed second step) acts
// once. A key press gives detail 0 and always counts.
export function deliberate<E extends { detail: number }>(fn: (e: E) => void): (e: E) => void {
  return (e) => {
    if (e.detail <= 1) fn(e);
  };
}

export function Toggle(props: { on: boolean; onChange: (on: boolean) => void; disabled?: boolean; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      className="toggle"
      aria-checked={props.on}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.on)}
    >
      <span className="knob" />
    </button>
  );
}

export function fillWidth(value: number): string {
  const v = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  return `${(v * 100).toFixed(2)}%`;
}

export function FlowBar(props: { value: number; tone?: "cool" | "warn" | "err"; className?: string }) {
  return (
    <div className={`flow-bar ${props.className ?? "meter"}`} data-tone={props.tone ?? "cool"} aria-hidden="true">
      <div className="flow-fill" style={{ width: fillWidth(props.value) }} />
    </div>
  );
}

export interface SegOption<T extends string> {
  value: T;
  label: string;
  icon?: IconName;
}

export function Segmented<T extends string>(props: {
  value: T;
  options: SegOption<T>[];
  onChange: (value: T) => void;
  label: string;
}) {
  const at = Math.max(
    0,
    props.options.findIndex((o) => o.value === props.value),
  );
  const style = { "--n": props.options.length, "--i": at } as CSSProperties;
  return (
    <div className="seg" role="radiogroup" aria-label={props.label} style={style}>
      <span className="seg-thumb" aria-hidden="true" />
      {props.options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          className="seg-btn"
          aria-checked={o.value === props.value}
          tabIndex={o.value === props.value ? 0 : -1}
          onClick={() => props.onChange(o.value)}
        >
          {o.icon && <Icon name={o.icon} />}
          <span>{o.label}</span>
        </button>
      ))}
    </div>
  );
}

export function Spinner(props: { className?: string }) {
  return <span className={`spinner ${props.className ?? ""}`} aria-hidden="true" />;
}

// A radio row with its mark, icon, title and text; a group of them is one choice.
export function ModeOption(props: { on: boolean; icon?: IconName; title: string; text?: string; onPick: () => void }) {
  return (
    <button type="button" role="radio" aria-checked={props.on} className="mode-opt" onClick={props.onPick}>
      <span className="mode-opt-mark" aria-hidden="true" />
      {props.icon && <Icon name={props.icon} className="mode-opt-icon" />}
      <span className="mode-opt-body">
        <span className="mode-opt-title">{props.title}</span>
        {props.text && <span className="mode-opt-text">{props.text}</span>}
      </span>
    </button>
  );
}
