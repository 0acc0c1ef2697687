// Single-flight jobs: one running job per key, an optional minimum gap between starts, and a busy flag per key.
import { createStore, useStore } from "./store";

export const busyStore = createStore<Record<string, boolean>>({});

const running = new Map<string, Promise<unknown>>();
const lastStart = new Map<string, number>();

export function singleFlight<T>(key: string, job: () => Promise<T>, minGapMs = 0): Promise<T | undefined> {
  const current = running.get(key);
  if (current) return current as Promise<T>;
  const now = Date.now();
  const last = lastStart.get(key);
  if (minGapMs > 0 && last !== undefined && now - last < minGapMs) return Promise.resolve(undefined);
  lastStart.set(key, now);
  busyStore.set({ [key]: true });
  let promise: Promise<T>;
  try {
    promise = Promise.resolve(job());
  } catch (e) {
    promise = Promise.reject(e);
  }
  const tracked = promise.finally(() => {
    running.delete(key);
    busyStore.set({ [key]: false });
  });
  running.set(key, tracked);
  return tracked;
}

export function useBusy(key: string): boolean {
  return useStore(busyStore, (flags) => flags[key] === true);
}
