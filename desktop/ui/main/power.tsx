// The main screen's round connect button: its tints, water, rim, arc and label, its reactions to a new state, and
// the colour aura behind it, three turning conic layers that breathe while a connection is being made or held.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Icon, type IconName } from "../controls/icons";
import { animate, ease, reducedMotion, ripple, shake, squash } from "../controls/motion";
import { Swap } from "../controls/presence";
import { blobBusyMs, isCalm, isWindowHidden, onCalmChange, onHiddenChange } from "../frame/idle";

export interface AuraPhase {
  name: "busy" | "calm" | "off";
  warm: boolean;
  rate: number;
}

export function auraPhase(state: string, resting: boolean): AuraPhase {
  if (state === "connecting" || state === "reconnecting") {
    const warm = state === "reconnecting";
    return resting ? { name: "calm", warm, rate: 0.22 } : { name: "busy", warm, rate: 1 };
  }
  return { name: state === "connected" ? "calm" : "off", warm: false, rate: 0.22 };
}

const waveRates: Record<string, number> = {
  disconnected: 0.5,
  connecting: 1.8,
  connected: 0.8,
  reconnecting: 1.6,
  disconnecting: 0.45,
  error: 0.3,
};

export function waveRate(state: string): number {
  return waveRates[state] ?? 1;
}

// Period of one turn in ms, direction, start angle, horizontal and vertical stretch.
const layers = [
  { period: 7400, dir: 1, start: 0, sx: 1.03, sy: 0.975 },
  { period: 4700, dir: -1, start: 70, sx: 1.015, sy: 0.99 },
  { period: 10_600, dir: 1, start: 200, sx: 1.025, sy: 0.98 },
] as const;

const stopDelayMs = 1100;
const rateChangeMs = 1000;

// Busy and calm states stay busy for 20 s; after that the aura calms down although the state has not changed.
function useResting(state: string): boolean {
  const [resting, setResting] = useState(false);
  useEffect(() => {
    setResting(false);
    if (state !== "connecting" && state !== "reconnecting") return;
    const t = setTimeout(() => setResting(true), blobBusyMs);
    return () => clearTimeout(t);
  }, [state]);
  return resting;
}

// Moves every animation's rate to the target along an ease-out cubic curve, or at once when asked.
function changeRate(anims: readonly Animation[], to: number, gradual: boolean, stop: { id: number }): void {
  stop.id += 1;
  const id = stop.id;
  if (!gradual || typeof requestAnimationFrame !== "function") {
    for (const a of anims) a.playbackRate = to;
    return;
  }
  const from = anims[0]?.playbackRate ?? to;
  const t0 = performance.now();
  const step = () => {
    if (stop.id !== id) return;
    const t = Math.min(1, (performance.now() - t0) / rateChangeMs);
    const rate = from + (to - from) * (1 - (1 - t) ** 3);
    for (const a of anims) a.playbackRate = rate;
    if (t < 1) requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

// The CSS form: the layers turn and the whole breathes; they play only while someone can see them.
export function AuraCss({ phase }: { phase: AuraPhase }) {
  const box = useRef<HTMLSpanElement>(null);
  const anims = useRef<Animation[]>([]);
  const rate = useRef({ id: 0 });
  const [watch, setWatch] = useState(0);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || reducedMotion()) return;
    const parts = Array.from(el.querySelectorAll<HTMLElement>(".aura-layer"));
    const made: Animation[] = [];
    parts.forEach((part, i) => {
      const l = layers[i]!;
      const a = animate(
        part,
        [
          { transform: `rotate(${l.start}deg) scale(${l.sx}, ${l.sy})` },
          { transform: `rotate(${l.start + 360 * l.dir}deg) scale(${l.sx}, ${l.sy})` },
        ],
        { duration: l.period, iterations: Infinity },
      );
      if (a) made.push(a);
    });
    const breath = el.querySelector(".aura-breath");
    const b =
      breath &&
      animate(breath, [{ transform: "scale(0.98)" }, { transform: "scale(1.025)" }], {
        duration: 1900,
        iterations: Infinity,
        direction: "alternate",
        easing: ease.inOut,
      });
    if (b) made.push(b);
    for (const a of made) {
      a.playbackRate = 0.22;
      a.pause();
    }
    anims.current = made;
    return () => {
      for (const a of made) a.cancel();
      anims.current = [];
    };
  }, []);

  useEffect(() => {
    const again = () => setWatch((n) => n + 1);
    const offCalm = onCalmChange(again);
    const offHidden = onHiddenChange(again);
    return () => {
      offCalm();
      offHidden();
    };
  }, []);

  useEffect(() => {
    const list = anims.current;
    if (list.length === 0) return;
    const watched = !isCalm() && !isWindowHidden();
    const playing = list[0]!.playState === "running";
    if (phase.name === "off") {
      const t = setTimeout(() => {
        for (const a of list) a.pause();
      }, stopDelayMs);
      return () => clearTimeout(t);
    }
    changeRate(list, phase.rate, playing && watched, rate.current);
    for (const a of list) {
      if (watched) a.play();
      else a.pause();
    }
  }, [phase.name, phase.rate, watch]);

  return (
    <span
      ref={box}
      className="power-aura"
      data-phase={phase.name}
      data-warm={phase.warm || undefined}
      aria-hidden="true"
    >
      <span className="aura-breath">
        <span className="aura-scale">
          <i className="aura-layer aura-l1" />
          <i className="aura-layer aura-l2" />
          <i className="aura-layer aura-l3" />
        </span>
      </span>
    </span>
  );
}

const frontWave = "M0 46 Q150 6 300 46 T600 46 T900 46 T1200 46 V100 H0Z";
const backWave = "M0 58 Q150 94 300 58 T600 58 T900 58 T1200 58 V100 H0Z";

function Water() {
  const wave = (d: string, cls: string) => (
    <svg className={cls} viewBox="0 0 1200 100" preserveAspectRatio="none" aria-hidden="true">
      <path d={d} />
    </svg>
  );
  return (
    <span className="power-water" aria-hidden="true">
      <span className="water-set water-cool">
        {wave(backWave, "wave wave-back")}
        {wave(frontWave, "wave wave-front")}
      </span>
      <span className="water-set water-warm">
        {wave(backWave, "wave wave-back")}
        {wave(frontWave, "wave wave-front")}
      </span>
    </span>
  );
}

function enterIcon(el: HTMLElement, first: boolean): void {
  if (first) return;
  animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: 260, fill: "backwards" });
  if (!reducedMotion())
    animate(el, [{ transform: "scale(0.5) rotate(-30deg)" }, { transform: "none" }], {
      duration: 680,
      easing: ease.spring,
    });
}

function exitIcon(el: HTMLElement): Animation | null {
  return animate(
    el,
    [{ opacity: 1 }, { opacity: 0, transform: reducedMotion() ? "none" : "scale(0.6) rotate(24deg)" }],
    { duration: 200, fill: "forwards" },
  );
}

function enterText(el: HTMLElement, first: boolean): void {
  if (first) return;
  animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: 300, delay: 60, fill: "backwards" });
  if (!reducedMotion())
    animate(el, [{ transform: "translateY(8px)" }, { transform: "none" }], {
      duration: 620,
      delay: 60,
      easing: ease.spring,
      fill: "backwards",
    });
}

function exitText(el: HTMLElement): Animation | null {
  return animate(el, [{ opacity: 1 }, { opacity: 0, transform: reducedMotion() ? "none" : "translateY(-8px)" }], {
    duration: 180,
    fill: "forwards",
  });
}

// A ring that spreads from the centre once a connection is made.
function connectedRipple(button: HTMLElement): void {
  if (reducedMotion()) return;
  const dot = document.createElement("span");
  dot.className = "power-ripple";
  button.appendChild(dot);
  const a = animate(
    dot,
    [
      { transform: "translate(-50%, -50%) scale(0)", opacity: 0.55 },
      { transform: "translate(-50%, -50%) scale(15)", opacity: 0 },
    ],
    { duration: 1200, easing: ease.smooth },
  );
  if (!a) dot.remove();
  else a.onfinish = a.oncancel = () => dot.remove();
}

export function PowerButton(props: {
  state: string;
  label: string;
  icon: IconName;
  busy?: boolean;
  disabled: boolean;
  onClick: () => void;
}) {
  const { state } = props;
  const resting = useResting(state);
  const phase = auraPhase(state, resting);
  const button = useRef<HTMLButtonElement>(null);
  const last = useRef<string | null>(null);

  useLayoutEffect(() => {
    const el = button.current;
    if (!el) return;
    for (const a of el.querySelectorAll<HTMLElement>(".wave")) {
      for (const anim of a.getAnimations()) anim.playbackRate = waveRate(state);
    }
    const before = last.current;
    last.current = state;
    if (before === null || before === state) return;
    if (state === "error") shake(el);
    else squash(el, state === "connected" ? 0.9 : 0.6);
    if (state === "connected") connectedRipple(el);
  }, [state]);

  return (
    <div
      className="power-wrap"
      data-state={state}
      data-resting={(resting && (state === "connecting" || state === "reconnecting")) || undefined}
    >
      <span className="power-halo" aria-hidden="true">
        <i className="tint-ok" />
        <i className="tint-warn" />
        <i className="tint-err" />
      </span>
      <AuraCss phase={phase} />
      <button
        ref={button}
        type="button"
        className="power"
        disabled={props.disabled}
        aria-label={props.label}
        onPointerDown={(e) => {
          if (!props.disabled) ripple(e.currentTarget, e);
        }}
        onClick={props.onClick}
      >
        <span className="power-tints" aria-hidden="true">
          <i className="tint-busy" />
          <i className="tint-ok" />
          <i className="tint-warn" />
          <i className="tint-err" />
        </span>
        <Water />
        <span className="power-rim" aria-hidden="true">
          <i className="ring-idle" />
          <i className="ring-ok" />
          <i className="ring-warn" />
          <i className="ring-err" />
        </span>
        <span className="power-arc" aria-hidden="true" />
        <span className="power-label" aria-hidden="true">
          <span className="power-icon">
            <Swap swapKey={props.busy ? "busy" : props.icon} layerClass="power-swap" enter={enterIcon} exit={exitIcon}>
              {props.busy ? <span className="spinner" /> : <Icon name={props.icon} />}
            </Swap>
          </span>
          <span className="power-text">
            <Swap swapKey={props.label} layerClass="power-swap" enter={enterText} exit={exitText}>
              {props.label}
            </Swap>
          </span>
        </span>
      </button>
    </div>
  );
}
