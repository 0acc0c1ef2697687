// Navigation between the full screens, the sheets, and the product's web links.
import { appStore, type Route } from "./app-state";
import { currentFeatures } from "./features";
import { getTransport } from "./transport";
import { showToast } from "./toast";
import { errorText } from "./ipc-error";

const routes: readonly Route[] = ["main", "doctor", "settings", "support", "relogin"];
const historyMax = 6;
const backGapMs = 350;
let lastNavAt = -Infinity;

export function isRoute(value: unknown): value is Route {
  return typeof value === "string" && (routes as readonly string[]).includes(value);
}

export function navigate(route: unknown): void {
  if (!isRoute(route)) return;
  if (route === "doctor" && !currentFeatures().doctor) return;
  const s = appStore.get();
  if (route === s.route) return;
  lastNavAt = Date.now();
  if (route === "main") {
    appStore.set({ route, history: [], navDir: -1, sheet: null });
    return;
  }
  const at = s.history.indexOf(route);
  if (at >= 0) {
    appStore.set({ route, history: s.history.slice(0, at), navDir: -1, sheet: null });
    return;
  }
  appStore.set({ route, history: [...s.history, s.route].slice(-historyMax), navDir: 1, sheet: null });
}

export function goBack(): void {
  const now = Date.now();
  if (now - lastNavAt < backGapMs) return;
  const s = appStore.get();
  if (s.route === "main") return;
  lastNavAt = now;
  const to = s.history[s.history.length - 1] ?? "main";
  appStore.set({ route: to, history: to === "main" ? [] : s.history.slice(0, -1), navDir: -1 });
}

export function openSheet(name: string): void {
  if (name === "programs") appStore.set({ sheet: name, programsFor: "bypass", gameOnPick: false });
  else appStore.set({ sheet: name });
}

export function openExternal(kind: string): Promise<void> {
  return getTransport()
    .openLink(kind)
    .catch((e: unknown) => showToast(errorText(e), "err"));
}

// For tests: forget when the last navigation happened.
export function resetNavForTest(): void {
  lastNavAt = -Infinity;
}
