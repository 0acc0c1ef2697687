// Numbers and times as the screens write them.

// Seconds left as "M:SS", rounded up and never below 0:00; minutes are neither padded nor capped at 59.
export function formatCountdown(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.ceil(seconds)) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
