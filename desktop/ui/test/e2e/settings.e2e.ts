import { describe, expect, it } from "vitest";
import { type Answer } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

describe("settings screen", () => {
  it("writes each switch and the mode to the stored settings, and signs out after asking", async () => {
    const stored: Record<string, unknown> = { lastProfileId: "nl-1", mode: "tun", killSwitch: false, autostart: false };
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("settings.get", () => ({ value: { ...stored } }));
      core.methods.set("settings.set", (patch: unknown): Answer => {
        Object.assign(stored, patch);
        return { value: { ...stored } };
      });
      core.methods.set("account", {
        available: true,
        daysLeft: 12,
        expiresAt: Date.UTC(2026, 2, 5, 12) / 1000,
        devicesUsed: 2,
        devicesLimit: 5,
        webCabinet: { linked: false, hasEmail: false },
      });
      core.methods.set("logout", {});
    });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByRole("region", { name: "Аккаунт" }).getByText("2 из 5").waitFor();
    await page.locator(".nav-row", { hasText: "Подключите вход на сайте" }).waitFor();
    await screenshot(page, "settings-760");

    await page.getByRole("switch", { name: "Запускать вместе с Windows" }).click();
    await expect.poll(() => stored.autostart).toBe(true);
    await page.getByRole("radio", { name: /Режим прокси/ }).click();
    await expect.poll(() => stored.mode).toBe("proxy");
    await page.getByText(/режиме прокси интернет есть только/).waitFor();

    // The kill switch asks first; confirming writes it.
    await page.getByRole("switch", { name: "Kill switch" }).click();
    await page.getByRole("dialog").getByRole("checkbox").check();
    await page
      .getByRole("dialog")
      .getByRole("button", { name: /Включить/ })
      .click();
    await expect.poll(() => stored.killSwitch).toBe(true);

    await page.getByRole("button", { name: "Выйти из аккаунта" }).click();
    await page.getByRole("alertdialog", { name: "Выйти из аккаунта?" }).getByRole("button", { name: "Выйти" }).click();
    await expect.poll(() => core.methodCalls("logout").length).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });
});
