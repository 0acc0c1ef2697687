// The fading edges of scrolled screens and sheets, and smooth scrolling for a mouse wheel (a touchpad keeps the
// web view's own scrolling).
import { reducedMotion } from "../controls/motion";

const edgeTargets = ".screen, .sheet-body";

// Fade sizes for a scroll position: the top grows with the distance scrolled, the bottom with what is left.
export function edgeFades(top: number, scrollHeight: number, clientHeight: number): { top: number; bottom: number } {
  const range = scrollHeight - clientHeight;
  if (range < 2) return { top: 0, bottom: 0 };
  return { top: Math.round(Math.min(56, 2.2 * top)), bottom: Math.round(Math.min(40, range - top)) };
}

// A screen's fade is drawn by its layer, which has the screen's box, rather than by the scroller itself: the engine
// repaints a masked scroller whole each time anything inside it is laid out again (the status line's clock, every
// second), while a masked box that does not scroll repaints only what changed.
const edgeHolders = ".screen-layer";

function writeEdges(el: HTMLElement, top: string, bottom: string, on: boolean): void {
  if (el.style.getPropertyValue("--edge-top") !== top) el.style.setProperty("--edge-top", top);
  if (el.style.getPropertyValue("--edge-bottom") !== bottom) el.style.setProperty("--edge-bottom", bottom);
  if (el.hasAttribute("data-edge") !== on) el.toggleAttribute("data-edge", on);
}

function paintEdges(el: HTMLElement): void {
  const f = edgeFades(el.scrollTop, el.scrollHeight, el.clientHeight);
  const top = `${f.top}px`;
  const bottom = `${Math.max(0, f.bottom)}px`;
  const on = f.top > 0 || f.bottom > 0;
  writeEdges(el, top, bottom, on);
  const holder = el.parentElement;
  if (holder?.matches(edgeHolders)) writeEdges(holder, top, bottom, on);
}

let framePending = false;

function paintAll(): void {
  if (framePending) return;
  framePending = true;
  requestAnimationFrame(() => {
    framePending = false;
    for (const el of document.querySelectorAll<HTMLElement>(edgeTargets)) paintEdges(el);
  });
}

export function scrollEdges(): void {
  document.addEventListener(
    "scroll",
    (e) => {
      const el = e.target;
      if (el instanceof HTMLElement && el.matches(edgeTargets)) paintEdges(el);
    },
    { capture: true, passive: true },
  );
  document.addEventListener("transitionend", (e) => {
    if (/^(margin|padding|height)/.test(e.propertyName)) paintAll();
  });
  window.addEventListener("resize", paintAll);
  new MutationObserver(paintAll).observe(document.documentElement, { childList: true, subtree: true });
  void document.fonts?.ready.then(paintAll);
  paintAll();
}

export type WheelKind = "колесо" | "тачпад" | "мимо";

export interface WheelNote {
  deltaY: number;
  deltaMode: number;
  wheelDeltaY: number | undefined;
  cancelable: boolean;
  kind: WheelKind;
  gapMs: number;
}

// A wheel turns in whole notches; a touchpad sends small, uneven pixel steps, and keeps doing so in a burst.
export function wheelKind(
  e: { deltaMode: number; deltaY: number; wheelDeltaY?: number },
  previousTouchpadGapMs: number | null,
): "wheel" | "touchpad" {
  if (e.deltaMode !== 0) return "wheel";
  if (previousTouchpadGapMs !== null && previousTouchpadGapMs < 140) return "touchpad";
  if (e.wheelDeltaY === undefined) return Number.isInteger(e.deltaY) && Math.abs(e.deltaY) >= 50 ? "wheel" : "touchpad";
  return e.wheelDeltaY !== 0 && e.wheelDeltaY % 120 === 0 ? "wheel" : "touchpad";
}

interface Glide {
  el: HTMLElement;
  pos: number;
  target: number;
  speed: number;
  written: number;
}

const glides = new Map<HTMLElement, Glide>();
let running = false;
let lastFrame = 0;
let last: { el: HTMLElement; dir: number; at: number } | null = null;
let boost = 1;
let lastTouchpadAt = -Infinity;
let debug: ((n: WheelNote) => void) | null = null;
let lastEventAt = 0;

export function onWheelNote(fn: ((n: WheelNote) => void) | null): void {
  debug = fn;
}

export function stopSmoothScroll(): void {
  glides.clear();
}

function canScroll(el: HTMLElement): boolean {
  const oy = getComputedStyle(el).overflowY;
  return (oy === "auto" || oy === "scroll") && el.scrollHeight - el.clientHeight > 1;
}

function canMove(el: HTMLElement, dir: number): boolean {
  return dir > 0 ? el.scrollTop < el.scrollHeight - el.clientHeight - 0.5 : el.scrollTop > 0.5;
}

function scrollerFor(target: EventTarget | null, dir: number, now: number): HTMLElement | null {
  const chain: HTMLElement[] = [];
  for (let n = target instanceof Element ? target : null; n; n = n.parentElement)
    if (n instanceof HTMLElement && canScroll(n)) chain.push(n);
  if (last && last.dir === dir && now - last.at < 220 && chain.includes(last.el)) return last.el;
  return chain.find((el) => canMove(el, dir)) ?? null;
}

function frame(now: number): void {
  const dt = lastFrame === 0 ? 1 / 60 : Math.min(0.05, (now - lastFrame) / 1000);
  lastFrame = now;
  for (const g of glides.values()) {
    const el = g.el;
    if (!el.isConnected || el.closest("[inert]") || reducedMotion() || Math.abs(el.scrollTop - g.written) > 1.5) {
      glides.delete(el);
      continue;
    }
    // A critically damped spring of stiffness 36 towards the target.
    const k = 36;
    const c = 2 * Math.sqrt(k);
    g.speed += (k * (g.target - g.pos) - c * g.speed) * dt;
    g.pos += g.speed * dt;
    const max = el.scrollHeight - el.clientHeight;
    let done = false;
    if (g.pos <= 0 || g.pos >= max) {
      g.pos = Math.max(0, Math.min(max, g.pos));
      done = true;
    }
    if (Math.abs(g.target - g.pos) < 0.4 && Math.abs(g.speed) < 8) {
      g.pos = g.target;
      done = true;
    }
    el.scrollTop = g.pos;
    g.written = el.scrollTop;
    if (done) glides.delete(el);
  }
  if (glides.size > 0) requestAnimationFrame(frame);
  else {
    running = false;
    lastFrame = 0;
  }
}

function onWheel(e: WheelEvent): void {
  const now = performance.now();
  const gap = now - lastEventAt;
  lastEventAt = now;
  const legacy = (e as WheelEvent & { wheelDeltaY?: number }).wheelDeltaY;
  const note = (kind: WheelKind) =>
    debug?.({
      deltaY: e.deltaY,
      deltaMode: e.deltaMode,
      wheelDeltaY: legacy,
      cancelable: e.cancelable,
      kind,
      gapMs: Math.round(gap),
    });
  if (e.defaultPrevented || e.ctrlKey || reducedMotion() || e.deltaY === 0 || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
    note("мимо");
    return;
  }
  const sinceTouchpad = now - lastTouchpadAt;
  const kind = wheelKind(
    { deltaMode: e.deltaMode, deltaY: e.deltaY, wheelDeltaY: legacy },
    Number.isFinite(sinceTouchpad) ? sinceTouchpad : null,
  );
  if (kind === "touchpad" || !e.cancelable) {
    if (kind === "touchpad") lastTouchpadAt = now;
    stopSmoothScroll();
    note("тачпад");
    return;
  }
  note("колесо");
  const dir = Math.sign(e.deltaY);
  const el = scrollerFor(e.target, dir, now);
  if (!el) return;
  e.preventDefault();
  const distance = e.deltaMode === 1 ? e.deltaY * 40 : e.deltaMode === 2 ? e.deltaY * 0.9 * el.clientHeight : e.deltaY;
  const sameRun = last !== null && last.dir === dir && now - last.at < 110;
  boost = sameRun ? Math.min(1.8, boost + 0.12) : 1;
  const turned = last !== null && last.dir !== dir;
  last = { el, dir, at: now };
  const max = el.scrollHeight - el.clientHeight;
  const g = glides.get(el);
  const from = g && !turned ? g.target : el.scrollTop;
  const target = Math.max(0, Math.min(max, from + distance * boost));
  if (g) g.target = target;
  else glides.set(el, { el, pos: el.scrollTop, target, speed: 0, written: el.scrollTop });
  if (!running) {
    running = true;
    requestAnimationFrame(frame);
  }
}

const quietKeys = new Set(["Shift", "Control", "Alt", "Meta", "CapsLock"]);

export function wheelScroll(): void {
  window.addEventListener("wheel", onWheel, { passive: false });
  window.addEventListener("keydown", (e) => {
    if (!quietKeys.has(e.key)) stopSmoothScroll();
  });
  window.addEventListener("pointerdown", stopSmoothScroll, true);
}
