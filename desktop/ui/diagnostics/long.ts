// The long network test: started with the VPN off (the gate asks first), followed like any run, stopped on
// request from here or the main screen, and found again whenever the service connection comes back.
import { record } from "../frame/account";
import { appStore } from "../frame/app-state";
import { currentFeatures } from "../frame/features";
import { singleFlight } from "../frame/flight";
import { toIpcError } from "../frame/ipc-error";
import { ErrCode, Method } from "../frame/names";
import { navigate } from "../frame/nav";
import { plural } from "../frame/format";
import { toastCallError } from "../frame/toast";
import { svcCall } from "../frame/transport";
import { diagStore, fetchReport, followRun, longReset, runReset, type DiagState } from "./store";

const nb = "\u00a0";
let cellularConsent = false;

const running = (s: DiagState) => s.phase === "running" || s.phase === "loading";

export function startLongTest(options: { cellularOk?: boolean } = {}): Promise<void | undefined> {
  return singleFlight("doctor.long.start", async () => {
    const before = diagStore.get();
    if (running(before)) return;
    const consent = options.cellularOk === true || cellularConsent;
    cellularConsent = false;
    const params: Record<string, unknown> = { deep: before.deep, long: true };
    if (before.vpnTurnedOff) params.vpnOff = true;
    if (consent) params.cellularOk = true;
    try {
      const result = record(await svcCall(Method.doctorRun, params));
      const s = diagStore.get();
      if (running(s) && s.reportId === result?.reportId) {
        diagStore.set({ vpnGate: false, cellGate: false });
        return;
      }
      diagStore.set({ phase: "running", ...runReset(), ...longReset(), long: true, vpnTurnedOff: before.vpnTurnedOff });
      followRun(result);
    } catch (e) {
      const s = diagStore.get();
      if (running(s) || s.reportId !== before.reportId) return;
      const err = toIpcError(e);
      const kept = s.phase === "done" && s.report !== undefined && !s.long;
      if (err.code === "vpn_on" || err.code === "cellular") {
        cellularConsent = consent;
        diagStore.set({
          phase: kept ? "done" : "idle",
          progress: { reportId: "", step: "", done: 0, total: 0 },
          ...longReset(),
          ...(err.code === "vpn_on" ? { vpnGate: true } : { cellGate: true }),
        });
      } else if (kept) {
        diagStore.set({ vpnGate: false, cellGate: false });
        toastCallError(e);
      } else {
        diagStore.set({ phase: "error", error: err.message, ...longReset() });
      }
    }
  });
}

export function turnOffAndTest(wait: (ms: number) => Promise<void> = sleep): Promise<void | undefined> {
  return singleFlight("doctor.long", async () => {
    try {
      await svcCall(Method.disconnect, null);
    } catch (e) {
      toastCallError(e);
      return;
    }
    diagStore.set({ vpnTurnedOff: true });
    for (let i = 0; i < 12; i++) {
      await startLongTest();
      if (!diagStore.get().vpnGate) return;
      await wait(500);
    }
  });
}

export function closeLongGate(): void {
  cellularConsent = false;
  const s = diagStore.get();
  diagStore.set({ vpnGate: false, cellGate: false, ...(s.phase === "idle" && s.report ? { phase: "done" } : {}) });
}

export function stopLongTest(): Promise<void | undefined> {
  return singleFlight("doctor.stop", async () => {
    const s = diagStore.get();
    if (!s.reportId || !running(s) || !s.long) return;
    diagStore.set({ stopping: true });
    try {
      await svcCall(Method.doctorCancel, { reportId: s.reportId });
    } catch (e) {
      diagStore.set({ stopping: false });
      toastCallError(e);
    }
  });
}

async function runningLongTest(): Promise<string | null> {
  const answer = record(await svcCall(Method.doctorCurrent, {}));
  return answer?.running === true && typeof answer.reportId === "string" && answer.reportId ? answer.reportId : null;
}

function clearLongRunningError(): void {
  if (appStore.get().cmdError?.code === ErrCode.longRunning) appStore.set({ cmdError: null });
}

// The main screen's card asks this until the test is over; its error then goes.
export async function checkLongRunning(): Promise<void> {
  try {
    if ((await runningLongTest()) === null) clearLongRunningError();
  } catch {
    // The next tick asks again.
  }
}

export function stopRunningLongTest(): Promise<void | undefined> {
  return singleFlight("doctor.stop", async () => {
    const s = diagStore.get();
    const followed = s.reportId && running(s) && s.long ? s.reportId : null;
    const target = followed ?? (await runningLongTest().catch(() => null));
    appStore.set({ cmdError: null });
    if (!target) return;
    const following = () => diagStore.get().reportId === target && running(diagStore.get());
    if (following()) diagStore.set({ stopping: true });
    try {
      await svcCall(Method.doctorCancel, { reportId: target });
    } catch (e) {
      if (following()) diagStore.set({ stopping: false });
      toastCallError(e);
    }
  });
}

// A test that runs, or ended unseen, while the window was away is taken up again.
export async function resumeLongTest(): Promise<void> {
  if (!currentFeatures().doctor) return;
  let answer: Record<string, unknown> | null;
  try {
    answer = record(await svcCall(Method.doctorCurrent, {}));
  } catch {
    return;
  }
  const id = answer?.reportId;
  if (!answer || typeof id !== "string" || !id || (answer.running !== true && answer.unseen !== true)) return;
  const info = record(answer.long);
  const longInfo = info ? { ...info, at: Date.now() } : undefined;
  const steps = Array.isArray(answer.steps) ? answer.steps.filter((x): x is string => typeof x === "string") : [];
  const s = diagStore.get();
  if (s.reportId === id && running(s)) {
    const passed = [...new Set([...steps, ...s.passed])].slice(-30);
    diagStore.set({ vpnTurnedOff: answer.vpnOff === true, passed, longInfo: s.longInfo ?? longInfo });
    return;
  }
  if (s.phase !== "idle") return;
  diagStore.set({
    phase: answer.running === true ? "running" : "loading",
    ...runReset(),
    ...longReset(),
    long: true,
    vpnTurnedOff: answer.vpnOff === true,
    reportId: id,
    passed: steps.slice(-30),
    longInfo,
  });
  if (answer.running !== true && appStore.get().route === "main") navigate("doctor");
  void fetchReport(id);
}

export function ackLongReport(reportId: string): void {
  svcCall(Method.doctorCurrent, { ack: reportId }).catch(() => undefined);
}

export function longPercent(s: Pick<DiagState, "phase" | "longInfo" | "progress">, now = Date.now()): number {
  if (s.phase === "loading") return 100;
  const info = s.longInfo;
  const since = info ? Math.floor((now - info.at) / 1000) : 0;
  const elapsed = info && typeof info.elapsedSec === "number" ? info.elapsedSec + since : 0;
  const left = info && typeof info.leftSec === "number" ? Math.max(0, info.leftSec - since) : 0;
  const time = elapsed + left > 0 ? Math.round((elapsed / (elapsed + left)) * 100) : 0;
  const { done, total } = s.progress;
  const quick = total > 0 ? Math.round(Math.min(1, done / total) * 0.08 * 100) : 0;
  return Math.min(99, Math.max(time, quick));
}

export function remainingText(seconds: number): string {
  return seconds < 60 ? "меньше минуты" : `примерно ${Math.round(seconds / 60)}${nb}мин`;
}

export function longSummaryLine(long: Record<string, unknown> | undefined): string | null {
  const rows = (Array.isArray(long?.summary) ? long.summary : [])
    .map(record)
    .filter((r): r is Record<string, unknown> => r !== null && (r.sec === "TUNNEL_WAIT" || r.sec === "TUNNEL_AB"));
  if (rows.length === 0) return null;
  const targets = new Set(rows.map((r) => String(r.target)));
  const stalled = new Set(rows.filter((r) => Number(record(r.outs)?.stalled_at ?? 0) > 0).map((r) => String(r.target)));
  const n = targets.size;
  const word = plural(n, "сервер", "сервера", "серверов");
  return `Долгие замеры: ${n}${nb}${word}, ${stalled.size === 0 ? "обрывов не нашли" : `обрыв на объёме у ${stalled.size}`}`;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
