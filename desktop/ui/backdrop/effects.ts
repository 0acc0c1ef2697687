// The host page's switches and whether the costly effects are lightened; the Windows program sets neither.
import { useSyncExternalStore } from "react";

export interface PageFlags {
  fxLite: boolean;
  debugWheel: boolean;
}

export function pageFlags(): PageFlags {
  const raw = (globalThis as { __KVELO_PAGE__?: unknown }).__KVELO_PAGE__;
  if (typeof raw !== "object" || raw === null) return { fxLite: false, debugWheel: false };
  const r = raw as Record<string, unknown>;
  return { fxLite: r.fxLite === true, debugWheel: r.debugWheel === true };
}

// An explicit choice wins; without one the page flag decides.
export function liteEffects(choice: "lite" | "full" | undefined, flags: PageFlags): boolean {
  return choice === "lite" || (choice !== "full" && flags.fxLite);
}

let lite = false;
const listeners = new Set<() => void>();

export function setupEffects(choice?: "lite" | "full"): void {
  lite = liteEffects(choice, pageFlags());
  document.documentElement.classList.toggle("fx-lite", lite);
  for (const l of listeners) l();
}

export function effectsLite(): boolean {
  return lite;
}

export function useEffectsLite(): boolean {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => lite,
  );
}
