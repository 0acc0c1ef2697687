import { describe, expect, it } from "vitest";
import { errorOf, type Answer } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

const ready = {
  supported: true,
  current: "0.4.8",
  state: "ready",
  version: "0.5.0",
  notes: "Быстрее подключается.",
  size: 48_000_000,
  auto: false,
};

describe("client update", () => {
  it("offers a ready version once, installs it from the settings, and shows the result after the restart", async () => {
    let update: Record<string, unknown> = { ...ready };
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("update.status", () => ({ value: update }));
      core.methods.set("update.setAuto", () => errorOf("internal", "Настройка не сохранилась. Попробуйте ещё раз."));
      core.methods.set("update.apply", (): Answer => {
        update = { ...update, state: "installing" };
        return { value: update };
      });
    });
    const offer = page.getByRole("alertdialog", { name: "Вышла версия 0.5.0" });
    await offer.waitFor();
    expect(await offer.locator(".dialog-text").textContent()).toBe(
      "Быстрее подключается.\n\nОкно закроется и откроется снова.",
    );
    await screenshot(page, "update-offer-760");
    await offer.getByRole("button", { name: "Потом" }).click();
    await expect.poll(() => offer.count()).toBe(0);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("updateLater"))) ?? "{}").version).toBe("0.5.0");

    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByText("Готова версия 0.5.0").waitFor();
    // A refused switch goes back.
    const auto = page.getByRole("switch", { name: "Устанавливать обновления автоматически" });
    await auto.click();
    await expect
      .poll(() => page.locator(".toast").textContent())
      .toContain("Не сохранилось: Настройка не сохранилась.");
    expect(await auto.getAttribute("aria-checked")).toBe("false");
    await screenshot(page, "settings-update-760");
    // The refusal's toast has had its say before the installation's picture.
    await expect.poll(() => page.locator(".toast").count(), { timeout: 8000 }).toBe(0);
    // With the VPN off the installation starts at once.
    await page.getByRole("button", { name: "Обновить", exact: true }).click();
    await page.getByRole("heading", { name: "Обновляем Orvanta\u00a0VPN" }).waitFor();
    await page.getByText("Ставим версию\u00a00.5.0.", { exact: false }).waitFor();
    await screenshot(page, "updating-760");
    expect(problems).toEqual([]);
    await page.close();

    update = {
      ...ready,
      state: "idle",
      version: undefined,
      result: { id: "u-1", ok: true, version: "0.5.0", notes: "Быстрее подключается.\nИ меньше ест." },
    };
    const after = await open(browser(), (c) => {
      c.methods.set("update.status", (p: unknown): Answer => {
        if ((p as { ack?: string } | null)?.ack === "u-1") update = { ...update, result: undefined };
        return { value: update };
      });
    });
    const hint = after.page.locator(".hint", { hasText: "Обновлено до версии 0.5.0" });
    await hint.waitFor();
    expect(await hint.textContent()).toContain("Быстрее подключается.");
    expect(await hint.textContent()).not.toContain("И меньше ест.");
    await hint.getByRole("button", { name: "Понятно" }).click();
    await expect.poll(() => hint.count()).toBe(0);
    expect(after.core.methodCalls("update.status").some((c) => (c.params as { ack?: string }).ack === "u-1")).toBe(
      true,
    );
    expect(after.problems).toEqual([]);
    await after.page.close();
  });
});
