// Whether anybody is looking: the hidden and calm states that let polling and animations rest.

const defaultIdleMs = 25_000;
export const blobBusyMs = 20_000;

let idleMs = defaultIdleMs;
let started = false;
let changing = false;
let minimised = false;
let calm = false;
let hidden = false;
let timer: ReturnType<typeof setTimeout> | null = null;
const hiddenListeners = new Set<(hidden: boolean) => void>();
const calmListeners = new Set<(calm: boolean) => void>();

function root(): HTMLElement {
  return document.documentElement;
}

function setCalm(value: boolean): void {
  if (calm === value) return;
  calm = value;
  root().toggleAttribute("data-calm", value);
  for (const fn of [...calmListeners]) fn(value);
}

function recomputeHidden(): void {
  const value = document.visibilityState === "hidden" || minimised;
  if (value === hidden) return;
  hidden = value;
  root().toggleAttribute("data-hidden", value);
  for (const fn of [...hiddenListeners]) fn(value);
}

function restartIdle(): void {
  if (timer) clearTimeout(timer);
  setCalm(false);
  timer = setTimeout(() => setCalm(true), changing ? idleMs * 2 : idleMs);
}

function wake(): void {
  if (minimised) {
    minimised = false;
    recomputeHidden();
  }
  restartIdle();
}

export function startIdleWatch(ms?: number): void {
  if (started) return;
  started = true;
  if (ms && ms > 0) idleMs = ms;
  const opts = { passive: true, capture: true } as const;
  for (const type of ["pointermove", "pointerdown", "keydown", "wheel", "touchstart"]) {
    window.addEventListener(type, wake, opts);
  }
  window.addEventListener("focus", wake);
  document.addEventListener("visibilitychange", () => {
    const visible = document.visibilityState === "visible";
    if (visible) minimised = false;
    recomputeHidden();
    if (visible) restartIdle();
  });
  recomputeHidden();
  restartIdle();
}

export function isWindowHidden(): boolean {
  return hidden;
}

export function isCalm(): boolean {
  return calm;
}

export function onHiddenChange(fn: (hidden: boolean) => void): () => void {
  hiddenListeners.add(fn);
  return () => hiddenListeners.delete(fn);
}

export function onCalmChange(fn: (calm: boolean) => void): () => void {
  calmListeners.add(fn);
  return () => calmListeners.delete(fn);
}

export function setConnectionChanging(value: boolean): void {
  if (changing === value) return;
  changing = value;
  if (started) restartIdle();
}

export function markMinimised(): void {
  minimised = true;
  recomputeHidden();
}
