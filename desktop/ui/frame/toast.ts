// The one toast line, and how failed calls are shown in it.
import { appStore, type Toast } from "./app-state";
import { ErrCode } from "./names";
import { toIpcError } from "./ipc-error";

let lastId = 0;
let timer: ReturnType<typeof setTimeout> | null = null;

export function showToast(text: string, kind: Toast["kind"] = "info", ms?: number): void {
  if (timer) clearTimeout(timer);
  lastId += 1;
  const id = lastId;
  appStore.set({ toast: { id, text, kind } });
  timer = setTimeout(
    () => {
      timer = null;
      if (appStore.get().toast?.id === id) appStore.set({ toast: null });
    },
    ms ?? (kind === "err" ? 4600 : 3000),
  );
}

export function hideToast(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  appStore.set({ toast: null });
}

export function toastCallError(error: unknown, prefix = ""): void {
  const e = toIpcError(error);
  if (e.code === ErrCode.svcUnavailable && !appStore.get().connLost) {
    showToast("Служба на секунду занята — нажмите ещё раз", "info");
    return;
  }
  showToast(prefix + e.message, "err");
}
