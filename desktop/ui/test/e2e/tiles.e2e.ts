import { describe, expect, it } from "vitest";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

describe("account tiles", () => {
  it("shows days, devices and the web-login hint below the settings, and hides the hint for a week", async () => {
    const { page, problems } = await open(browser(), (core) => {
      core.methods.set("account", {
        available: true,
        daysLeft: 3,
        devicesUsed: 5,
        devicesLimit: 5,
        webCabinet: { linked: false, hasEmail: false },
      });
    });
    await page.locator(".tile-value", { hasText: "3\u00a0дня" }).waitFor();
    expect(await page.locator(".tile-value").first().getAttribute("data-tone")).toBe("warn");
    await page.getByText(/Заняты все 5.мест.— новое устройство не.подключится/).waitFor();
    await page.getByRole("button", { name: "Подключить", exact: true }).waitFor();
    await screenshot(page, "main-tiles-760");
    await page.setViewportSize({ width: 420, height: 700 });
    await screenshot(page, "main-tiles-700");

    await page.getByRole("button", { name: "Скрыть на 7 дней" }).scrollIntoViewIfNeeded();
    await screenshot(page, "main-tiles-scrolled-700");
    await page.getByRole("button", { name: "Скрыть на 7 дней" }).click();
    await expect.poll(() => page.locator(".hint").count()).toBe(0);
    expect(await page.evaluate(() => Number(localStorage.getItem("kvelo.siteHintHiddenUntil")) > Date.now())).toBe(
      true,
    );
    expect(problems).toEqual([]);
    await page.close();
  });
});
