// What the screens derive from the status and the account: the subscription's end, a held connection, and the
// account notices and fallbacks shared by the renewal and support actions.
import { appStore, isActiveState, type AppState, type Status } from "./app-state";
import { singleFlight } from "./flight";
import { daysUntil, formatBytes, formatDays } from "./format";
import { errorText, toIpcError } from "./ipc-error";
import { setCameFromSite } from "./loaders";
import { ErrCode, Method } from "./names";
import { onStatus } from "./service";
import { showToast } from "./toast";
import { getTransport, svcCall } from "./transport";

export type SubscriptionEnd = "ended" | "traffic" | "wait";

// Errors that stop a session for the account's sake: retrying the same connect cannot help.
const stopCodes: ReadonlySet<string> = new Set([
  "expired",
  "no_subscription",
  "no_device_slot",
  "traffic_limit",
  "proxy_routes",
]);

export function isStopError(code: string | undefined): boolean {
  return code !== undefined && stopCodes.has(code);
}

// A member the service sent as an object, or null for anything else: odd members never break a screen.
export function record(v: unknown): Record<string, unknown> | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

export function subscriptionEnd(s: Pick<AppState, "status">): SubscriptionEnd | null {
  if (!s.status?.loggedIn) return null;
  const expiry = record(s.status.expiry);
  if (!expiry) return null;
  if (expiry.state === "ended") return "ended";
  if (expiry.trafficOut === true) return "traffic";
  if (expiry.state === "grace" && expiry.graceWait === true) return "wait";
  return null;
}

// A connection is in place or being held: the ended screen and the diagnostics stand back for it.
export function connectionHeld(status: Status | null | undefined): boolean {
  if (!status) return false;
  if (isActiveState(status) || status.state === "disconnecting") return true;
  if (status.state !== "error") return false;
  const code = record(status.error)?.code;
  return !isStopError(typeof code === "string" ? code : undefined);
}

// The handle is the desktop program's, handed over at boot; a page that never booted still names the way.
export function blockedText(supportHandle: string): string {
  if (!supportHandle) return "Аккаунт заблокирован. Напишите в поддержку в Telegram.";
  return `Аккаунт заблокирован. Напишите в поддержку в Telegram: ${supportHandle}.`;
}

export function blockedNotice(): boolean {
  const state = appStore.get();
  if (record(state.account)?.blocked !== true) return false;
  showToast(blockedText(state.supportHandle), "err", 6000);
  return true;
}

export function unlessBlocked(error: unknown, fallback: () => unknown): void {
  const e = toIpcError(error);
  if (e.code === ErrCode.blocked) showToast(e.message, "err", 6000);
  else void fallback();
}

// The web site itself, when no signed link can be had: the user still lands there, told what to do next.
export async function openSiteWithHint(text: string): Promise<void> {
  try {
    await getTransport().openLink("site");
  } catch (e) {
    showToast(errorText(e), "err");
    return;
  }
  setCameFromSite(true);
  showToast(text, "info", 6000);
}

export function checkRenewal(): Promise<void | undefined> {
  return singleFlight(
    "renew:check",
    async () => {
      const epoch = appStore.get().accountEpoch;
      const profiles = await svcCall(Method.profilesRefresh, null).catch(() => undefined);
      if (profiles !== undefined && appStore.get().accountEpoch === epoch) appStore.set({ profiles });
      try {
        onStatus(await svcCall<Status>(Method.status, null));
      } catch (e) {
        const err = toIpcError(e);
        if (err.code !== ErrCode.svcUnavailable) showToast(err.message, "err");
        return;
      }
      if (subscriptionEnd(appStore.get()) !== null) {
        showToast(
          "Продления пока не видно. Если уже оплатили\u00a0— подождите минуту и проверьте ещё раз.",
          "info",
          6000,
        );
      }
    },
    800,
  );
}

// The record behind the account's tiles and lines: the backend's account when it has one, else what the
// subscription itself says.
export interface AccountSummary {
  days: number | null;
  expiresAt?: number;
  devicesUsed?: number;
  devicesLimit: number;
  unlimited: boolean;
  trial: boolean;
  fromBot: boolean;
}

function num(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) ? v : undefined;
}

export function accountSummary(s: Pick<AppState, "account" | "profiles">, now = Date.now()): AccountSummary | null {
  const a = record(s.account);
  if (a?.available === true) {
    return {
      days: num(a.daysLeft) ?? 0,
      expiresAt: num(a.expiresAt),
      devicesUsed: a.devicesKnown === false ? undefined : num(a.devicesUsed),
      devicesLimit: num(a.devicesLimit) ?? 0,
      unlimited: a.devicesUnlimited === true,
      trial: a.trial === true,
      fromBot: true,
    };
  }
  const sub = record(record(s.profiles)?.account);
  if (!sub) return null;
  const expiresAt = num(sub.expiresAt);
  return {
    days: daysUntil(expiresAt, now),
    expiresAt,
    devicesUsed: num(sub.devicesUsed),
    devicesLimit: num(sub.devicesLimit) ?? 0,
    unlimited: false,
    trial: false,
    fromBot: false,
  };
}

// The grace period after the subscription ended: its days and traffic left, and whether its servers are coming.
export interface GraceSummary {
  days: number | null;
  leftBytes?: number;
  totalBytes?: number;
  wait: boolean;
}

export function graceSummary(expiry: unknown, account: unknown, now = Date.now()): GraceSummary | null {
  const e = record(expiry);
  if (!e || e.state !== "grace" || e.trafficOut === true) return null;
  const a = record(account);
  const graceAccount = a?.available === true && a.state === "grace" ? a : null;
  const until = num(e.graceUntil) ?? num(graceAccount?.graceUntil);
  const ahead = until !== undefined && until * 1000 > now;
  const summary: GraceSummary = {
    days: ahead ? Math.max(1, Math.ceil((until! * 1000 - now) / 86_400_000)) : null,
    wait: e.graceWait === true,
  };
  const traffic = record(graceAccount?.graceTraffic);
  const total = num(traffic?.totalBytes);
  if (total !== undefined && total > 0) {
    summary.totalBytes = total;
    summary.leftBytes = Math.max(0, total - (num(traffic?.usedBytes) ?? 0));
  }
  return summary;
}

export function graceLeftText(g: GraceSummary): string {
  const parts: string[] = [];
  if (g.days !== null) parts.push(g.days <= 0 ? "меньше дня" : formatDays(g.days));
  if (g.totalBytes !== undefined) parts.push(`${formatBytes(g.leftBytes)} из ${formatBytes(g.totalBytes)}`);
  return parts.length ? `осталось ${parts.join(" и ")}` : "";
}

export const graceServersText = "Работают два сервера";

export function graceText(g: GraceSummary): string {
  if (g.wait) return "Подключаем льготные серверы\u00a0— это занимает до минуты";
  const left = graceLeftText(g);
  return left ? `${graceServersText}, ${left}` : graceServersText;
}
