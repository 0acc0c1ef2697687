// The connection's special roads: the mobile route's mode, the captive portal's window and the pending reconnect.
import { record } from "../frame/account";
import { appStore, type Settings } from "../frame/app-state";
import { singleFlight } from "../frame/flight";
import { loadSettings } from "../frame/loaders";
import { Method } from "../frame/names";
import { openExternal } from "../frame/nav";
import { settingsTicket, storeSettings, takeBack } from "../frame/settings";
import { groupProfiles, profileList } from "../frame/servers";
import { toastCallError } from "../frame/toast";
import { svcCall } from "../frame/transport";

export type MobileMode = "auto" | "on" | "off";

export function mobileModeOf(s: Settings | null | undefined): MobileMode {
  return s?.mobileMode === "on" || s?.mobileMode === "off" ? s.mobileMode : "auto";
}

function mobilePackage(account: unknown): { active: boolean; gbLeft?: number; gbTotal?: number } | null {
  const a = record(account);
  if (a?.available !== true) return null;
  const m = record(a.mobile);
  if (!m) return null;
  const gbTotal = typeof m.gbTotal === "number" ? m.gbTotal : undefined;
  // The service leaves gigabytes out when they are 0: a package with a total and no gbLeft has none left.
  const gbLeft = typeof m.gbLeft === "number" ? m.gbLeft : (gbTotal ?? 0) > 0 ? 0 : undefined;
  return {
    active: m.active === true,
    ...(gbLeft !== undefined ? { gbLeft } : {}),
    ...(gbTotal !== undefined ? { gbTotal } : {}),
  };
}

export function mobileTrafficUsedUp(account: unknown): boolean {
  const pack = mobilePackage(account);
  return pack !== null && pack.active && pack.gbLeft !== undefined && pack.gbLeft <= 0 && (pack.gbTotal ?? 0) > 0;
}

// With account data its package decides; without it, whether the server list has mobile servers.
export function mobileAvailable(account: unknown, profiles: unknown): boolean {
  const pack = mobilePackage(account);
  if (pack) return pack.active;
  return groupProfiles(profileList(profiles).profiles).mobile.length > 0;
}

export function packageLeft(account: unknown): number | null {
  const pack = mobilePackage(account);
  return pack?.active && pack.gbLeft !== undefined ? pack.gbLeft : null;
}

function isSettingsRecord(v: unknown): v is Settings {
  const r = record(v);
  return r !== null && "mode" in r && "bypassProcesses" in r;
}

export function setMobileMode(mode: MobileMode): Promise<void | undefined> {
  return singleFlight(`mobile:${mode}`, async () => {
    const before = appStore.get().settings;
    if (mobileModeOf(before) === mode) return;
    if (before) appStore.set({ settings: { ...before, mobileMode: mode } });
    // Its answer is a settings answer like any other, ordered with theirs.
    const ticket = settingsTicket();
    try {
      const answer = await svcCall(Method.mobileSet, { mode });
      if (isSettingsRecord(answer)) storeSettings(ticket, answer);
      else await loadSettings().catch(() => undefined);
    } catch (e) {
      takeBack({ mobileMode: mode }, before);
      toastCallError(e, "Не сохранилось: ");
    }
  });
}

export function openPortal(): Promise<void | undefined> {
  return singleFlight(
    "portal",
    async () => {
      try {
        await svcCall(Method.portalOpen, null);
      } catch (e) {
        toastCallError(e);
        return;
      }
      await openExternal("portal");
    },
    800,
  );
}

export function reopenPortalPage(): Promise<void> {
  return openExternal("portal");
}

export function closePortal(): Promise<void | undefined> {
  return singleFlight(
    "portal:close",
    () => svcCall(Method.portalClose, null).then(() => undefined, toastCallError),
    800,
  );
}

export function requestReconnect(): Promise<void | undefined> {
  return singleFlight("reconnect", () => svcCall(Method.reconnect, null).then(() => undefined, toastCallError), 1500);
}
