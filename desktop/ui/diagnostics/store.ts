// The diagnostics screen's store: the run it follows through the service's events, the fetched report, its shaping
// for the screen, and the repairs and their undo. Nothing is repaired without a press of the user's.
import { connectionHeld, record } from "../frame/account";
import { appStore } from "../frame/app-state";
import { singleFlight } from "../frame/flight";
import { toIpcError } from "../frame/ipc-error";
import { ErrCode, Method, SvcEvent } from "../frame/names";
import { replaceBypassWords } from "../frame/servers";
import { createStore } from "../frame/store";
import { showToast, toastCallError } from "../frame/toast";
import { getTransport, onSvcEvent, svcCall } from "../frame/transport";
import { currentFeatures } from "../frame/features";
import { connectTo, currentChosenId } from "../main/connect";

export interface FixRef {
  action: string;
  title: string;
  risky?: boolean;
}

export interface Finding {
  id: string;
  severity?: string;
  title?: string;
  detail?: string;
  fix?: FixRef;
}

export interface Check {
  id: string;
  group?: string;
  groupTitle?: string;
  title?: string;
  ok?: boolean | null;
  detail?: string;
}

export interface Report {
  id: string;
  createdAt?: number;
  findings: Finding[];
  checks: Check[];
  summary?: string;
  long?: Record<string, unknown>;
  [key: string]: unknown;
}

export interface FixState {
  phase: "running" | "done" | "failed" | "undoing" | "undone";
  message?: string;
  fixId?: string;
  code?: string;
  admin?: "starting" | "started" | "declined";
  adminError?: string;
}

export interface DoctorProgress {
  reportId: string;
  step: string;
  done: number;
  total: number;
  current?: string;
}

export interface SendState {
  phase: "idle" | "sending" | "sent" | "failed";
  id?: string;
  connLog?: boolean;
  error?: string;
  code?: string;
}

export interface DiagState {
  phase: "idle" | "running" | "loading" | "done" | "error";
  deep: boolean;
  reportId?: string;
  report?: Report;
  error?: string;
  fixes: Record<string, FixState>;
  passed: string[];
  progress: DoctorProgress;
  sent: SendState;
  newVersion?: { reportId: string; build: unknown };
  reportVpn?: boolean;
  long: boolean;
  longInfo?: Record<string, unknown> & { at: number };
  stopping: boolean;
  vpnGate: boolean;
  cellGate: boolean;
  vpnTurnedOff: boolean;
}

const emptyProgress = (reportId = ""): DoctorProgress => ({ reportId, step: "", done: 0, total: 0 });

export const runReset = (): Partial<DiagState> => ({
  reportId: undefined,
  report: undefined,
  error: undefined,
  fixes: {},
  passed: [],
  sent: { phase: "idle" },
  newVersion: undefined,
  progress: emptyProgress(),
});

export const longReset = (): Partial<DiagState> => ({
  long: false,
  longInfo: undefined,
  stopping: false,
  vpnGate: false,
  cellGate: false,
});

export const diagStore = createStore<DiagState>({
  phase: "idle",
  deep: false,
  fixes: {},
  passed: [],
  progress: emptyProgress(),
  sent: { phase: "idle" },
  long: false,
  stopping: false,
  vpnGate: false,
  cellGate: false,
  vpnTurnedOff: false,
});

const busy = (s: DiagState) => s.phase === "running" || s.phase === "loading";

// ---- Report texts ----

const pictographs = /[\u{1F1E6}-\u{1F1FF}]|\p{Extended_Pictographic}|\uFE0F|\u200D|\u20E3/gu;

function cleanLine(text: string): string {
  let s = text.replace(pictographs, " ");
  s = s.replace(/\s*\|\s*/g, " · ");
  s = replaceBypassWords(s);
  return s
    .replace(/[ \t]+/g, " ")
    .replace(/ ([,.;:)])/g, "$1")
    .replace(/\( /g, "(")
    .trim();
}

// A list that names the same item twice (a server listed under two names) keeps its first mention.
function dropRepeats(text: string): string {
  const parts = text.split(/;\s*/);
  if (parts.length < 2) return text;
  const first = parts[0]!;
  const cut = Math.max(first.lastIndexOf(":"), first.lastIndexOf("("));
  let prefix = "";
  let firstItem = first.trim();
  if (cut >= 0) {
    const end = first[cut + 1] === " " ? cut + 2 : cut + 1;
    prefix = first.slice(0, end);
    firstItem = first.slice(end).trim();
  }
  const lastPart = parts[parts.length - 1]!;
  const m = /\)|\. |\.$/.exec(lastPart);
  const lastItem = (m ? lastPart.slice(0, m.index) : lastPart).trim();
  const tail = m ? lastPart.slice(m.index) : "";
  const items = [firstItem, ...parts.slice(1, -1).map((p) => p.trim()), lastItem].filter((x) => x !== "");
  const seen = new Set<string>();
  const kept = items.filter((x) => {
    const key = x.toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  if (kept.length === items.length) return text;
  return prefix + kept.join("; ") + tail;
}

export function findingText(text: string | null | undefined): string {
  return dropRepeats(cleanLine(text ?? ""));
}

export function summaryText(text: string | null | undefined): string {
  return findingText((text ?? "").replace(/\s*⟦[^⟧]*⟧/g, ""));
}

// ---- Report shaping ----

const severityOrder: Record<string, number> = { critical: 0, warn: 1, info: 2 };
const rank = (f: Finding) => severityOrder[f.severity ?? ""] ?? 3;

export function sortFindings(report: Pick<Report, "findings">): Finding[] {
  return report.findings
    .map((f, i) => ({ f, i }))
    .sort((a, b) => rank(a.f) - rank(b.f) || a.i - b.i)
    .map((x) => x.f);
}

export interface MergedFinding extends Finding {
  also: string[];
}

function mergeKey(f: Finding): string {
  if (
    f.fix?.action === "time.sync" ||
    /(^|[._-])(time|clock)([._-]|$)/i.test(f.id) ||
    /^часы(?![\p{L}])/iu.test(f.title ?? "")
  )
    return "time";
  return f.fix ? `fix:${f.fix.action}` : `id:${f.id}`;
}

export function mergeFindings(findings: readonly Finding[]): MergedFinding[] {
  const out: MergedFinding[] = [];
  const byKey = new Map<string, MergedFinding>();
  for (const f of sortFindings({ findings: [...findings] })) {
    const key = mergeKey(f);
    const entry = byKey.get(key);
    if (!entry) {
      const e = { ...f, also: [] };
      byKey.set(key, e);
      out.push(e);
      continue;
    }
    entry.also.push(f.title ?? "");
    if (!entry.fix && f.fix) entry.fix = f.fix;
  }
  return out;
}

const groupTitles: readonly [string, string][] = [
  ["servers", "Серверы"],
  ["adapter", "Сетевые адаптеры"],
  ["route", "Маршруты"],
  ["proxy", "Прокси"],
  ["dns", "DNS"],
  ["filter", "Фильтры и брандмауэр"],
  ["system", "Система"],
  ["path", "Путь до серверов"],
  ["tunnel", "Туннель"],
];
const softChecks = new Set(["system.battery", "system.vendor"]);

export interface CheckGroup {
  id: string;
  title: string;
  checks: Check[];
  bad: number;
  unknown: number;
}

export function isSoft(c: Check): boolean {
  return softChecks.has(c.id);
}

export function groupChecks(report: Pick<Report, "checks">): CheckGroup[] {
  const groups = new Map<string, Check[]>();
  for (const c of report.checks) {
    const g = c.group ?? "";
    groups.set(g, [...(groups.get(g) ?? []), c]);
  }
  const known = groupTitles.map(([id]) => id);
  const ids = [...groups.keys()].sort((a, b) => {
    const ia = known.indexOf(a);
    const ib = known.indexOf(b);
    return (ia < 0 ? known.length : ia) - (ib < 0 ? known.length : ib);
  });
  return ids.map((id) => {
    const checks = groups.get(id)!;
    const title =
      groupTitles.find(([g]) => g === id)?.[1] ??
      (checks.find((c) => c.groupTitle?.trim())?.groupTitle?.trim() || "Другие проверки");
    return {
      id,
      title,
      checks,
      bad: checks.filter((c) => c.ok === false && !isSoft(c)).length,
      unknown: checks.filter((c) => c.ok === undefined || c.ok === null || (isSoft(c) && c.ok === false)).length,
    };
  });
}

export function verdictOf(report: Pick<Report, "findings">): "ok" | "warn" | "err" {
  if (report.findings.some((f) => f.severity === "critical")) return "err";
  return report.findings.some((f) => f.severity === "warn") ? "warn" : "ok";
}

// An odd report from the service never blanks the screen: members that are not what they should be are left out.
export function readReport(value: unknown): Report | null {
  const r = record(value);
  if (!r || typeof r.id !== "string") return null;
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  const findings = (Array.isArray(r.findings) ? r.findings : []).flatMap((x): Finding[] => {
    const f = record(x);
    if (!f || typeof f.id !== "string") return [];
    const fx = record(f.fix);
    const fix =
      fx && typeof fx.action === "string" && fx.action
        ? { action: fx.action, title: text(fx.title) || fx.action, risky: fx.risky === true }
        : undefined;
    return [{ id: f.id, severity: text(f.severity), title: text(f.title), detail: text(f.detail), fix }];
  });
  const checks = (Array.isArray(r.checks) ? r.checks : []).flatMap((x): Check[] => {
    const c = record(x);
    if (!c || typeof c.id !== "string") return [];
    const ok = typeof c.ok === "boolean" ? c.ok : null;
    return [
      {
        id: c.id,
        group: text(c.group),
        groupTitle: text(c.groupTitle),
        title: text(c.title),
        detail: text(c.detail),
        ok,
      },
    ];
  });
  return {
    ...r,
    id: r.id,
    createdAt: typeof r.createdAt === "number" ? r.createdAt : undefined,
    findings,
    checks,
    summary: text(r.summary),
    long: record(r.long) ?? undefined,
  };
}

// ---- Runs ----

export function setDeep(on: boolean): void {
  diagStore.set({ deep: on });
}

export async function startDiagnosis(): Promise<void> {
  if (busy(diagStore.get())) return;
  diagStore.set({ phase: "running", ...runReset(), ...longReset(), vpnTurnedOff: false });
  try {
    const result = await svcCall(Method.doctorRun, { deep: diagStore.get().deep });
    followRun(result);
  } catch (e) {
    diagStore.set({ phase: "error", error: toIpcError(e).message });
  }
}

export function followRun(result: unknown): void {
  const s = diagStore.get();
  const r = record(result);
  if (!busy(s) || !r || typeof r.reportId !== "string") return;
  const id = r.reportId;
  if (id !== s.reportId) {
    diagStore.set(s.reportId ? { reportId: id, passed: [], progress: emptyProgress(id) } : { reportId: id });
  }
  if (r.long === true && !diagStore.get().long) diagStore.set({ long: true });
  void fetchReport(id);
}

function clearLongRunningError(): void {
  if (appStore.get().cmdError?.code === ErrCode.longRunning) appStore.set({ cmdError: null });
}

const fetching = new Set<string>();
const stillFollowing = (id: string) => {
  const s = diagStore.get();
  return s.reportId === id && busy(s);
};

export async function fetchReport(id: string, wait: (ms: number) => Promise<void> = sleep): Promise<void> {
  if (fetching.has(id)) return;
  fetching.add(id);
  let timeouts = 0;
  let outages = 0;
  try {
    while (stillFollowing(id)) {
      try {
        const answer = await svcCall(Method.doctorReport, { reportId: id });
        if (!stillFollowing(id)) return;
        const report = readReport(answer);
        if (!report) {
          diagStore.set({ phase: "error", error: "Служба ответила непонятно" });
          return;
        }
        diagStore.set({ phase: "done", report, reportVpn: connectionHeld(appStore.get().status) });
        clearLongRunningError();
        return;
      } catch (e) {
        if (!stillFollowing(id)) return;
        const err = toIpcError(e);
        if (err.code === ErrCode.timeout && timeouts < 4) {
          timeouts++;
          continue;
        }
        if (err.code === ErrCode.svcUnavailable && outages < 20) {
          outages++;
          await wait(1500);
          continue;
        }
        diagStore.set({ phase: "error", error: err.message });
        return;
      }
    }
  } finally {
    fetching.delete(id);
  }
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function onDoctorEvent(data: unknown): void {
  const e = record(data);
  if (!e || typeof e.reportId !== "string") return;
  const step = typeof e.step === "string" ? e.step : "";
  const ended = step === "done" || step === "error";
  if (ended) clearLongRunningError();
  let s = diagStore.get();
  const longInfo = record(e.long);
  if (s.phase === "idle" && longInfo) {
    diagStore.set({ phase: "running", ...runReset(), ...longReset(), long: true, reportId: e.reportId });
    s = diagStore.get();
  }
  if (!busy(s) || (s.reportId !== undefined && s.reportId !== e.reportId)) return;
  const id = s.reportId ?? e.reportId;
  const total = typeof e.total === "number" ? e.total : undefined;
  const done = typeof e.done === "number" ? e.done : 0;
  if (ended) {
    const t = total ?? s.progress.total ?? 0;
    diagStore.set({
      phase: "loading",
      reportId: id,
      progress: { reportId: id, step: s.progress.step, done: t, total: t },
    });
  } else {
    const passed = step && !s.passed.includes(step) ? [...s.passed, step].slice(-30) : s.passed;
    const current = typeof e.current === "string" ? e.current : undefined;
    let progress: DoctorProgress;
    if (current !== undefined && total === undefined) progress = { ...s.progress, current };
    else progress = { reportId: id, step, done, total: total ?? 0, ...(current !== undefined ? { current } : {}) };
    diagStore.set({
      reportId: id,
      passed,
      progress,
      ...(longInfo ? { long: true, longInfo: { ...longInfo, at: Date.now() } } : {}),
    });
  }
  void fetchReport(id);
}

function onDoctorUpdate(data: unknown): void {
  const e = record(data);
  if (e && typeof e.reportId === "string") diagStore.set({ newVersion: { reportId: e.reportId, build: e.build } });
}

// One handler of each event for the page's life.
let listening = false;
export function listenDoctorEvents(): void {
  if (listening) return;
  listening = true;
  onSvcEvent(SvcEvent.doctor, onDoctorEvent);
  onSvcEvent(SvcEvent.doctorUpdate, onDoctorUpdate);
}

// ---- Repairs ----

function setFix(action: string, next: FixState | ((old: FixState | undefined) => FixState)): void {
  diagStore.set((s) => ({
    fixes: { ...s.fixes, [action]: typeof next === "function" ? next(s.fixes[action]) : next },
  }));
}

const prepareWaitMs = 40_000;
const preparePollMs = 300;
export const rerunNote = ". Проверили заново — вот новый итог.";

// Allowing the VPN again is the system's own prompt: connecting raises it. Once connected, or after 40 s, a quick
// run shows what is left.
async function prepareVpn(action: string, wait: (ms: number) => Promise<void>): Promise<void> {
  setFix(action, { phase: "running" });
  await connectTo(currentChosenId()).catch(() => undefined);
  const until = Date.now() + prepareWaitMs;
  while (Date.now() < until) {
    const st = await svcCall<{ state?: unknown }>(Method.status, null).catch(() => null);
    if (st?.state === "connected") break;
    await wait(preparePollMs);
  }
  await startDiagnosis();
}

// A repair the service made and checked again at once: its new run replaces the report shown.
function followRecheck(reportId: string, message: string): void {
  showToast(`${message.replace(/\.$/, "") || "Готово"}${rerunNote}`, "info", 6000);
  diagStore.set({ phase: "running", ...runReset(), ...longReset() });
  followRun({ reportId, long: false });
}

export function runFix(finding: Finding, wait: (ms: number) => Promise<void> = sleep): Promise<void | undefined> {
  const fix = finding.fix;
  const s = diagStore.get();
  if (!fix || !s.reportId || s.fixes[fix.action]?.phase === "done") return Promise.resolve();
  const reportId = s.reportId;
  if (fix.action === "vpn.prepare" && currentFeatures().doctorLite)
    return singleFlight(`fix:${fix.action}`, () => prepareVpn(fix.action, wait));
  return singleFlight(`fix:${fix.action}`, async () => {
    setFix(fix.action, { phase: "running" });
    try {
      const answer = record(await svcCall(Method.doctorFix, { reportId, actions: [fix.action] }));
      const results = (Array.isArray(answer?.results) ? answer.results : []).map(record).filter((r) => r !== null);
      const r = results.find((x) => x.action === fix.action) ?? results[0];
      const message = typeof r?.message === "string" ? r.message : "";
      if (r?.ok === true && typeof r.reportId === "string" && r.reportId && currentFeatures().doctorLite)
        followRecheck(r.reportId, message);
      else if (r?.ok === true)
        setFix(fix.action, {
          phase: "done",
          message,
          ...(typeof r.fixId === "string" && r.fixId ? { fixId: r.fixId } : {}),
        });
      else setFix(fix.action, { phase: "failed", message: message || "Не получилось" });
    } catch (e) {
      const err = toIpcError(e);
      setFix(fix.action, { phase: "failed", message: err.message, code: err.code });
    }
  });
}

export function needsElevation(finding: Finding, state: FixState | undefined): boolean {
  return (
    appStore.get().platform === "windows" &&
    finding.fix?.risky === true &&
    state?.phase === "failed" &&
    state.code === "not_admin"
  );
}

export function runElevated(finding: Finding): Promise<void | undefined> {
  const action = finding.fix?.action;
  if (!action) return Promise.resolve();
  const before = diagStore.get().fixes[action];
  if (before?.phase !== "failed" || before.code !== "not_admin" || before.admin === "starting")
    return Promise.resolve();
  const report = diagStore.get().report;
  const write = (patch: Partial<FixState>) => {
    const s = diagStore.get();
    const old = s.fixes[action];
    if (s.report !== report || !old) return;
    const next: FixState = { ...old, ...patch };
    if (!("adminError" in patch)) delete next.adminError;
    setFix(action, next);
  };
  return singleFlight(`admin:${action}`, async () => {
    write({ admin: "starting" });
    try {
      const answer = await getTransport().runDoctorAdmin(action);
      write({ admin: answer === "started" ? "started" : "declined" });
    } catch (e) {
      const s = diagStore.get().fixes[action];
      if (diagStore.get().report !== report || !s) return;
      const next: FixState = { ...s, adminError: toIpcError(e).message };
      delete next.admin;
      setFix(action, next);
    }
  });
}

export function undoFix(action: string): Promise<void | undefined> {
  const before = diagStore.get().fixes[action];
  if (before?.phase !== "done" || !before.fixId) return Promise.resolve();
  const fixId = before.fixId;
  return singleFlight(`undo:${action}`, async () => {
    setFix(action, { ...before, phase: "undoing" });
    try {
      const answer = record(await svcCall("doctor.undo", { fixId }));
      if (answer?.ok === true) {
        setFix(action, { phase: "undone" });
        showToast("Вернули как было", "ok");
      } else {
        setFix(action, before);
        showToast("Не получилось вернуть", "err");
      }
    } catch (e) {
      setFix(action, before);
      toastCallError(e);
    }
  });
}
