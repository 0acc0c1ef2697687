// Connecting and disconnecting from any screen: the power control's press and the remembered server.
import { isStopError } from "../frame/account";
import { appStore, isActiveState } from "../frame/app-state";
import { singleFlight } from "../frame/flight";
import { toIpcError } from "../frame/ipc-error";
import { ErrCode, Method } from "../frame/names";
import { chosenProfileId, firstAutoProfileId, profileList } from "../frame/servers";
import { showToast, toastCallError } from "../frame/toast";
import { svcCall } from "../frame/transport";
import { writeSettings } from "../frame/settings";
import { showCmdError } from "../frame/service";

export function currentChosenId(): string {
  const s = appStore.get();
  return chosenProfileId(s.settings?.lastProfileId, profileList(s.profiles));
}

export async function connectTo(profileId: string, mode?: string): Promise<void> {
  appStore.set({ cmdError: null });
  const m = mode ?? (appStore.get().settings?.mode as string | undefined);
  const params: Record<string, unknown> = { profileId };
  if (m !== undefined) params.mode = m;
  try {
    await svcCall(Method.connect, params);
  } catch (e) {
    const err = toIpcError(e);
    if (err.code === ErrCode.svcUnavailable) showToast("Служба на секунду занята — нажмите ещё раз", "info");
    // A refused switch of a running session (a server picked, a mode changed) cannot stand on the error card,
    // which a session keeps away: it is told there only where the card shows it.
    else showCmdError({ code: err.code, message: err.message });
  }
}

export function pressPower(): Promise<void | undefined> {
  return singleFlight(
    "power",
    async () => {
      const st = appStore.get().status;
      if (!st || st.state === "disconnecting") return;
      if (isActiveState(st)) {
        await svcCall(Method.disconnect, null).catch(toastCallError);
        return;
      }
      await connectTo(currentChosenId());
    },
    700,
  );
}

export function disconnectNow(): Promise<void | undefined> {
  return singleFlight(
    "power",
    async () => {
      appStore.set({ cmdError: null });
      await svcCall(Method.disconnect, null).catch(toastCallError);
    },
    700,
  );
}

// A new mode is saved first; a running session restarts in it only once the service took the setting. A session
// that failed and still retries is running too ("tun_failed" asks for proxy mode): only a stop error ended it.
export function setMode(mode: string): Promise<void | undefined> {
  return singleFlight(
    "mode",
    async () => {
      const s = appStore.get();
      if (s.settings?.mode === mode) return;
      if (!(await writeSettings({ mode }))) return;
      const st = appStore.get().status;
      const retrying = st?.state === "error" && !isStopError(st.error?.code);
      if (isActiveState(st) || retrying) await connectTo(st?.profileId ?? currentChosenId(), mode);
    },
    700,
  );
}

// A server chosen in the sheet: the sheet closes first, then the choice is remembered quietly.
async function rememberPick(id: string) {
  appStore.set({ sheet: null });
  await writeSettings({ lastProfileId: id }, true);
  return appStore.get().status;
}

// A tap on a server row: remembered always, connected only when a session is already running or failed.
export function pickServer(id: string): Promise<void | undefined> {
  return singleFlight(
    "pick",
    async () => {
      const st = await rememberPick(id);
      const live = isActiveState(st) || st?.state === "error";
      const onIt = st?.profileId === id && !st?.switching;
      const switchingTo = st?.switching?.profileId === id;
      if (live && !onIt && !switchingTo) await connectTo(id);
    },
    500,
  );
}

// The server menu's "Подключиться": unlike a tap it also connects from "disconnected".
export function connectServer(id: string): Promise<void | undefined> {
  return singleFlight(
    "pick",
    async () => {
      const st = await rememberPick(id);
      if (!st || st.state === "disconnecting") return;
      const onIt = isActiveState(st) && ((st.profileId === id && !st.switching) || st.switching?.profileId === id);
      if (!onIt) await connectTo(id);
    },
    500,
  );
}

// The error card's offer after a server failed: the first automatic profile, remembered and connected.
export function pickAuto(): Promise<void | undefined> {
  return singleFlight(
    "pick",
    async () => {
      const id = firstAutoProfileId(profileList(appStore.get().profiles));
      await writeSettings({ lastProfileId: id }, true);
      await connectTo(id);
    },
    500,
  );
}
