// The glow behind every screen and its one intro wave: a ground plane of dots seen in perspective that a drop
// strikes once, drawn on a canvas for 2.6 s and then gone for the window's life.
import { useEffect, useRef, useState } from "react";
import { frameScheduler, reducedMotion } from "../controls/motion";
import { isWindowHidden, onHiddenChange } from "../frame/idle";

export type BackdropTone = "idle" | "ok" | "warn" | "err";

const maxDots = 4000;
const step = 14;

export interface WaveField {
  count: number;
  x: Float32Array; // plane position across, in plane units
  z: Float32Array; // depth, 1 at the impact row's scale
  phase: Float32Array;
  f: number;
  horizon: number;
  impactZ: number;
}

// A fixed-seed generator, so that every run looks the same.
function xorshift(seed: number): () => number {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s / 4294967296;
  };
}

export function waveField(width: number, height: number): WaveField {
  const H = 1.03 * height;
  const f = (H - 0.05 * height) / 0.75;
  const horizon = H - f;
  const x = new Float32Array(maxDots);
  const z = new Float32Array(maxDots);
  const phase = new Float32Array(maxDots);
  const rand = xorshift(0x9e3779b9);
  const gap = step / f;
  const half = (width / 2 + 24) / f;
  let count = 0;
  let row = 0;
  for (let depth = 0.985; depth <= 4 && count < maxDots; depth /= 1 - step / f, row++) {
    const reach = half * depth;
    const shift = row % 2 === 1 ? gap / 2 : 0;
    for (let px = -reach + shift; px <= reach && count < maxDots; px += gap) {
      x[count] = px;
      z[count] = depth;
      phase[count] = rand();
      count++;
    }
  }
  // The depth whose row projects to 68 % of the height: y = horizon + f / z.
  const impactZ = f / (0.68 * height - horizon);
  return { count, x, z, phase, f, horizon, impactZ };
}

const easeOutCubic = (t: number) => 1 - (1 - Math.min(1, Math.max(0, t))) ** 3;
const easeInOutSine = (t: number) => -(Math.cos(Math.PI * Math.min(1, Math.max(0, t))) - 1) / 2;
const smooth = (a: number, b: number, v: number) => {
  const t = Math.min(1, Math.max(0, (v - a) / (b - a)));
  return t * t * (3 - 2 * t);
};

export const waveTimes = { impact: 120, cards: 780, glow: 1150, dissolve: 1400, end: 2600 };

const sigma = 0.3;

export function rippleAt(d: number, s: number): number {
  const u = d - 2.2 * s;
  if (s <= 0 || u > 4 * sigma || u < -5 * sigma) return 0;
  return (
    (0.08 *
      Math.exp(-s) *
      (1 - Math.exp(-s / 0.045)) *
      Math.exp(-(u * u) / (2 * sigma * sigma)) *
      Math.cos((2 * Math.PI * u) / 0.34)) /
    Math.sqrt(1 + d / 0.6)
  );
}

// Ten colours from deep blue through cyan to near white.
const ramp = Array.from({ length: 10 }, (_, i) => {
  const t = i / 9;
  const mid = [51, 207, 245];
  const a = t < 0.5 ? [27, 69, 214] : mid;
  const b = t < 0.5 ? mid : [214, 246, 255];
  const k = t < 0.5 ? t * 2 : (t - 0.5) * 2;
  const c = a.map((v, j) => Math.round(v + (b[j]! - v) * k));
  return `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${(i + 1) / 10})`;
});

function playWave(canvas: HTMLCanvasElement, done: () => void): () => void {
  const ctx = canvas.getContext("2d");
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (!ctx || w === 0 || h === 0) {
    done();
    return () => undefined;
  }
  const ratio = Math.min(2, window.devicePixelRatio || 1);
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  ctx.scale(ratio, ratio);
  const field = waveField(w, h);
  const n = field.count;
  const px = new Float32Array(n);
  const py = new Float32Array(n);
  const radius = new Float32Array(n);
  const bucket = new Uint8Array(n);
  const glow = new Float32Array(n);
  const order = new Uint16Array(n);
  const counts = new Uint32Array(11);
  const sprite = document.createElement("canvas");
  const spriteSize = Math.round(28 * ratio);
  sprite.width = sprite.height = spriteSize;
  const sctx = sprite.getContext("2d");
  if (sctx) {
    const g = sctx.createRadialGradient(
      spriteSize / 2,
      spriteSize / 2,
      0,
      spriteSize / 2,
      spriteSize / 2,
      spriteSize / 2,
    );
    g.addColorStop(0, "rgba(155, 232, 255, 0.9)");
    g.addColorStop(1, "rgba(47, 124, 246, 0)");
    sctx.fillStyle = g;
    sctx.fillRect(0, 0, spriteSize, spriteSize);
  }
  const impactX = w / 2;
  const impactY = field.horizon + field.f / field.impactZ;
  let t0 = -1;
  let stopped = false;
  let cancel: () => void = () => undefined;

  const draw = () => {
    if (stopped) return;
    const now = performance.now();
    if (t0 < 0) t0 = now;
    const ms = now - t0;
    if (ms >= waveTimes.end) {
      stopped = true;
      done();
      return;
    }
    const s = (ms - waveTimes.impact) / 1000;
    const show = easeOutCubic(ms / 260);
    const fade = 1 - easeInOutSine((ms - waveTimes.dissolve) / 1200);
    const flash = s < 0 ? 0 : Math.min(1, s / 0.06) * Math.exp(-Math.max(0, s - 0.06) / 0.22);
    counts.fill(0);
    let shown = 0;
    for (let i = 0; i < n; i++) {
      const z = field.z[i]!;
      const dx = field.x[i]!;
      const dz = z - field.impactZ;
      const d = Math.hypot(dx, dz);
      const r = rippleAt(d, s);
      const x = impactX + (field.f * dx) / z;
      const y = field.horizon + (field.f * (1 - r)) / z;
      if (x < -4 || x > w + 4 || y < -4 || y > h + 4) continue;
      const depth = (z - 1) / 3;
      const lift = Math.min(1, Math.max(0, r / 0.08));
      const passed = s > 0 ? smooth(2.2 * s + 0.15, 2.2 * s - 0.36, d) : 0;
      const near = smooth(0, 0.55, 1 - depth) * smooth(0, 0.14 * h, y);
      const fadeOut = Math.min(1, Math.max(0, fade * 1.6 - depth * 0.6));
      const twinkle = 0.85 + 0.15 * Math.sin(5.1 * Math.max(0, s) + 40 * field.phase[i]!);
      let b = (0.16 + 0.3 * passed + 1.5 * lift) * (1 - 0.4 * depth) * near * show * fadeOut * twinkle;
      b += 0.9 * flash * Math.exp(-(d * d) / 0.06) * near * fadeOut;
      if (b < 0.03) continue;
      const k = Math.min(9, Math.floor(Math.min(1, b) * 10));
      px[shown] = x;
      py[shown] = y;
      radius[shown] = Math.min(2.2, Math.max(0.42, (1.32 / z ** 0.85) * (1 + 0.75 * lift)));
      bucket[shown] = k;
      glow[shown] = lift > 0.45 && depth < 0.7 ? (lift - 0.45) * 1.8 * fadeOut * show : 0;
      counts[k + 1]!++;
      shown++;
    }
    // A counting sort by bucket, so that each bucket is one path.
    for (let k = 1; k <= 10; k++) counts[k]! += counts[k - 1]!;
    const start = counts.slice(0, 10);
    for (let i = 0; i < shown; i++) order[start[bucket[i]!]!++] = i;

    ctx.clearRect(0, 0, w, h);
    if (flash > 0.01) {
      ctx.save();
      ctx.translate(impactX, impactY);
      ctx.scale(1, 0.42);
      const rr = 40 + 70 * (1 - flash);
      const g = ctx.createRadialGradient(0, 0, 0, 0, 0, rr);
      g.addColorStop(0, `rgba(190, 240, 255, ${0.6 * flash})`);
      g.addColorStop(1, "rgba(47, 124, 246, 0)");
      ctx.fillStyle = g;
      ctx.fillRect(-rr, -rr, rr * 2, rr * 2);
      ctx.restore();
    }
    for (let k = 0; k < 10; k++) {
      const from = counts[k]!;
      const to = counts[k + 1]!;
      if (from === to) continue;
      ctx.beginPath();
      for (let j = from; j < to; j++) {
        const i = order[j]!;
        ctx.moveTo(px[i]! + radius[i]!, py[i]!);
        ctx.arc(px[i]!, py[i]!, radius[i]!, 0, Math.PI * 2);
      }
      ctx.fillStyle = ramp[k]!;
      ctx.fill();
    }
    ctx.globalCompositeOperation = "lighter";
    for (let j = counts[3]!; j < shown; j++) {
      const i = order[j]!;
      if (glow[i]! <= 0) continue;
      const size = 10 + 16 * radius[i]!;
      ctx.globalAlpha = Math.min(1, glow[i]!);
      ctx.drawImage(sprite, px[i]! - size / 2, py[i]! - size / 2, size, size);
    }
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = "source-over";
    cancel = frameScheduler(draw);
  };
  cancel = frameScheduler(draw);
  return () => {
    stopped = true;
    cancel();
  };
}

let wavePlayed = false;

export function Backdrop(props: { up: boolean; tone: BackdropTone; warm: boolean; start: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [playing, setPlaying] = useState(false);
  const [ready, setReady] = useState(wavePlayed);
  const [early, setEarly] = useState(false);
  // Once asked to start, the wave is under way whatever the props do next.
  const go = useRef(false);
  if (props.start || early) go.current = true;

  useEffect(() => {
    const t = setTimeout(() => setEarly(true), 2000);
    return () => clearTimeout(t);
  }, []);

  useEffect(() => {
    if (!go.current || wavePlayed) return;
    wavePlayed = true;
    const el = canvas.current;
    if (!el || reducedMotion() || isWindowHidden() || typeof el.getContext !== "function") {
      setReady(true);
      return;
    }
    setPlaying(true);
    let finished = false;
    const glow = setTimeout(() => setReady(true), waveTimes.glow);
    const end = () => {
      finished = true;
      setPlaying(false);
      setReady(true);
    };
    const stop = playWave(el, end);
    const offHidden = onHiddenChange((hidden) => {
      if (!hidden) return;
      stop();
      end();
    });
    return () => {
      clearTimeout(glow);
      offHidden();
      stop();
      // Unmounted before its end (a remount in development): the next mount plays it.
      if (!finished) wavePlayed = false;
    };
  }, [go.current]);

  return (
    <div
      className="backdrop"
      aria-hidden="true"
      data-up={props.up || undefined}
      data-tone={props.tone}
      data-warm={props.warm || undefined}
      data-ready={ready || undefined}
    >
      <i className="bd-glow bd-base" />
      <i className="bd-glow bd-cyan" />
      <i className="bd-glow bd-ok" />
      <i className="bd-glow bd-warn" />
      <i className="bd-glow bd-warm" />
      <canvas ref={canvas} className="bd-wave" hidden={ready && !playing} />
    </div>
  );
}
