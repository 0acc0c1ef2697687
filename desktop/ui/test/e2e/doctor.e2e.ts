import { describe, expect, it } from "vitest";
import { ScriptedDoctor } from "../../../../lab/ui-service/doctor";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

const report = {
  os: "windows",
  summary: "Нашли 3 проблемы ⟦служебная пометка⟧: прокси; часы; Winsock.",
  findings: [
    {
      id: "time.skew",
      severity: "warn",
      title: "Часы отстают на 4 минуты",
      detail: "Из-за этого <b>TLS</b> не сходится.",
    },
    {
      id: "proxy.stale",
      severity: "critical",
      title: "Остался прокси другой программы",
      detail: "Системный прокси 127.0.0.1:8888 не отвечает.",
      fix: { action: "proxy.clear", title: "Убрать прокси", risky: false },
    },
    {
      id: "winsock.lsp",
      severity: "warn",
      title: "Посторонний модуль в Winsock",
      fix: { action: "winsock.reset", title: "Сбросить Winsock", risky: true },
    },
    {
      id: "clock.zone",
      severity: "info",
      title: "Часовой пояс не тот",
      fix: { action: "time.sync", title: "Сверить часы" },
    },
  ],
  checks: [
    { id: "dns.sys", group: "dns", title: "DNS отвечает", ok: true },
    { id: "proxy.sys", group: "proxy", title: "Системный прокси", ok: false, detail: "127.0.0.1:8888" },
    { id: "system.battery", group: "system", title: "Экономия батареи", ok: false },
    { id: "system.time", group: "system", title: "Время", ok: null },
    { id: "x.odd", group: "odd", groupTitle: "Своя группа", title: "Что-то ещё", ok: true },
  ],
  netChanges: [{ at: 1, text: "смена сети" }],
};

describe("diagnostics", () => {
  it("runs, follows the progress, shows the report, repairs and undoes, and asks for rights for a risky repair", async () => {
    let doctor!: ScriptedDoctor;
    const { page, core, problems } = await open(browser(), (core) => {
      doctor = new ScriptedDoctor(core, report);
      core.commands.set("run_doctor_admin", () => ({ value: "started" }));
    });
    await page.locator(".status-word").first().waitFor();
    core.event("app-nav", "doctor");
    await page.getByRole("button", { name: "Проверить", exact: true }).waitFor();
    await screenshot(page, "doctor-start-760");
    await page.getByRole("button", { name: "Проверить", exact: true }).click();
    await expect.poll(() => core.methodCalls("doctor.run").map((c) => c.params)).toEqual([{ deep: false }]);

    doctor.step("Сетевые адаптеры", 1, 4);
    doctor.step("Маршруты", 2, 4);
    doctor.step("Маршруты", 2, 4);
    await expect.poll(() => page.locator(".doc-percent").textContent()).toBe("50%");
    expect(await page.getByRole("list", { name: "Проверено" }).getByRole("listitem").allTextContents()).toEqual([
      "Сетевые адаптеры",
      "Маршруты",
    ]);
    await screenshot(page, "doctor-progress-760");

    doctor.finish("done", 4);
    await page.getByRole("heading", { name: "Нашли проблему" }).waitFor();
    // The service's marks leave the summary; the report's markup shows as text.
    expect(await page.locator(".doc-summary-text").textContent()).toBe("Нашли 3 проблемы: прокси; часы; Winsock.");
    expect(await page.locator(".finding-detail").nth(1).textContent()).toContain("<b>TLS</b>");
    // The clock's findings are one card; the critical one comes first.
    expect(await page.locator(".finding-title").allTextContents()).toEqual([
      "Остался прокси другой программы",
      "Часы отстают на 4 минуты",
      "Посторонний модуль в Winsock",
    ]);
    expect(await page.locator(".finding").nth(1).locator(".finding-also").textContent()).toBe("Часовой пояс не тот");
    await screenshot(page, "doctor-report-760");
    await page.setViewportSize({ width: 420, height: 700 });
    await screenshot(page, "doctor-report-700");

    await page.getByRole("button", { name: "Убрать прокси" }).click();
    await page.getByText("Исправлено").waitFor();
    await page.getByRole("button", { name: "Отменить" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Вернули как было");
    await page.getByRole("button", { name: "Убрать прокси снова" }).waitFor();

    await page.getByRole("button", { name: "Сбросить Winsock" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Сбросить Winsock?" });
    await dialog.getByText(/Это серьёзное изменение сети/).waitFor();
    await dialog.getByRole("button", { name: "Сбросить Winsock" }).click();
    const elevate = page.getByRole("button", { name: "Запустить от имени администратора" });
    await elevate.waitFor();
    await elevate.click();
    await page.getByText(/открыт в отдельном окне/).waitFor();
    expect(core.calls.filter((c) => c.cmd === "run_doctor_admin").map((c) => c.args)).toEqual([
      { action: "winsock.reset" },
    ]);

    // Sending asks for consent first; the comment goes trimmed.
    core.methods.set("doctor.send", { id: "4512" });
    await page.getByRole("button", { name: "Отправить отчёт нам" }).click();
    const send = page.getByRole("button", { name: "Отправить", exact: true });
    expect(await send.isDisabled()).toBe(true);
    await page.getByRole("textbox", { name: "Комментарий к отчёту" }).fill("  не открывается сайт  ");
    await page.getByRole("checkbox", { name: "Разрешаю отправить этот отчёт" }).check();
    await screenshot(page, "doctor-send-700");
    await send.click();
    await page.getByText("Отправлено").waitFor();
    expect(core.methodCalls("doctor.send").map((c) => c.params)).toEqual([
      {
        reportId: "r-000000000001",
        comment: "не открывается сайт",
        consent: true,
      },
    ]);
    expect(await page.locator(".send-done .send-text").textContent()).toBe(
      "Спасибо, посмотрим. Если понадобится, напишем в чате поддержки · номер 4512",
    );

    let saved = "";
    core.methods.set("logs.tail", { lines: ["kvelo: старт"] });
    core.commands.set("save_report", (a) => {
      saved = String(a.text);
      expect(a.fileName).toMatch(/^OrvantaVPN-diagnostika-\d{4}-\d{2}-\d{2}\.txt$/);
      return { value: "C:\\Users\\lab\\Desktop\\report.txt" };
    });
    await page.getByRole("button", { name: "Сохранить" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Отчёт сохранён");
    expect(saved).toContain("Исправление: Убрать прокси (proxy.clear) — исправили и вернули\r\n");
    expect(saved).toContain("Исправление: Сбросить Winsock (winsock.reset) — не вышло: ");
    expect(saved).toContain("; запустили «Zuzeroа» от имени администратора");
    expect(saved).toContain('Дополнительно:\r\n  netChanges: [{"at":1,"text":"смена сети"}]');
    expect(saved).toContain("Журнал службы (последняя 1 строка):\r\n  kvelo: старт");
    expect(saved).toContain("    ? Время");

    const groups = page.locator(".check-head");
    expect(await groups.allInnerTexts()).toEqual(["Прокси\n1", "DNS\n1", "Система\n2", "Своя группа\n1"]);
    await page.getByRole("button", { name: /Система/ }).click();
    expect(await page.locator(".check-row").evaluateAll((els) => els.map((e) => e.getAttribute("data-icon")))).toEqual([
      "info",
      "question",
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows a failed start, and a retry that ends in a clean report", async () => {
    const { page, core, problems } = await open(browser());
    await page.locator(".status-word").first().waitFor();
    core.methods.set("doctor.run", () => ({ error: { code: "internal", message: "Внутренняя ошибка службы." } }));
    core.event("app-nav", "doctor");
    await page.getByRole("button", { name: "Проверить", exact: true }).click();
    await page.getByRole("heading", { name: "Не получилось проверить" }).waitFor();
    await page.getByText("Внутренняя ошибка службы.").waitFor();

    const doctor = new ScriptedDoctor(core, { ...report, summary: "", findings: [], checks: [] });
    await page.getByRole("button", { name: "Попробовать ещё раз" }).click();
    await page.getByText("Начинаем проверку").waitFor();
    doctor.finish("done", 0);
    await page.getByRole("heading", { name: "Всё в порядке" }).waitFor();
    expect(problems).toEqual([]);
    await page.close();
  });

  it("records the connection log with the VPN off, finishes it, and sends it with the report", async () => {
    let doctor!: ScriptedDoctor;
    const { page, core, problems } = await open(browser(), (core) => {
      doctor = new ScriptedDoctor(core, { ...report, findings: [] });
      const now = Math.floor(Date.now() / 1000);
      // The service's status follows the capture, as the window's copy does.
      core.methods.set("connlog.start", () => {
        core.setStatus({ state: "disconnected", connLog: { startedAt: now, endsAt: now + 600 } });
        return { value: { startedAt: now, endsAt: now + 600 } };
      });
      core.methods.set("connlog.stop", () => {
        const kept = { startedAt: now, stoppedAt: now + 45, until: now + 645 };
        core.setStatus({ state: "disconnected", connLogKept: kept });
        return { value: { kept } };
      });
      core.methods.set("doctor.send", () => {
        core.setStatus({ state: "disconnected" });
        return { value: { id: "77", connLog: true } };
      });
    });
    await page.locator(".status-word").first().waitFor();
    core.event("app-nav", "doctor");
    await page.getByRole("button", { name: "Записать до 10 минут" }).click();
    await page.getByText("Идёт запись журнала").waitFor();
    await expect.poll(() => page.getByLabel(/^Осталось \d+:\d\d$/).count()).toBe(1);
    await page.getByRole("button", { name: "Закончить запись" }).click();
    await page.getByText("Журнал записан: меньше минуты").waitFor();
    expect(core.methodCalls("connlog.stop").map((c) => c.params)).toEqual([{ keep: true }]);
    await screenshot(page, "doctor-connlog-kept-760");

    await page.getByRole("button", { name: "Проверить", exact: true }).click();
    doctor.finish("done", 1);
    await page.getByRole("button", { name: "Отправить отчёт нам" }).click();
    expect(await page.getByRole("checkbox", { name: "Приложить журнал соединений" }).isChecked()).toBe(true);
    await page.getByRole("checkbox", { name: "Разрешаю отправить этот отчёт" }).check();
    await page.getByRole("button", { name: "Отправить", exact: true }).click();
    await page.getByText("Отправлено").waitFor();
    expect(core.methodCalls("doctor.send").at(-1)?.params).toMatchObject({ connLog: true, consent: true });
    expect(await page.locator(".send-done .send-text").textContent()).toMatch(/^Вместе с журналом соединений\. /);
    expect(await page.locator(".long-card", { hasText: "Журнал записан" }).count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });
});
