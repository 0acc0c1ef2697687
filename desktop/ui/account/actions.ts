// The account's ways to the web cabinet (renewal, support on the site, the web login), its reminder, and logging out.
import { appStore, type AppState } from "../frame/app-state";
import { blockedNotice, openSiteWithHint, record, unlessBlocked } from "../frame/account";
import { singleFlight } from "../frame/flight";
import { toIpcError } from "../frame/ipc-error";
import { resetAccountTimers, scheduleAccountChecks, setCabinetLinkAssumed, setCameFromSite } from "../frame/loaders";
import { ErrCode, Method } from "../frame/names";
import { navigate } from "../frame/nav";
import { storageSet } from "../frame/storage";
import { showToast, toastCallError } from "../frame/toast";
import { getTransport, svcCall } from "../frame/transport";

const nb = "\u00a0";
const botHint = `Нет входа на${nb}сайте? Это можно и${nb}в${nb}боте.`;
const linkGapMs = 800;
export const siteHintHideMs = 604_800_000;
export const siteHintKey = "kvelo.siteHintHiddenUntil";

export type WebCabinetState = "linked" | "nopass" | "none";

export function webCabinetState(s: Pick<AppState, "account">): WebCabinetState | null {
  const cabinet = record(record(s.account)?.webCabinet);
  if (!cabinet) return null;
  if (cabinet.linked === true) return "linked";
  if (cabinet.hasEmail === true) return "nopass";
  return "none";
}

export function siteHintDue(s: Pick<AppState, "account" | "siteHintHiddenUntil">, now: number): boolean {
  const w = webCabinetState(s);
  return (w === "none" || w === "nopass") && now >= s.siteHintHiddenUntil;
}

export function hideSiteHint(now: number): void {
  const until = now + siteHintHideMs;
  appStore.set({ siteHintHiddenUntil: until });
  storageSet(siteHintKey, String(until));
}

function accountUnavailable(): boolean {
  return record(appStore.get().account)?.available === false;
}

// Renewal and support share one road: a signed link when the service can make one, the plain site otherwise.
async function openCabinetPage(open: () => Promise<void>, done: () => void, fallbackText: string): Promise<void> {
  if (blockedNotice()) return;
  const fallback = () => openSiteWithHint(fallbackText);
  if (accountUnavailable()) return fallback();
  try {
    await open();
  } catch (e) {
    unlessBlocked(e, fallback);
    return;
  }
  done();
}

export function renewSubscription(): Promise<void | undefined> {
  return singleFlight(
    "renew",
    () =>
      openCabinetPage(
        () => getTransport().openRenew(),
        () => {
          setCameFromSite(true);
          showToast(`Открыли сайт${nb}— продлите там`, "ok");
        },
        `Открыли сайт${nb}— войдите и${nb}продлите там. ${botHint}`,
      ),
    linkGapMs,
  );
}

export function openSupportOnSite(): Promise<void | undefined> {
  return singleFlight(
    "cabinet:support",
    () =>
      openCabinetPage(
        () => getTransport().openCabinet("support"),
        () => showToast("Открыли «Обращения» на сайте", "ok"),
        `Открыли сайт${nb}— войдите и${nb}напишите нам в${nb}«Обращениях». ${botHint}`,
      ),
    linkGapMs,
  );
}

// After the site was opened for the web login: until it reads as linked, the account is read again for six minutes.
const linkChecks: readonly number[] = [3000, 10_000, ...Array.from({ length: 12 }, (_, i) => 35_000 + i * 30_000)];
// After an answer that changes the account at once: a few quick reads.
const quickChecks: readonly number[] = [0, 1500, 5000, 15_000];

// Of the service's bad_params answers to the web-login link, only the one that says the login is already set up
// means "linked"; the service's own refusals and the backend's ordinary ones ("Сервер не принял запрос…",
// "Слишком длинно.") are failures.
export function saysAlreadyLinked(message: string): boolean {
  const m = message.toLowerCase();
  return !m.includes("неизвестн") && m.includes("уже подключ");
}

export function linkWebLogin(): Promise<void | undefined> {
  return singleFlight(
    "cabinet:email",
    async () => {
      setCabinetLinkAssumed(false);
      try {
        await getTransport().openCabinet("email");
      } catch (thrown) {
        linkFailed(thrown);
        return;
      }
      setCameFromSite(true);
      scheduleAccountChecks(linkChecks, () => webCabinetState(appStore.get()) !== "linked");
      showToast("Открыли сайт\u00a0— укажите почту и\u00a0пароль", "ok");
    },
    linkGapMs,
  );
}

function linkFailed(thrown: unknown): void {
  const e = toIpcError(thrown);
  if (e.code === "no_token") {
    if (!appStore.get().status?.loggedIn) return;
    navigate("relogin");
    showToast(`Войдите заново${nb}— VPN не${nb}отключится`, "info", 6000);
    return;
  }
  if (e.code === "bad_params" && saysAlreadyLinked(e.message)) {
    setCabinetLinkAssumed(true);
    const account = record(appStore.get().account);
    if (account) {
      const cabinet = record(account.webCabinet) ?? {};
      appStore.set({ account: { ...account, webCabinet: { ...cabinet, linked: true } } });
    }
    showToast(e.message, "info");
    scheduleAccountChecks(quickChecks);
    return;
  }
  if (e.code === ErrCode.svcUnavailable) {
    toastCallError(e);
    return;
  }
  showToast(e.message, "err", 6000);
  if (e.code === "not_admin") scheduleAccountChecks(quickChecks);
}

export function logout(): Promise<void | undefined> {
  return singleFlight("logout", async () => {
    try {
      await svcCall(Method.logout, null);
    } catch (e) {
      toastCallError(e);
      return;
    }
    resetAccountTimers();
    const s = appStore.get();
    appStore.set({
      profiles: null,
      route: "main",
      history: [],
      sheet: null,
      account: null,
      accountIssue: null,
      pings: {},
      pingAt: 0,
      accountEpoch: s.accountEpoch + 1,
    });
  });
}
