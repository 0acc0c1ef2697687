// The client update as the window holds it: the service's update state kept fresh, whether the window is seen, the
// offer of a downloaded version once per version and day, the installation, its result and the automatic switch.
import type { ConfirmSpec } from "../controls/overlays";
import { record } from "../frame/account";
import { appStore, isActiveState } from "../frame/app-state";
import { currentFeatures } from "../frame/features";
import { singleFlight } from "../frame/flight";
import { isWindowHidden, onHiddenChange } from "../frame/idle";
import { toIpcError } from "../frame/ipc-error";
import { Method, SvcEvent } from "../frame/names";
import { onServiceBack } from "../frame/service";
import { storageGet, storageSet } from "../frame/storage";
import { createStore, useStore } from "../frame/store";
import { showToast, toastCallError } from "../frame/toast";
import { onSvcEvent, svcCall } from "../frame/transport";

export interface UpdateResult {
  id: string;
  ok: boolean;
  version?: string;
  from?: string;
  notes?: string;
  message?: string;
}

export interface UpdateStatus {
  supported?: boolean;
  current?: string;
  state: string;
  auto?: boolean;
  version?: string;
  notes?: string;
  size?: number;
  got?: number;
  error?: string;
  checkedAt?: number;
  attempts?: number;
  result?: UpdateResult;
  required?: boolean;
  [key: string]: unknown;
}

export const updateStore = createStore<{ status: UpdateStatus | null; blocked: boolean }>({
  status: null,
  blocked: false,
});

export function useUpdate<S>(selector: (s: { status: UpdateStatus | null; blocked: boolean }) => S): S {
  return useStore(updateStore, selector);
}

export function takeUpdateStatus(value: unknown): void {
  const f = currentFeatures();
  if (!f.update && !f.updateNotify) return;
  const r = record(value);
  if (!r || typeof r.state !== "string") return;
  const result = record(r.result);
  const status = { ...r, state: r.state } as UpdateStatus;
  if (result && typeof result.id === "string") status.result = { ...result, id: result.id, ok: result.ok === true };
  else delete status.result;
  updateStore.set({ status });
}

export async function requestUpdateStatus(params: { shown?: boolean; ack?: string }): Promise<void> {
  try {
    takeUpdateStatus(await svcCall(Method.updateStatus, params));
  } catch (e) {
    const code = toIpcError(e).code;
    if (code !== "svc_unavailable" && code !== "bad_params") console.warn("update.status", code);
  }
}

export function reportShown(): Promise<void> {
  return requestUpdateStatus({ shown: !isWindowHidden() });
}

// Started once by the root: the service hears of every change of visibility, and every 60 s while visible.
export function watchUpdates(): () => void {
  const f = currentFeatures();
  if (!f.update && !f.updateNotify) return () => undefined;
  const offHidden = onHiddenChange(() => void reportShown());
  const t = setInterval(() => {
    if (!isWindowHidden()) void reportShown();
  }, 60_000);
  return () => {
    offHidden();
    clearInterval(t);
  };
}

onServiceBack(() => void reportShown());
onSvcEvent(SvcEvent.update, takeUpdateStatus);

export function checkUpdate(): Promise<void | undefined> {
  return singleFlight(
    "update:check",
    async () => {
      try {
        takeUpdateStatus(await svcCall(Method.updateCheck, {}));
      } catch (e) {
        toastCallError(e);
      }
    },
    700,
  );
}

export function applyUpdate(): Promise<void | undefined> {
  return singleFlight(
    "update:apply",
    async () => {
      try {
        takeUpdateStatus(await svcCall(Method.updateApply, {}));
        updateStore.set({ blocked: false });
      } catch (e) {
        if (toIpcError(e).code === "install_blocked") updateStore.set({ blocked: true });
        else toastCallError(e);
      }
    },
    700,
  );
}

export function changeAutoUpdate(on: boolean): Promise<void | undefined> {
  return singleFlight(
    "update:auto",
    async () => {
      const before = updateStore.get().status;
      const hoped = before ? { ...before, auto: on } : null;
      if (hoped) updateStore.set({ status: hoped });
      try {
        takeUpdateStatus(await svcCall(Method.updateSetAuto, { auto: on }));
      } catch (e) {
        // Only the hoped-for value is taken back: a state the service sent meanwhile is newer than both.
        if (updateStore.get().status === hoped) updateStore.set({ status: before });
        showToast(`Не сохранилось: ${toIpcError(e).message}`, "err");
      }
    },
    400,
  );
}

export function ackUpdateResult(id: string): Promise<void> {
  const s = updateStore.get().status;
  if (s?.result?.id === id) {
    const { result: _shown, ...rest } = s;
    updateStore.set({ status: rest as UpdateStatus });
  }
  return requestUpdateStatus({ ack: id });
}

const trimmed = (v: unknown) => (typeof v === "string" ? v.trim() : "");

export function isUpdateReady(s: UpdateStatus | null | undefined): boolean {
  return !!s && s.supported === true && s.state === "ready" && trimmed(s.version) !== "";
}

export function isInstalling(s: UpdateStatus | null | undefined): boolean {
  return s?.state === "installing";
}

export function isUpdateRequired(s: UpdateStatus | null | undefined): boolean {
  return !!s && s.supported === true && s.required === true && trimmed(s.version) !== "";
}

export function downloadFraction(s: UpdateStatus | null | undefined): number | null {
  if (s?.state !== "downloading" || !s.size || s.size <= 0) return null;
  return Math.min(1, Math.max(0, (s.got ?? 0) / s.size));
}

const laterKey = "updateLater";
const dayMs = 86_400_000;
let later: { version: string; until: number } | null | undefined;

function laterMemory(): { version: string; until: number } | null {
  if (later !== undefined) return later;
  later = null;
  try {
    const v = JSON.parse(storageGet(laterKey) ?? "null") as unknown;
    const r = record(v);
    if (r && typeof r.version === "string" && typeof r.until === "number")
      later = { version: r.version, until: r.until };
  } catch {
    // An unreadable memory is no memory.
  }
  return later;
}

export function rememberLater(version: string, now = Date.now()): void {
  later = { version, until: now + dayMs };
  storageSet(laterKey, JSON.stringify(later));
}

export function shouldOfferUpdate(s: UpdateStatus | null | undefined, now = Date.now()): boolean {
  if (!isUpdateReady(s) || s!.result || s!.required) return false;
  const mem = laterMemory();
  return !(mem && mem.version === trimmed(s!.version) && now < mem.until);
}

const windowCloses = "Окно закроется и откроется снова.";
const linkDrops = "Связь пропадёт на несколько секунд и вернётся сама. Окно закроется и откроется снова.";

export function updateOffer(): ConfirmSpec {
  const s = updateStore.get().status;
  const version = trimmed(s?.version);
  const explain = isActiveState(appStore.get().status) ? linkDrops : windowCloses;
  const notes = trimmed(s?.notes);
  return {
    title: `Вышла версия ${version}`.trim(),
    text: notes ? `${notes}\n\n${explain}` : explain,
    ok: "Обновить",
    cancel: "Потом",
    unasked: true,
    onOk: () => void applyUpdate(),
    onCancel: () => rememberLater(version),
  };
}

export function confirmUpdate(onConfirm?: (spec: ConfirmSpec) => void): void {
  const version = trimmed(updateStore.get().status?.version);
  if (isActiveState(appStore.get().status) && onConfirm) {
    onConfirm({
      title: version ? `Обновить до версии ${version}?` : "Обновить?",
      text: linkDrops,
      ok: "Обновить",
      onOk: () => void applyUpdate(),
    });
    return;
  }
  void applyUpdate();
}

// For tests: a fresh page's memory.
export function forgetLaterForTest(): void {
  later = undefined;
}
