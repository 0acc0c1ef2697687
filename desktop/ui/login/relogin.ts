// The end of a renewed login, shared by the pairing screen and the login link.
import { appStore } from "../frame/app-state";
import { loadAccount, resetAccountTimers, scheduleAccountChecks } from "../frame/loaders";
import { showToast } from "../frame/toast";

// Ends a renewed login: back to where the user came from, with the account read afresh.
export function finishRelogin(): void {
  resetAccountTimers();
  const s = appStore.get();
  const route = s.history[s.history.length - 1] ?? "main";
  appStore.set({
    route,
    history: route === "main" ? [] : s.history.slice(0, -1),
    navDir: -1,
    sheet: null,
    freshLogin: true,
    accountIssue: null,
    cabinetDeviceName: null,
    accountEpoch: s.accountEpoch + 1,
  });
  showToast("Вход обновлён", "ok");
  void loadAccount();
  scheduleAccountChecks();
}
