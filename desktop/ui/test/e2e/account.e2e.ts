import { describe, expect, it } from "vitest";
import { status } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

describe("subscription end", () => {
  it("shows the ended screen, opens the renewal, and leaves once the renewal shows in the status", async () => {
    const ended = status({ expiry: { state: "ended", endedAt: Date.UTC(2026, 2, 5, 12) / 1000 } });
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("status", ended);
      core.methods.set("profiles", { profiles: [], ownProxy: { type: "socks", routes: "all" } });
    });
    await page.getByRole("heading", { name: "Подписка закончилась" }).waitFor();
    await expect.poll(() => page.locator(".ended-when").textContent()).toMatch(/^Закончилась 5\sмарта\s2026$/);
    await screenshot(page, "ended-760");
    await page.setViewportSize({ width: 420, height: 700 });
    await screenshot(page, "ended-700");

    await page.getByRole("button", { name: "Продлить" }).click();
    await expect.poll(() => core.calls.filter((c) => c.cmd === "open_renew").length).toBe(1);
    await page.locator(".toast", { hasText: "продлите там" }).waitFor();

    // Not yet renewed: the check says so and the screen stays.
    await page.getByRole("button", { name: /Я продлил/ }).click();
    await page.locator(".toast", { hasText: "Продления пока не видно" }).waitFor();
    expect(core.methodCalls("profiles.refresh").length + core.methodCalls("profiles").length).toBeGreaterThan(0);

    core.methods.set("status", status());
    core.svcEvent("status", status());
    await page.locator(".toast", { hasText: "Подписка продлена" }).waitFor();
    await expect.poll(() => page.locator(".status-word").last().textContent()).toBe("Отключено");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("connects the own proxy from the ended screen as the server menu does: remembered, then connected", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("status", status({ expiry: { state: "ended", endedAt: Date.UTC(2026, 2, 5, 12) / 1000 } }));
      core.methods.set("profiles", { profiles: [], ownProxy: { type: "socks", routes: "all" } });
      core.methods.set("settings.set", (p: unknown) => ({ value: { ...(p as object) } }));
      core.methods.set("connect", {});
    });
    await page.getByRole("button", { name: "Подключить свой прокси" }).click();
    await expect.poll(() => core.methodCalls("connect").map((c) => c.params)).toEqual([{ profileId: "own" }]);
    expect(core.methodCalls("settings.set").map((c) => c.params)).toEqual([{ lastProfileId: "own" }]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("writes the grace wait and the used-up traffic, and never covers a running connection", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("status", status({ expiry: { state: "grace", graceWait: true } }));
    });
    await page.locator(".state-text", { hasText: "Подключаем льготные серверы" }).waitFor();
    await screenshot(page, "ended-wait-760");

    const traffic = status({ expiry: { state: "grace", trafficOut: true } });
    core.svcEvent("status", traffic);
    await page.getByRole("heading", { name: "Льготный трафик закончился" }).waitFor();
    await screenshot(page, "ended-traffic-760");

    core.svcEvent("status", { ...traffic, state: "connected", profileId: "nl-1", since: 1 });
    await expect.poll(() => page.locator(".status-word").last().textContent()).toBe("Подключено");
    expect(problems).toEqual([]);
    await page.close();
  });
});
