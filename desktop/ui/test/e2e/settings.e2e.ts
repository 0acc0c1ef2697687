import { describe, expect, it } from "vitest";
import { type Answer } from "../../../../lab/ui-service/core";
import { blockedNotice, fileBrowser, open, screenshot } from "./page";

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

  it("changes the mobile route and the games' road and server, and shows the games channel of the session", async () => {
    const stored: Record<string, unknown> = {
      lastProfileId: "nl-1",
      mode: "tun",
      mobileMode: "auto",
      gameMode: true,
      gameRoute: "vpn",
      gameProcesses: ["Racer.exe"],
      bypassProcesses: [],
    };
    const { page, core, problems } = await open(
      browser(),
      (core) => {
        core.setStatus({
          state: "connected",
          profileId: "nl-1",
          since: Math.floor(Date.now() / 1000),
          gamesAwg: true,
          gamesAwgServer: "NL",
          gamesAwgMs: 39,
        });
        core.methods.set("settings.get", () => ({ value: { ...stored } }));
        core.methods.set("settings.set", (patch: unknown): Answer => {
          Object.assign(stored, patch);
          return { value: { ...stored } };
        });
        core.methods.set("mobile.set", (p: unknown): Answer => {
          stored.mobileMode = (p as { mode: string }).mode;
          return { value: { ...stored } };
        });
        core.methods.set("account", {
          available: true,
          daysLeft: 30,
          mobile: { active: true, gbLeft: 12, gbTotal: 20 },
        });
        core.methods.set("games.servers", {
          available: true,
          servers: [
            { key: "nl", label: "NL", ms: 38, up: true },
            { key: "fi", label: "FI" },
          ],
        });
        core.commands.set("program_icons", () => ({ value: {} }));
      },
      { width: 420, height: 700 },
    );
    await page.getByRole("button", { name: "Настройки" }).click();
    const mobile = page.getByRole("region", { name: "Мобильный интернет" });
    await mobile.getByText("осталось 12\u00a0ГБ").waitFor();
    await mobile.getByRole("radio", { name: "Всегда" }).click();
    await expect.poll(() => core.methodCalls("mobile.set").map((c) => c.params)).toEqual([{ mode: "on" }]);
    await mobile.getByText(/Всегда через «Мобильный интернет»/).waitFor();

    const games = page.getByRole("region", { name: "Игровой режим" });
    await games.getByText("Канал для игр: Нидерланды").waitFor();
    expect(await games.locator(".games-channel-line").textContent()).toBe("Канал для игр: Нидерланды, 39\u00a0мс");
    const finland = games.getByRole("radiogroup", { name: "Сервер для игр" }).getByRole("radio", { name: /Финляндия/ });
    // The service leaves a server's up out while it is down: the server is dimmed, and once picked the note says why.
    expect(await finland.getAttribute("data-down")).toBe("true");
    await finland.click();
    await expect.poll(() => stored.gameServer).toBe("fi");
    await expect
      .poll(() => games.locator(".games-channel-line").textContent())
      .toMatch(/\. Выбранный сервер \(«Финляндия»\) пока не отвечает.— игры идут через «Нидерланды»$/);
    await games.scrollIntoViewIfNeeded();
    await screenshot(page, "settings-games-700");
    await games.getByRole("radio", { name: /Игры мимо VPN/ }).click();
    await expect.poll(() => stored.gameRoute).toBe("direct");
    await expect.poll(() => games.getByRole("radiogroup", { name: "Сервер для игр" }).count()).toBe(0);
    await games.getByRole("switch", { name: "Игровой режим" }).click();
    await expect.poll(() => stored.gameMode).toBe(false);
    await games.getByText("Выключен", { exact: true }).waitFor();
    expect(problems).toEqual([]);
    await page.close();
  });

  it("offers the mobile package when there is none, and keeps game mode off in proxy mode", async () => {
    const { page, problems } = await open(browser(), (core) => {
      core.methods.set("settings.get", {
        lastProfileId: "nl-1",
        mode: "proxy",
        gameMode: true,
        gameProcesses: ["Racer.exe"],
      });
      core.methods.set("account", { available: true, daysLeft: 3, mobile: { active: false } });
      core.commands.set("program_icons", () => ({ value: {} }));
    });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByRole("region", { name: "Мобильный интернет" }).getByText("Пакета пока нет").waitFor();
    const games = page.getByRole("region", { name: "Игровой режим" });
    const toggle = games.getByRole("switch", { name: "Игровой режим" });
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    expect(await toggle.isDisabled()).toBe(true);
    await games.getByText("Работает в режиме Orvanta TUN", { exact: true }).waitFor();
    await screenshot(page, "settings-proxy-760");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("names the support chat of the product the program was built with, which the boot hands over", async () => {
    // Telegram's longest handle, 32 characters after the @: of neither product file in the tree.
    const handle = "@orvanta_support_second_product_x";
    const { page, core, problems } = await open(browser(), (core) => {
      core.boot = { ...core.boot, supportHandle: handle };
      core.methods.set("account", { available: true, blocked: true, daysLeft: 12, devicesUsed: 2, devicesLimit: 5 });
    });
    expect(await blockedNotice(page)).toContain(`Напишите в поддержку в Telegram: ${handle}.`);
    await screenshot(page, "blocked-notice-760");
    expect(core.calls.filter((c) => c.cmd === "open_renew")).toEqual([]);

    await page.getByRole("button", { name: "Настройки" }).click();
    const row = page.locator(".kv", { hasText: "Запасной вариант" });
    await row.getByRole("button", { name: handle }).scrollIntoViewIfNeeded();
    await screenshot(page, "settings-support-760");
    await row.getByRole("button", { name: handle }).click();
    await expect.poll(() => core.calls.some((c) => c.cmd === "open_link" && c.args.kind === "support")).toBe(true);
    const text = await page.evaluate(() => document.body.innerText);
    for (const other of ["@orvanta_support_example", "@orvanta_lab_support"]) expect(text).not.toContain(other);
    expect(problems).toEqual([]);
    await page.close();
  });
});
