// Numbers and times as the screens write them.

// Seconds left as "M:SS", rounded up and never below 0:00; minutes are neither padded nor capped at 59.
export function formatCountdown(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.ceil(seconds)) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// Elapsed whole seconds as "M:SS", or "H:MM:SS" from one hour on.
export function formatElapsed(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

const nb = "\u00a0";

function roundHalfUp(value: number, step: number): number {
  return Math.floor(value / step + 0.5) * step;
}

// A rate in bytes per second as bits: tens of kbit/s, then fifties, then Mbit/s with one decimal, then whole.
export function formatSpeed(bytesPerSecond: number): string {
  const kbit = (Math.max(0, bytesPerSecond) * 8) / 1000;
  if (kbit < 100) return `${roundHalfUp(kbit, 10)}${nb}Кбит/с`;
  if (kbit < 1000) {
    const r = roundHalfUp(kbit, 50);
    return r >= 1000 ? `1,0${nb}Мбит/с` : `${r}${nb}Кбит/с`;
  }
  const mbit = kbit / 1000;
  if (mbit < 100) return `${(roundHalfUp(mbit * 10, 1) / 10).toFixed(1).replace(".", ",")}${nb}Мбит/с`;
  return `${roundHalfUp(mbit, 1)}${nb}Мбит/с`;
}
