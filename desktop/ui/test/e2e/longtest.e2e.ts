import { describe, expect, it } from "vitest";
import { status } from "../../../../lab/ui-service/core";
import { ScriptedDoctor } from "../../../../lab/ui-service/doctor";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

const longReport = {
  os: "windows",
  summary: "Долгая проверка прошла.",
  findings: [],
  checks: [{ id: "dns.sys", group: "dns", title: "DNS отвечает", ok: true }],
  long: {
    schema: 1,
    status: "done",
    startedMsk: "2026-12-29 07:00",
    durationMs: 700_000,
    rows: [{ t_ms: 1200, sec: "TUNNEL_WAIT", target: "nl-1", out: "ok" }],
    summary: [
      { sec: "TUNNEL_WAIT", target: "nl-1", ok: 3, tries: 3, outs: { ok: 3 } },
      { sec: "TUNNEL_AB", target: "de-1", ok: 2, tries: 3, outs: { ok: 2, stalled_at: 1 } },
    ],
  },
};

describe("long network test", () => {
  it("asks to switch the VPN off, runs, is found again by a new window, and ends in its report", async () => {
    let doctor!: ScriptedDoctor;
    const first = await open(browser(), (core) => {
      core.setStatus({ state: "connected", profileId: "nl-1", since: Math.floor(Date.now() / 1000) });
      doctor = new ScriptedDoctor(core, longReport);
      core.methods.set("disconnect", () => {
        core.setStatus({ state: "disconnected" });
        core.svcEvent("status", status({ state: "disconnected" }));
        return { value: {} };
      });
    });
    const { page, core } = first;
    await page.locator(".status-word").first().waitFor();
    core.event("app-nav", "doctor");
    await page.getByRole("button", { name: "Запустить долгую проверку" }).click();
    await page.getByText("Сначала отключим VPN").waitFor();
    await screenshot(page, "doctor-long-gate-760");
    await page.getByRole("button", { name: "Отключить и проверить" }).click();
    await expect.poll(() => core.methodCalls("disconnect").length).toBe(1);
    await expect
      .poll(() => core.methodCalls("doctor.run").at(-1)?.params)
      .toEqual({ deep: false, long: true, vpnOff: true });
    doctor.step("Быстрые проверки", 1, 4);
    doctor.longProgress("Замеряем nl-1", 120, 480);
    await page.getByText("Замеряем nl-1").waitFor();
    expect(await page.locator(".doc-percent").textContent()).toMatch(/^2\d%$/);
    await screenshot(page, "doctor-long-progress-760");
    await page.close();

    // The window is gone and comes back: the running test is found through the service.
    const second = await open(browser(), (c) => {
      for (const [k, v] of core.methods) c.methods.set(k, v);
      c.setStatus({ state: "disconnected" });
    });
    second.core.event("app-nav", "doctor");
    await second.page.getByText("Замеряем nl-1").waitFor();
    expect(await second.page.getByRole("list", { name: "Ход проверки" }).textContent()).toContain("Быстрые проверки");
    // The scripted doctor answers the first window's core; its events go to the first page, so the second learns
    // of the end through its fetch.
    doctor.finish("done", 1);
    await second.page.getByRole("heading", { name: "Проверка закончена" }).waitFor();
    await second.page.getByText("Долгие замеры: 2\u00a0сервера, обрыв на объёме у 1").waitFor();
    await second.page.getByText("VPN выключен").waitFor();
    await screenshot(second.page, "doctor-long-report-760");
    await expect
      .poll(() => second.core.methodCalls("doctor.current").some((c) => (c.params as { ack?: string })?.ack))
      .toBe(true);
    expect([...first.problems, ...second.problems]).toEqual([]);
    await second.page.close();
  });
});
