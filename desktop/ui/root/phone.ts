// The phone host's hooks on the window: screen insets and the keyboard, quick actions, login links and the system's
// back button. Installed only when the user agent names Android; the desktop never has them.
import { appStore, whenApp, type AppState } from "../frame/app-state";
import { goBack, navigate } from "../frame/nav";
import { showToast } from "../frame/toast";
import { renewSubscription } from "../account/actions";
import { mobileModeOf, setMobileMode } from "../route/route";
import { applyUpdate } from "../update/store";
import { receiveLoginLink } from "../login/link";

declare global {
  interface Window {
    __kveloInsets?: (insets: unknown) => void;
    __kveloAct?: (action: unknown) => void;
    __kveloLogin?: (code: unknown) => void;
    __kveloBack?: () => Promise<boolean>;
  }
}

const readyWaitMs = 15_000;
const closingWaitMs = 600;

function inset(v: unknown): number {
  const n = typeof v === "number" && Number.isFinite(v) ? v : 0;
  return Math.round(Math.min(400, Math.max(0, n)) * 100) / 100;
}

export function applyInsets(raw: unknown): void {
  const r = typeof raw === "object" && raw !== null ? (raw as Record<string, unknown>) : {};
  const root = document.documentElement;
  for (const side of ["top", "right", "bottom", "left"] as const)
    root.style.setProperty(`--ov-${side}`, `${inset(r[side])}px`);
  const keyboard = r.keyboard === true;
  if (keyboard) root.setAttribute("data-kb", "");
  else root.removeAttribute("data-kb");
  if (!keyboard) return;
  setTimeout(() => {
    const el = document.activeElement;
    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) el.scrollIntoView({ block: "nearest" });
  }, 60);
}

async function mobileOn(): Promise<void> {
  const s = appStore.get();
  const target = s.status?.serversBlocked === true ? "on" : "auto";
  const now = mobileModeOf(s.settings);
  if (now === "on" || now === target) {
    showToast("«Мобильный интернет» уже включён", "info");
    return;
  }
  await setMobileMode(target);
  if (mobileModeOf(appStore.get().settings) === target) showToast("Включили «Мобильный интернет»", "ok");
}

const actions: Record<string, () => void> = {
  renew: () => void renewSubscription(),
  devices: () => void renewSubscription(),
  update: () => void applyUpdate(),
  mobile: () => void mobileOn(),
  doctor: () => navigate("doctor"),
  login: () => {
    if (appStore.get().status?.loggedIn) navigate("relogin");
  },
};

export function quickAction(name: unknown): void {
  const action = typeof name === "string" && Object.hasOwn(actions, name) ? actions[name] : undefined;
  if (!action) return;
  const holds =
    name === "mobile"
      ? (s: AppState) => s.status !== null && s.settings !== null && (s.account !== null || s.profiles !== null)
      : (s: AppState) => s.status !== null;
  void whenApp(holds, readyWaitMs).then(action);
}

function topLayer(): Element | null {
  const open = document.querySelectorAll('[role="dialog"], [role="alertdialog"]');
  return open.length ? open[open.length - 1]! : null;
}

// The system back button: the top dialog or sheet first, then one screen back; false lets the host leave.
export async function systemBack(): Promise<boolean> {
  const layer = topLayer();
  if (layer) {
    layer.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    const until = Date.now() + closingWaitMs;
    // A closing layer stays in the page while it animates out; the next press must not reach the one beneath.
    while (layer.isConnected && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
    return true;
  }
  const s = appStore.get();
  if (s.status?.loggedIn && s.route !== "main") {
    goBack();
    return true;
  }
  return false;
}

export function installPhoneHooks(): void {
  if (!/Android/i.test(navigator.userAgent)) return;
  document.documentElement.classList.add("phone");
  window.__kveloInsets = applyInsets;
  window.__kveloAct = quickAction;
  window.__kveloLogin = receiveLoginLink;
  window.__kveloBack = systemBack;
}
