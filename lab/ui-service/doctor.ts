// The service's diagnostics methods as the web interface meets them: one run at a time, its report held until the
// run ends, repairs of the offered actions only (the risky ones refused without elevation), and undo by fix id.
import { errorOf, type Answer, type ScriptedCore } from "./core";

const reportIdForm = /^r-[0-9a-f]{12}$/;
const actionForm = /^[a-z0-9]+(?:[._-][a-z0-9]+)*$/;
const BAD_REPORT = "Неверный номер отчёта.";
const UNKNOWN_REPORT = "Отчёт не найден: запустите диагностику заново.";
const BAD_ACTION = "Неверное действие починки.";
const NOT_OFFERED = "Этого действия нет в отчёте: запустите диагностику заново.";
const NO_ACTIONS = "Не выбрано, что чинить.";
const NEED_ELEVATED =
  "Для этого нужны права администратора: запустите диагностику Orvanta VPN от имени администратора.";
const BAD_FIX = "Неверный номер починки.";
const VPN_ON = "VPN включён. Для долгой проверки его нужно отключить: замеры идут напрямую из вашей сети.";
const UNDO_FAILED = "Не удалось вернуть как было. Попробуйте ещё раз или напишите в поддержку.";

const riskySet = new Set([
  "wfp.foreign.remove",
  "winsock.reset",
  "tcpip.reset",
  "adapters.ghost.remove",
  "vpn.service.stop",
]);

interface Run {
  id: string;
  long: boolean;
  vpnOff: boolean;
  steps: string[];
  seen: boolean;
  done: boolean;
  report: Record<string, unknown>;
  waiting: ((a: Answer) => void)[];
}

export class ScriptedDoctor {
  private runs = new Map<string, Run>();
  private current: Run | null = null;
  private fixes = new Set<string>();
  private seq = 0;
  elevated = false;
  failUndo = false;

  // The report the next run ends with; its id and creation time are the run's.
  constructor(
    private readonly core: ScriptedCore,
    public report: Record<string, unknown>,
  ) {
    core.methods.set("doctor.run", (p: unknown) => this.run(p));
    core.methods.set("doctor.report", (p: unknown) => this.reportOf(p));
    core.methods.set("doctor.fix", (p: unknown) => this.fix(p));
    core.methods.set("doctor.undo", (p: unknown) => this.undo(p));
    core.methods.set("doctor.cancel", (p: unknown) => this.cancel(p));
    core.methods.set("doctor.current", (p: unknown) => this.currentOf(p));
  }

  get running(): Run | null {
    return this.current && !this.current.done ? this.current : null;
  }

  private run(params: unknown): Answer {
    const p = (params ?? {}) as { long?: unknown; vpnOff?: unknown };
    if (this.running) return { value: { reportId: this.running.id, long: this.running.long || undefined } };
    const state = (this.core.methods.get("status") as { state?: string } | undefined)?.state;
    if (p.long === true && state !== "disconnected" && state !== "error") return errorOf("vpn_on", VPN_ON);
    const id = `r-${(++this.seq).toString(16).padStart(12, "0")}`;
    const run: Run = {
      id,
      long: p.long === true,
      vpnOff: p.vpnOff === true,
      steps: [],
      seen: false,
      done: false,
      report: { ...this.report, id, createdAt: Math.floor(Date.now() / 1000) },
      waiting: [],
    };
    this.runs.set(id, run);
    this.current = run;
    return { value: { reportId: id, long: run.long || undefined } };
  }

  // A step of the running run, as its progress event.
  step(step: string, done: number, total: number): void {
    const run = this.running;
    if (!run) return;
    if (!run.steps.includes(step)) run.steps.push(step);
    this.core.svcEvent("doctor", { reportId: run.id, step, done, total });
  }

  // The long test's own progress, as its event and as what doctor.current reports.
  longProgress(current: string, elapsedSec: number, leftSec: number): void {
    const run = this.running;
    if (!run) return;
    this.lastLong = { current, elapsedSec, leftSec };
    this.core.svcEvent("doctor", { reportId: run.id, done: 1, total: 1, long: this.lastLong });
  }

  private lastLong: Record<string, unknown> | null = null;

  private currentOf(params: unknown): Answer {
    const ack = (params as { ack?: unknown } | null)?.ack;
    const last = [...this.runs.values()].filter((r) => r.long).at(-1);
    if (!last) return { value: {} };
    if (typeof ack === "string" && ack === last.id) last.seen = true;
    if (!last.done)
      return {
        value: {
          reportId: last.id,
          running: true,
          vpnOff: last.vpnOff || undefined,
          steps: [...last.steps],
          long: this.lastLong,
        },
      };
    return { value: { reportId: last.id, unseen: !last.seen || undefined, vpnOff: last.vpnOff || undefined } };
  }

  // The run ends: its last event goes out and every waiting report call is answered.
  finish(step: "done" | "error" = "done", total = 0): void {
    const run = this.running;
    if (!run) return;
    run.done = true;
    this.core.svcEvent("doctor", { reportId: run.id, step, done: total, total });
    for (const answer of run.waiting.splice(0)) answer({ value: structuredClone(run.report) });
  }

  private reportOf(params: unknown): Answer {
    const id = String((params as { reportId?: unknown } | null)?.reportId ?? "");
    if (!reportIdForm.test(id)) return errorOf("bad_params", BAD_REPORT);
    const run = this.runs.get(id);
    if (!run) return errorOf("bad_params", UNKNOWN_REPORT);
    if (run.done) return { value: structuredClone(run.report) };
    return { later: new Promise<Answer>((resolve) => run.waiting.push(resolve)) };
  }

  private offered(run: Run): Map<string, boolean> {
    const out = new Map<string, boolean>();
    for (const f of (run.report.findings as { fix?: { action?: string; risky?: boolean } }[] | undefined) ?? [])
      if (f.fix?.action) out.set(f.fix.action, f.fix.risky === true || riskySet.has(f.fix.action));
    return out;
  }

  private fix(params: unknown): Answer {
    const p = (params ?? {}) as { reportId?: unknown; actions?: unknown };
    const id = String(p.reportId ?? "");
    if (!reportIdForm.test(id)) return errorOf("bad_params", BAD_REPORT);
    const run = this.runs.get(id);
    if (!run) return errorOf("bad_params", UNKNOWN_REPORT);
    const actions = Array.isArray(p.actions) ? p.actions.map(String) : [];
    if (actions.length === 0 || actions.length > 20) return errorOf("bad_params", NO_ACTIONS);
    const offered = this.offered(run);
    for (const a of actions) {
      if (!actionForm.test(a) || a.length > 64) return errorOf("bad_params", BAD_ACTION);
      if (!offered.has(a)) return errorOf("bad_params", NOT_OFFERED);
      if (offered.get(a) && !this.elevated) return errorOf("not_admin", NEED_ELEVATED);
    }
    const results = actions.map((action) => {
      const fixId = `fx-${(++this.seq).toString(16)}`;
      this.fixes.add(fixId);
      return { action, ok: true, message: "Готово", fixId, reportId: id };
    });
    return { value: { results } };
  }

  private undo(params: unknown): Answer {
    const fixId = String((params as { fixId?: unknown } | null)?.fixId ?? "");
    if (!/^fx-[0-9a-f]+$/.test(fixId)) return errorOf("bad_params", BAD_FIX);
    if (this.failUndo || !this.fixes.delete(fixId)) return errorOf("internal", UNDO_FAILED);
    return { value: { ok: true } };
  }

  private cancel(params: unknown): Answer {
    const id = String((params as { reportId?: unknown } | null)?.reportId ?? "");
    if (!reportIdForm.test(id)) return errorOf("bad_params", BAD_REPORT);
    const run = this.running;
    return { value: { ok: run !== null && run.id === id && run.long } };
  }
}
