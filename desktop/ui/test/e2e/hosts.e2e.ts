import { describe, expect, it } from "vitest";
import { hello, type Answer, type ScriptedCore } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

// The same page on another host: the service's hello names it, the boot answer carries the host's own switches.
function onHost(core: ScriptedCore, os: string, boot: Record<string, unknown> = {}): void {
  core.conn = { connected: true, hello: { ...hello, os } };
  core.boot = { version: "0.4.8", platform: os, ...boot };
}

describe("the Linux host", () => {
  it("names the proxy address to type in, starts at login, and closes the program after asking", async () => {
    const stored: Record<string, unknown> = { lastProfileId: "nl-1", mode: "proxy", autostart: false };
    const { page, core, problems } = await open(browser(), (core) => {
      onHost(core, "linux", { proxyAuto: false, tray: true });
      core.setStatus({ httpProxy: "127.0.0.1:20809" });
      core.methods.set("settings.get", () => ({ value: { ...stored } }));
      core.methods.set("settings.set", (patch: unknown): Answer => {
        Object.assign(stored, patch);
        return { value: { ...stored } };
      });
    });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByText(/вписан прокси 127\.0\.0\.1:20809 \(адреса/).waitFor();
    expect(await page.getByText("Запускать вместе с Windows").count()).toBe(0);
    await page.getByRole("switch", { name: "Запускать при входе в систему" }).click();
    await expect.poll(() => stored.autostart).toBe(true);
    await page.getByRole("button", { name: "Закрыть программу" }).scrollIntoViewIfNeeded();
    await screenshot(page, "settings-linux-760");

    await page.getByRole("button", { name: "Закрыть программу" }).click();
    const ask = page.getByRole("alertdialog", { name: "Закрыть Orvanta\u00a0VPN?" });
    await ask.getByText("VPN отключится. Открыть программу снова можно из меню приложений.").waitFor();
    await ask.getByRole("button", { name: "Закрыть" }).click();
    await expect.poll(() => core.calls.some((c) => c.cmd === "app_quit")).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("the phone host", () => {
  it("blocks the window for a required update: download, the install permission, and a refused settings screen", async () => {
    let update: Record<string, unknown> = {
      supported: true,
      required: true,
      current: "0.4.8",
      version: "0.5.0",
      state: "downloading",
      size: 40_000_000,
      got: 10_000_000,
    };
    const { page, core, problems } = await open(
      browser(),
      (core) => {
        onHost(core, "android");
        core.methods.set("update.status", () => ({ value: update }));
        core.methods.set("update.apply", () => ({
          error: { code: "install_blocked", message: "Установка запрещена" },
        }));
      },
      { width: 420, height: 700 },
    );
    await expect.poll(() => page.locator(".app").getAttribute("data-screen")).toBe("mustUpdate");
    expect((await page.locator(".state-text").textContent())?.replaceAll("\u00a0", " ")).toBe(
      "Эта версия Orvanta VPN больше не подключается. Новая — 0.5.0. Вход и настройки сохранятся.",
    );
    await page
      .getByRole("status")
      .getByText(/^Скачиваем — /)
      .waitFor();
    await screenshot(page, "must-update-700");

    update = { ...update, state: "ready", got: 40_000_000 };
    core.svcEvent("update", update);
    await page.getByRole("button", { name: "Обновить" }).click();
    await page.getByRole("button", { name: "Открыть настройки" }).click();
    await expect.poll(() => core.calls.some((c) => c.cmd === "open_system_screen")).toBe(true);
    await page.getByText(/^Не удалось открыть настройки\. Откройте «Настройки → Приложения → Orvanta/).waitFor();
    expect(problems).toEqual([]);
    await page.close();
  });
});
