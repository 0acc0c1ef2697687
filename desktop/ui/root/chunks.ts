// The screens and sheets that the first view does not show, each in a script chunk of its own, fetched from the
// program's packed files when first needed; a chunk registers its views as it runs. The root keeps the screen it
// shows until the next one's chunk is in, so no blank or spinning frame is ever seen while one arrives, and what the
// shown screen's controls open next is fetched as soon as the page is idle, so that it opens at once.
import { useEffect } from "react";
import { appStore } from "../frame/app-state";
import { reportError } from "../frame/report";
import { createStore, useStore } from "../frame/store";
import type { ScreenName } from "./select";

export type ChunkName =
  "login" | "ended" | "settings" | "doctor" | "support" | "servers" | "ownProxy" | "programs" | "killSwitch";

const loaders: Record<ChunkName, () => Promise<unknown>> = {
  login: () => import("../login/login"),
  ended: () => import("../account/ended"),
  settings: () => import("../settings/screen"),
  doctor: () => import("../diagnostics/screen"),
  support: () => import("../support/screen"),
  servers: () => import("../servers/sheet"),
  ownProxy: () => import("../ownproxy/sheet"),
  programs: () => import("../programs/sheet"),
  killSwitch: () => import("../killswitch/sheet"),
};

// The chunk of each screen that has one; the others are in the page's first script.
const screenChunks: Partial<Record<ScreenName, ChunkName>> = {
  login: "login",
  relogin: "login",
  ended: "ended",
  settings: "settings",
  doctor: "doctor",
  support: "support",
};

// The chunk of each sheet, by the name the store opens it with.
const sheetChunks: Readonly<Record<string, ChunkName>> = {
  servers: "servers",
  ownProxy: "ownProxy",
  programs: "programs",
  killSwitch: "killSwitch",
};

// What each screen's controls can open (the title bar's settings included).
const nextChunks: Partial<Record<ScreenName, readonly ChunkName[]>> = {
  main: ["servers", "ownProxy", "killSwitch", "programs", "settings", "doctor", "support", "login"],
  ended: ["servers", "ownProxy", "settings", "support"],
  settings: ["programs", "killSwitch", "doctor", "support", "login"],
  doctor: ["servers", "ownProxy", "settings", "login"],
  support: ["settings", "login"],
};

interface ChunksState {
  loaded: ReadonlySet<ChunkName>;
  failed: ReadonlyMap<ChunkName, unknown>;
}

const chunksStore = createStore<ChunksState>({ loaded: new Set(), failed: new Map() });
const fetching = new Map<ChunkName, Promise<void>>();

// Fetches a chunk once. One that failed stays failed: its file is the program's own, a second try finds the same.
function loadChunk(name: ChunkName): Promise<void> {
  let flight = fetching.get(name);
  if (!flight) {
    flight = loaders[name]().then(
      () => chunksStore.set((s) => ({ loaded: new Set(s.loaded).add(name) })),
      (e: unknown) => {
        reportError(`скрипт ${name}`, e);
        chunksStore.set((s) => ({ failed: new Map(s.failed).set(name, e) }));
      },
    );
    fetching.set(name, flight);
  }
  return flight;
}

// Whether a screen can be shown now: its chunk is in, or failed (the screen then shows the failure).
function screenReady(s: ChunksState, screen: ScreenName): boolean {
  const chunk = screenChunks[screen];
  return chunk === undefined || s.loaded.has(chunk) || s.failed.has(chunk);
}

// Why a screen's chunk could not be loaded, if it could not.
export function screenFailure(screen: ScreenName): unknown {
  const chunk = screenChunks[screen];
  return chunk === undefined ? undefined : chunksStore.get().failed.get(chunk);
}

// The screen on show: the chosen one once its chunk is in, until then the one shown before (the splash at first).
let lastShown: ScreenName = "splash";

export function useShownScreen(chosen: ScreenName): ScreenName {
  const ready = useStore(chunksStore, (s) => screenReady(s, chosen));
  useEffect(() => {
    const chunk = screenChunks[chosen];
    if (!ready && chunk) void loadChunk(chunk);
  }, [chosen, ready]);
  if (ready) lastShown = chosen;
  return ready ? chosen : lastShown;
}

// Renders again as chunks arrive, so that their sheets are mounted.
export function useChunksLoaded(): number {
  return useStore(chunksStore, (s) => s.loaded.size);
}

// Fetches, once the page is idle, what the shown screen can open next.
export function usePrefetch(shown: ScreenName): void {
  useEffect(() => {
    const next = nextChunks[shown];
    if (!next) return;
    const run = () => next.forEach((c) => void loadChunk(c));
    if (typeof requestIdleCallback === "function") {
      const id = requestIdleCallback(run, { timeout: 1000 });
      return () => cancelIdleCallback(id);
    }
    const t = setTimeout(run, 200);
    return () => clearTimeout(t);
  }, [shown]);
}

// A sheet opened before its chunk is in opens as the chunk arrives; one whose chunk failed is closed again.
export function watchSheetChunks(): () => void {
  let last: string | null = null;
  const check = () => {
    const sheet = appStore.get().sheet;
    if (sheet === last) return;
    last = sheet;
    const chunk = sheet ? sheetChunks[sheet] : undefined;
    if (!chunk) return;
    void loadChunk(chunk).then(() => {
      if (chunksStore.get().failed.has(chunk) && appStore.get().sheet === sheet) appStore.set({ sheet: null });
    });
  };
  check();
  return appStore.subscribe(check);
}
