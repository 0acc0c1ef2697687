import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { appStore, initialAppState } from "../frame/app-state";
import { setTransportForTest, type ShellTransport } from "../frame/transport";
import { reportText, saveReportFile } from "./report";
import { sent } from "../test/wire";
import {
  diagStore,
  findingText,
  groupChecks,
  mergeFindings,
  readReport,
  runFix,
  summaryText,
  verdictOf,
  type Finding,
} from "./store";

describe("report texts", () => {
  it.each([
    ["Серверы не отвечают: Германия; Польша; германия.", "Серверы не отвечают: Германия; Польша."],
    ["Серверы не отвечают: Германия; Польша; Литва.", "Серверы не отвечают: Германия; Польша; Литва."],
    ["🇩🇪 Германия | обход блокировок ( быстрый ) .", "Германия · Мобильный интернет (быстрый)."],
    ["без списка", "без списка"],
  ])("%j reads %j", (text, shown) => expect(findingText(text)).toBe(shown));

  it("drops the service's marks from the summary", () => {
    expect(summaryText("Всё хорошо ⟦t=12⟧, почти ⟦x⟧.")).toBe("Всё хорошо, почти.");
  });
});

describe("report shaping", () => {
  const f = (id: string, severity: string, title: string, action?: string): Finding => ({
    id,
    severity,
    title,
    ...(action ? { fix: { action, title: action } } : {}),
  });

  it("merges the clock's findings into one card that takes a later fix, after the critical ones", () => {
    const merged = mergeFindings([
      f("ntp.off", "warn", "Часы отстают"),
      f("proxy", "critical", "Прокси", "proxy.clear"),
      f("sys-clock-drift", "info", "Дрейф", "time.sync"),
      f("other", "warn", "Другое", "time.sync"),
    ]);
    expect(merged.map((m) => [m.id, m.fix?.action, m.also])).toEqual([
      ["proxy", "proxy.clear", []],
      ["ntp.off", "time.sync", ["Другое", "Дрейф"]],
    ]);
  });

  it("orders the check groups, counts bad and unknown ones, and names an unknown group", () => {
    const groups = groupChecks({
      checks: [
        { id: "a", group: "x", ok: true },
        { id: "b", group: "dns", ok: false },
        { id: "system.vendor", group: "system", ok: false },
        { id: "c", group: "system", ok: null },
        { id: "d", group: "servers", ok: true },
      ],
    });
    expect(groups.map((g) => [g.title, g.bad, g.unknown])).toEqual([
      ["Серверы", 0, 0],
      ["DNS", 1, 0],
      ["Система", 0, 2],
      ["Другие проверки", 0, 0],
    ]);
  });

  it.each([
    [[], "ok"],
    [[{ id: "a", severity: "info" }], "ok"],
    [[{ id: "a", severity: "warn" }], "warn"],
    [
      [
        { id: "a", severity: "warn" },
        { id: "b", severity: "critical" },
      ],
      "err",
    ],
  ])("findings %j give the verdict %s", (findings, verdict) => expect(verdictOf({ findings })).toBe(verdict));

  it("reads an odd report without blanking: odd members are left out", () => {
    const r = readReport({ id: "r-1", findings: [{ id: 3 }, { id: "ok", fix: { title: "x" } }], checks: "no" })!;
    expect(r.findings).toEqual([
      { id: "ok", severity: undefined, title: undefined, detail: undefined, fix: undefined },
    ]);
    expect(r.checks).toEqual([]);
    expect(readReport("nothing")).toBeNull();
  });
});

describe("the report file", () => {
  it("lists the repairs' outcomes, the checks, the long test's summary, unknown members, the log and the window's errors", () => {
    const report = readReport(
      sent("Report", {
        id: "r-0000000000aa",
        createdAt: 0,
        os: "windows",
        summary: "Итог",
        findings: [
          { id: "p", severity: "critical", title: "Прокси", fix: { action: "proxy.clear", title: "Убрать" } },
          {
            id: "w",
            severity: "warn",
            title: "Winsock",
            fix: { action: "winsock.reset", title: "Сбросить", risky: true },
          },
        ],
        checks: [{ id: "dns", group: "dns", title: "DNS", ok: false, detail: "нет ответа" }],
        long: {
          schema: 1,
          startedAt: 0,
          startedMsk: "",
          durationMs: 1000,
          status: "done",
          env: { client: "0.4.8", os: "windows", ownVpn: false, targets: 1, cdn: 0 },
          rows: [],
          summary: [{ sec: "TUNNEL_AB", target: "de-1", var: "a", ok: 2, tries: 3, outs: { ok: 2, stalled_at: 1 } }],
        },
        extraThing: { a: 1 },
      }),
    )!;
    const text = reportText(
      report,
      {
        "proxy.clear": { phase: "done", message: "Готово" },
        "winsock.reset": { phase: "failed", message: "нет прав", code: "not_admin", admin: "declined" },
      },
      { app: "0.4.8", service: "" },
      [],
      [{ at: 0, text: "ошибка\nвторая строка" }],
    );
    const lines = text.split("\r\n");
    expect(lines.slice(0, 5)).toEqual([
      "Orvanta VPN — отчёт диагностики",
      expect.stringMatching(/^Дата: /),
      "Система: windows",
      "Приложение: 0.4.8; служба: —",
      "Номер отчёта: r-0000000000aa",
    ]);
    expect(lines).toContain("      Исправление: Убрать (proxy.clear) — исправлено");
    expect(lines).toContain(
      "      Исправление: Сбросить (winsock.reset) — не вышло: нет прав; права администратора не выданы",
    );
    expect(lines).toContain("    ✗ DNS — нет ответа");
    expect(lines).toContain("  TUNNEL_AB\tde-1\t-\ta\t2/3\tok×2 stalled_at×1");
    expect(lines).toContain('  extraThing: {"a":1}');
    expect(lines).toContain("    вторая строка");
    expect(lines).not.toContain("Журнал службы (последние 0 строк):");
    expect(text.endsWith("\r\n")).toBe(true);
  });

  it.each([
    [1, "Журнал службы (последняя 1 строка):"],
    [2, "Журнал службы (последние 2 строки):"],
    [5, "Журнал службы (последние 5 строк):"],
    [21, "Журнал службы (последние 21 строка):"],
  ])("counts %i log lines in words that agree", (n, heading) => {
    const report = readReport({ id: "r-0000000000aa", findings: [], checks: [] })!;
    const logs = Array.from({ length: n }, (_, i) => `строка ${i}`);
    expect(reportText(report, {}, { app: "0.4.8", service: "" }, logs, []).split("\r\n")).toContain(heading);
  });

  // The desktop program's save command already says that it could not save.
  it("shows one prefix for a file that could not be written", async () => {
    const report = readReport({ id: "r-0000000000aa", findings: [], checks: [] })!;
    diagStore.set({ phase: "done", reportId: report.id, report, fixes: {} });
    for (const [refusal, shown] of [
      ["Не удалось сохранить: Отказано в доступе.", "Не удалось сохранить: Отказано в доступе."],
      ["Окно сохранения закрылось", "Не сохранилось: Окно сохранения закрылось"],
    ]) {
      setTransportForTest({
        call: () => Promise.resolve({ lines: [] }),
        saveReport: () => Promise.reject(refusal),
      } as unknown as ShellTransport);
      await saveReportFile();
      expect(appStore.get().toast?.text).toBe(shown);
    }
    setTransportForTest(null);
  });
});

describe("the reduced diagnostics' own repairs", () => {
  const shown = "r-000000000001";
  const recheck = "r-0000000000aa";
  let calls: { method: string; params: unknown }[];

  function useService(answer: (method: string, params: unknown) => unknown): void {
    calls = [];
    setTransportForTest({
      call: (method: string, params: unknown) => {
        calls.push({ method, params });
        return new Promise((resolve) => resolve(answer(method, params)));
      },
    } as unknown as ShellTransport);
  }

  beforeEach(() => {
    appStore.set({ ...initialAppState(), os: "android", status: { state: "disconnected", loggedIn: true } });
    diagStore.set({ phase: "done", reportId: shown, fixes: {} });
  });
  afterEach(() => setTransportForTest(null));

  it("follows the run a repair started to check again, and says so", async () => {
    useService((method) =>
      method === "doctor.fix"
        ? { results: [{ action: "server.best", ok: true, message: "Перешли на «Германия».", reportId: recheck }] }
        : new Promise(() => undefined),
    );
    await runFix({ id: "tunnel.slow", fix: { action: "server.best", title: "Перейти на лучший сервер" } });
    expect(appStore.get().toast?.text).toBe("Перешли на «Германия». Проверили заново — вот новый итог.");
    expect([diagStore.get().phase, diagStore.get().reportId]).toEqual(["running", recheck]);
    expect(calls.at(-1)).toEqual({ method: "doctor.report", params: { reportId: recheck } });
  });

  it("allows the VPN again by connecting, waits for the connection, then runs a quick check", async () => {
    let polls = 0;
    useService((method) => {
      if (method === "status") return { state: ++polls < 3 ? "connecting" : "connected" };
      if (method === "doctor.run") return { reportId: recheck };
      if (method === "doctor.report") return new Promise(() => undefined);
      return {};
    });
    await runFix({ id: "vpn.denied", fix: { action: "vpn.prepare", title: "Заново разрешить VPN" } }, async () => {});
    expect(calls.map((c) => c.method).slice(0, 5)).toEqual(["connect", "status", "status", "status", "doctor.run"]);
    expect(diagStore.get().reportId).toBe(recheck);
    expect(calls.some((c) => c.method === "doctor.fix")).toBe(false);
  });
});
