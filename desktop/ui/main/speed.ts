// The speed meter: rates from the counters of successive statuses, zeros when the counters stop coming.
import { useEffect, useRef, useState } from "react";

export interface Rates {
  down: number;
  up: number;
}

const staleMs = 12_000;
const idleAfterMs = 4500;
const idleStepMs = 3000;

// The meter's steps, apart from React so that the rules can be followed one by one.
export class SpeedMeter {
  private last: { t: number; rx: number; tx: number; idle: boolean } | null = null;

  // A status's counters at time t; gives the rates, or null when this step cannot measure.
  sample(t: number, rx: number, tx: number): Rates | null {
    const prev = this.last;
    this.last = { t, rx, tx, idle: false };
    if (!prev) return null;
    let elapsed = t - prev.t;
    if (elapsed <= 0 || elapsed > staleMs || rx < prev.rx || tx < prev.tx) return null;
    if (prev.idle && elapsed < idleStepMs) elapsed = idleStepMs;
    return { down: ((rx - prev.rx) * 1000) / elapsed, up: ((tx - prev.tx) * 1000) / elapsed };
  }

  // The timer's step: zeros while the last counters are recent, nothing once they are stale.
  idle(now: number): Rates | null {
    if (!this.last) return null;
    if (now - this.last.t > staleMs) {
      this.last = null;
      return null;
    }
    this.last = { ...this.last, t: this.last.t + idleStepMs, idle: true };
    return { down: 0, up: 0 };
  }

  lastStepAt(): number | null {
    return this.last?.t ?? null;
  }
}

function counter(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

export function useSpeed(connected: boolean, rx: unknown, tx: unknown, statusSeq: unknown): Rates | null {
  const meter = useRef(new SpeedMeter());
  const [rates, setRates] = useState<Rates | null>(null);

  useEffect(() => {
    if (!connected) {
      meter.current = new SpeedMeter();
      setRates(null);
      return;
    }
    const r = counter(rx);
    const t = counter(tx);
    if (r === null || t === null) return;
    setRates(meter.current.sample(Date.now(), r, t));
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      const at = meter.current.lastStepAt();
      if (at === null) return;
      timer = setTimeout(
        () => {
          setRates(meter.current.idle(Date.now()));
          arm();
        },
        Math.max(0, at + idleAfterMs - Date.now()),
      );
    };
    arm();
    return () => clearTimeout(timer);
  }, [connected, rx, tx, statusSeq]);

  return rates;
}
