// A report leaves the machine only when the user asks: sent to support through the service, or written to a text
// file that holds the report, the repairs' outcomes, the service's recent log and the window's own errors.
import { record } from "../frame/account";
import { appStore } from "../frame/app-state";
import { singleFlight } from "../frame/flight";
import { formatDateTime, plural } from "../frame/format";
import { toIpcError } from "../frame/ipc-error";
import { Method } from "../frame/names";
import { recentErrors, type RecentError } from "../frame/report";
import { showToast } from "../frame/toast";
import { getTransport, svcCall } from "../frame/transport";
import { diagStore, findingText, groupChecks, isSoft, sortFindings, type FixState, type Report } from "./store";

export async function submitReport(comment: string, consent: boolean, withConnLog: boolean): Promise<void> {
  const s = diagStore.get();
  if (!consent || !s.report || !s.reportId || s.sent.phase === "sent") return;
  const report = s.report;
  await singleFlight("doctor.send", async () => {
    diagStore.set({ sent: { phase: "sending" } });
    const text = comment.trim().slice(0, 1000);
    const params: Record<string, unknown> = { reportId: s.reportId, consent: true };
    if (text) params.comment = text;
    if (withConnLog) params.connLog = true;
    try {
      const answer = record(await svcCall(Method.doctorSend, params));
      const st = appStore.get().status;
      if (answer?.connLog === true && st?.connLogKept) {
        const { connLogKept: _gone, ...rest } = st;
        appStore.set({ status: rest as typeof st });
      }
      if (diagStore.get().report !== report) return;
      diagStore.set({
        sent: {
          phase: "sent",
          ...(typeof answer?.id === "string" || typeof answer?.id === "number" ? { id: String(answer.id) } : {}),
          ...(answer?.connLog === true ? { connLog: true } : {}),
        },
      });
    } catch (e) {
      if (diagStore.get().report !== report) return;
      const err = toIpcError(e);
      diagStore.set({ sent: { phase: "failed", error: err.message, code: err.code } });
    }
  });
}

const severityWords: Record<string, string> = { critical: "важно", warn: "внимание", info: "к сведению" };
const known = new Set(["id", "createdAt", "os", "findings", "checks", "summary", "long", "doctor"]);

function fixOutcome(state: FixState | undefined): string {
  if (!state) return "";
  if (state.phase === "done") return " — исправлено";
  if (state.phase === "undone") return " — исправили и вернули";
  if (state.phase !== "failed") return "";
  const admin =
    state.admin === "started"
      ? "; запустили «Zuzeroа» от имени администратора"
      : state.admin === "declined"
        ? "; права администратора не выданы"
        : "";
  return ` — не вышло: ${state.message ?? ""}${admin}`;
}

const str = (v: unknown) => (typeof v === "string" || typeof v === "number" ? String(v) : "");

function longLines(long: Record<string, unknown>): string[] {
  const out: string[] = [];
  const status = long.status;
  out.push(
    `Долгая проверка: ${status === "canceled" ? "остановлена" : status === "watchdog" ? "не уложилась в 15 минут" : "завершена"}`,
  );
  const seconds = typeof long.durationMs === "number" ? Math.floor(long.durationMs / 1000) : 0;
  out.push(
    `Начало (МСК): ${str(long.startedMsk)}; длилась ${seconds} с${long.truncated === true ? "; отчёт обрезан по размеру" : ""}`,
  );
  const env = record(long.env) ?? {};
  const parts = [
    `клиент ${str(env.client)}`,
    env.xray ? `xray ${str(env.xray)}` : "xray нет",
    str(env.os),
    ...(env.osVersion ? [str(env.osVersion)] : []),
    ...(env.mtu ? [`MTU ${str(env.mtu)}`] : []),
    `серверов ${str(env.targets)}, CDN ${str(env.cdn)}`,
  ];
  out.push(parts.filter((p) => p !== "").join("; "));
  if (env.foreignVpn)
    out.push(`Включён другой VPN (${str(env.foreignVpn)}); замеры ${env.bound ? "шли мимо него" : "шли через него"}`);
  if (env.vpnSign) out.push(`Маршрут по умолчанию похож на VPN: ${str(env.vpnSign)}`);
  if (env.ownVpn) out.push("Наш VPN был включён");
  else if (typeof env.ownVpnAtMs === "number")
    out.push(`Наш VPN включили посреди проверки, на ${Math.floor(env.ownVpnAtMs / 1000)} с`);
  for (const p of Array.isArray(env.providers) ? env.providers : []) {
    const r = record(p) ?? {};
    out.push(
      `Сеть (${str(r.source)}): ${[r.asn, r.org, r.country]
        .map(str)
        .filter((x) => x)
        .join(", ")}`,
    );
  }
  out.push("", "Сводка: раздел, цель, порт, вариант, успехов из попыток, исходы");
  for (const row of Array.isArray(long.summary) ? long.summary : []) {
    const r = record(row) ?? {};
    const outcomes = Object.entries(record(r.outs) ?? {})
      .map(([k, v]) => `${k}×${str(v)}`)
      .join(" ");
    out.push(
      `  ${[str(r.sec), str(r.target), str(r.port) || "-", str(r.var), `${str(r.ok)}/${str(r.tries)}`, outcomes].join("\t")}`,
    );
  }
  out.push("", "Замеры: время от начала, раздел, цель, порт, вариант, попытка, исход, подробности");
  for (const row of Array.isArray(long.rows) ? long.rows : []) {
    const r = record(row) ?? {};
    const t = typeof r.t_ms === "number" ? (r.t_ms / 1000).toFixed(1) : "";
    const hops = Array.isArray(r.hops) ? r.hops.map(str).join(" ") : "";
    const more = [str(r.detail), hops].filter((x) => x).join(" ");
    out.push(
      `  ${[t, str(r.sec), str(r.target), str(r.port) || "-", str(r.var), str(r.try) || "-", str(r.out), more].join("\t")}`,
    );
  }
  return out;
}

export function reportText(
  report: Report,
  fixes: Record<string, FixState>,
  versions: { app: string; service: string },
  logLines: readonly string[],
  errors: readonly RecentError[] = recentErrors(),
): string {
  const lines: string[] = [];
  lines.push(
    "Orvanta VPN — отчёт диагностики",
    `Дата: ${report.createdAt !== undefined ? formatDateTime(report.createdAt) : "—"}`,
    `Система: ${str(report.os)}`,
    `Приложение: ${versions.app || "—"}; служба: ${versions.service || "—"}`,
    `Номер отчёта: ${report.id}`,
  );
  const doctor = record(report.doctor);
  if (doctor?.build !== undefined) {
    const fallback = doctor.fallback ? `; обновлённая не сработала: ${str(doctor.fallback)}` : "";
    lines.push(
      `Версия проверки: ${str(doctor.build)} (${doctor.source === "downloaded" ? "обновлённая" : "установленная"})${fallback}`,
    );
  }
  lines.push("", `Итог: ${findingText(report.summary)}`, "");
  const findings = sortFindings(report);
  lines.push(`Что нашли (${findings.length}):`);
  for (const f of findings) {
    lines.push(`  [${severityWords[f.severity ?? ""] ?? f.severity ?? ""}] ${findingText(f.title)}`);
    if (f.detail) lines.push(`      ${findingText(f.detail)}`);
    if (f.fix) lines.push(`      Исправление: ${f.fix.title} (${f.fix.action})${fixOutcome(fixes[f.fix.action])}`);
  }
  lines.push("", "Что проверили:");
  for (const g of groupChecks(report)) {
    lines.push(`  ${g.title}`);
    for (const c of g.checks) {
      const mark = c.ok === true ? "✓" : c.ok === false && !isSoft(c) ? "✗" : "?";
      const detail = c.detail ? ` — ${findingText(c.detail)}` : "";
      lines.push(`    ${mark} ${findingText(c.title ?? c.id)}${detail}`);
    }
  }
  if (report.long) lines.push("", ...longLines(report.long));
  const extra = Object.entries(report).filter(([k]) => !known.has(k));
  if (extra.length > 0) {
    lines.push("", "Дополнительно:");
    for (const [k, v] of extra) lines.push(`  ${k}: ${JSON.stringify(v)}`);
  }
  if (logLines.length > 0) {
    const n = logLines.length;
    const last = n === 1 ? "последняя" : "последние";
    lines.push("", `Журнал службы (${last} ${n} ${plural(n, "строка", "строки", "строк")}):`);
    for (const l of logLines) lines.push(`  ${l}`);
  }
  if (errors.length > 0) {
    lines.push("", `Ошибки окна (${errors.length}):`);
    for (const e of errors) lines.push(`  ${formatDateTime(e.at)} ${e.text.replace(/\r?\n/g, "\r\n    ")}`);
  }
  lines.push("");
  return lines.join("\r\n");
}

// How the desktop program words a file it could not write (its save command).
const notSaved = "Не удалось сохранить: ";

export function reportFileName(report: Report): string {
  const d = new Date((report.createdAt ?? Date.now() / 1000) * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `OrvantaVPN-diagnostika-${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}.txt`;
}

export async function buildReportFile(): Promise<{ text: string; name: string } | null> {
  const s = diagStore.get();
  if (s.phase !== "done" || !s.report) return null;
  let logLines: string[] = [];
  try {
    const answer = record(await svcCall("logs.tail", { lines: 200 }));
    if (Array.isArray(answer?.lines)) logLines = answer.lines.map(String);
  } catch {
    // The file goes without the service's log.
  }
  const a = appStore.get();
  const text = reportText(s.report, s.fixes, { app: a.version, service: a.conn.hello?.service ?? "" }, logLines);
  return { text, name: reportFileName(s.report) };
}

// A host that hands reports over as a shared file shares it; the desktop saves it through its dialog.
export function saveReportFile(share = false): Promise<void | undefined> {
  return singleFlight("doctor.save", async () => {
    const file = await buildReportFile();
    if (!file) return;
    const t = getTransport();
    try {
      if (share) await t.shareReport(file.text, file.name);
      else if (await t.saveReport(file.text, file.name)) showToast("Отчёт сохранён", "ok");
    } catch (e) {
      // The desktop's own failure to write already says that it did not save: one prefix is enough.
      const message = toIpcError(e).message;
      const prefix = share ? "Не получилось поделиться: " : message.startsWith(notSaved) ? "" : "Не сохранилось: ";
      showToast(prefix + message, "err");
    }
  });
}
