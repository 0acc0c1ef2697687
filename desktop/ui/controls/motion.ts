// The motion vocabulary: easing curves and the animation operations every screen shares.

const springPoints =
  "0, 0.0319, 0.1116, 0.2188, 0.3384, 0.4591, 0.5733, 0.6764, 0.7657, 0.8403, 0.9004, 0.9472, 0.9821, 1.0068, 1.0231, " +
  "1.0328, 1.0375, 1.0383, 1.0366, 1.0333, 1.029, 1.0244, 1.0198, 1.0155, 1.0116, 1.0083, 1.0056, 1.0034, 1.0017, " +
  "1.0005, 0.9996, 0.999, 1";

function springCurve(): string {
  const linear = `linear(${springPoints})`;
  return typeof CSS !== "undefined" && CSS.supports?.("transition-timing-function", linear)
    ? linear
    : "cubic-bezier(0.34, 1.36, 0.64, 1)";
}

export const ease = {
  out: "cubic-bezier(0.2, 0, 0, 1)",
  smooth: "cubic-bezier(0.22, 1, 0.36, 1)",
  fade: "cubic-bezier(0.33, 1, 0.68, 1)",
  sheet: "cubic-bezier(0.32, 0.72, 0, 1)",
  inOut: "cubic-bezier(0.45, 0, 0.55, 1)",
  get spring() {
    return springCurve();
  },
};

export function reducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

let epoch = 0;

export function animate(el: Element, frames: Keyframe[], options: KeyframeAnimationOptions): Animation | null {
  if (typeof (el as HTMLElement).animate !== "function") return null;
  epoch += 1;
  (el as HTMLElement).style.setProperty("--anim-epoch", String(epoch));
  return (el as HTMLElement).animate(frames, options);
}

function rendered(el: Element): boolean {
  return (el as HTMLElement).getClientRects?.().length > 0;
}

export interface FadeOptions {
  delay?: number;
  fadeDur?: number;
  dur?: number;
  x?: number;
  y?: number;
  scale?: number;
  easing?: string;
}

export function fadeIn(el: Element, o: FadeOptions = {}): Animation[] {
  const delay = o.delay ?? 0;
  if (reducedMotion()) {
    const a = animate(el, [{ opacity: 0 }, { opacity: 1 }], {
      duration: 180,
      delay: Math.min(delay, 60),
      fill: "backwards",
    });
    return a ? [a] : [];
  }
  const out: Animation[] = [];
  const fade = animate(el, [{ opacity: 0 }, { opacity: 1 }], {
    duration: o.fadeDur ?? 420,
    delay,
    easing: ease.fade,
    fill: "backwards",
  });
  if (fade) out.push(fade);
  if (o.x !== undefined || o.y !== undefined || o.scale !== undefined) {
    const from = `translate(${o.x ?? 0}px, ${o.y ?? 0}px) scale(${o.scale ?? 1})`;
    const move = animate(el, [{ transform: from }, { transform: "none" }], {
      duration: o.dur ?? 680,
      delay,
      easing: o.easing ?? ease.smooth,
      fill: "backwards",
      composite: "add",
    });
    if (move) out.push(move);
  }
  return out;
}

export interface StaggerOptions extends FadeOptions {
  step?: number;
  max?: number;
}

export function staggerIn(elements: Iterable<Element>, o: StaggerOptions = {}): void {
  const step = o.step ?? 45;
  const max = o.max ?? 9;
  let i = 0;
  for (const el of elements) {
    if (!rendered(el)) continue;
    fadeIn(el, { ...o, delay: (o.delay ?? 0) + Math.min(i, max) * step });
    i += 1;
  }
}

let holdUntil = 0;

export const entranceHold = {
  until(ms: number): void {
    holdUntil = Date.now() + ms;
  },
  left(): number {
    return Math.max(0, holdUntil - Date.now());
  },
};

export function expandIn(el: HTMLElement, delay = 0): Animation | null {
  if (reducedMotion())
    return animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: 180, delay, fill: "backwards" });
  const cs = getComputedStyle(el);
  const a = animate(
    el,
    [
      { height: "0px", marginTop: "0px", paddingTop: "0px", paddingBottom: "0px", opacity: 0, overflow: "hidden" },
      {
        height: `${el.offsetHeight}px`,
        marginTop: cs.marginTop,
        paddingTop: cs.paddingTop,
        paddingBottom: cs.paddingBottom,
        opacity: 1,
        overflow: "hidden",
      },
    ],
    { duration: 500, delay, easing: ease.smooth, fill: "backwards" },
  );
  return a;
}

export function squash(el: Element, strength = 1): Animation | null {
  if (reducedMotion()) return null;
  const n = 0.06 * strength;
  return animate(
    el,
    [
      { transform: "scale(1, 1)", offset: 0 },
      { transform: `scale(${1 + n}, ${1 - n})`, offset: 0.22 },
      { transform: `scale(${1 - 0.6 * n}, ${1 + 0.6 * n})`, offset: 0.48 },
      { transform: `scale(${1 + 0.25 * n}, ${1 - 0.25 * n})`, offset: 0.72 },
      { transform: "scale(1, 1)", offset: 1 },
    ],
    { duration: 760, easing: "ease-out" },
  );
}

export function shake(el: Element): Animation | null {
  if (reducedMotion()) return null;
  return animate(
    el,
    [
      { transform: "translateX(0)", offset: 0 },
      { transform: "translateX(-9px)", offset: 0.15 },
      { transform: "translateX(7px)", offset: 0.35 },
      { transform: "translateX(-4px)", offset: 0.55 },
      { transform: "translateX(2px)", offset: 0.75 },
      { transform: "translateX(0)", offset: 1 },
    ],
    { duration: 560, easing: ease.out },
  );
}

// A hint that the user put away fades out 6 px down over 160 ms; then, or at once without animations, `then` runs.
export function fadeHintOut(el: Element | null, then: () => void): void {
  const a =
    el &&
    animate(el, [{ opacity: 1 }, { opacity: 0, transform: "translateY(6px)" }], { duration: 160, fill: "forwards" });
  if (a) a.onfinish = then;
  else then();
}

const inertTimers = new WeakMap<HTMLElement, ReturnType<typeof setTimeout>>();

export function holdInert(el: HTMLElement, ms = 500): void {
  const old = inertTimers.get(el);
  if (old) clearTimeout(old);
  el.inert = true;
  inertTimers.set(
    el,
    setTimeout(() => {
      el.inert = false;
      inertTimers.delete(el);
    }, ms),
  );
}

export function reorder(
  container: HTMLElement,
  change: () => void,
  o: { dur?: number; enter?: (el: HTMLElement) => void; hold?: boolean } = {},
): void {
  if (reducedMotion()) {
    change();
    return;
  }
  const dur = o.dur ?? 620;
  const before = new Map<Element, number>();
  for (const child of Array.from(container.children)) before.set(child, child.getBoundingClientRect().top);
  change();
  for (const child of Array.from(container.children) as HTMLElement[]) {
    const top = before.get(child);
    if (top === undefined) {
      o.enter?.(child);
      continue;
    }
    const dy = top - child.getBoundingClientRect().top;
    if (Math.abs(dy) < 0.5) continue;
    animate(child, [{ transform: `translateY(${dy}px)` }, { transform: "none" }], {
      duration: dur,
      easing: ease.spring,
    });
    if (o.hold) holdInert(child, dur);
  }
}

export function ripple(el: HTMLElement, ev: { clientX: number; clientY: number }): void {
  if (reducedMotion()) return;
  const box = el.getBoundingClientRect();
  const sx = el.offsetWidth ? box.width / el.offsetWidth : 1;
  const sy = el.offsetHeight ? box.height / el.offsetHeight : 1;
  const dot = document.createElement("span");
  dot.className = "ripple";
  dot.style.left = `${(ev.clientX - box.left) / sx}px`;
  dot.style.top = `${(ev.clientY - box.top) / sy}px`;
  el.appendChild(dot);
  const size = Math.round((Math.hypot(el.offsetWidth, el.offsetHeight) / 8) * 10) / 10;
  const a = animate(
    dot,
    [
      { transform: "translate(-50%, -50%) scale(0)", opacity: 1 },
      { transform: `translate(-50%, -50%) scale(${size})`, opacity: 0 },
    ],
    {
      duration: 820,
      easing: ease.smooth,
    },
  );
  if (!a) dot.remove();
  else a.onfinish = a.oncancel = () => dot.remove();
}

const virtualTime = typeof location !== "undefined" && new URLSearchParams(location.search).get("vt") === "1";

export function frameScheduler(fn: () => void): () => void {
  if (virtualTime) {
    const t = setTimeout(fn, 16);
    return () => clearTimeout(t);
  }
  const id = requestAnimationFrame(fn);
  return () => cancelAnimationFrame(id);
}
