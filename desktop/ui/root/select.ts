// Which one full screen the window shows, derived from the store on every change.
import type { AppState } from "../frame/app-state";
import type { Features } from "../frame/features";

export type ScreenName =
  | "splash"
  | "unavailable"
  | "updating"
  | "mustUpdate"
  | "login"
  | "relogin"
  | "ended"
  | "main"
  | "doctor"
  | "settings"
  | "support";

// What the update and account parts report into the choice.
export interface ScreenInputs {
  installing: boolean;
  mustUpdate: boolean;
  subscriptionEnd: boolean;
  connectionHeld: boolean;
}

export const noInputs: ScreenInputs = {
  installing: false,
  mustUpdate: false,
  subscriptionEnd: false,
  connectionHeld: false,
};

export function selectScreen(s: AppState, f: Features, x: ScreenInputs = noInputs): ScreenName {
  if (x.installing && f.update) return "updating";
  if (s.connLost) return "unavailable";
  if (!s.booted || !s.status) return "splash";
  if (x.mustUpdate && f.updateNotify && !x.connectionHeld) return "mustUpdate";
  if (!s.status.loggedIn || s.justApproved) return "login";
  if (s.route === "main" && x.subscriptionEnd && !x.connectionHeld) return "ended";
  if (s.route === "doctor" && !f.doctor) return "main";
  return s.route;
}

export const screenTitles: Partial<Record<ScreenName, string>> = {
  doctor: "Диагностика",
  settings: "Настройки",
  support: "Поддержка",
  relogin: "Вход заново",
};
