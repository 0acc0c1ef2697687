import { describe, expect, it } from "vitest";
import { status, type Answer } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

describe("game mode", () => {
  it("turns on through the games-enable sheet: route, channel server and a running game, in one write", async () => {
    const stored: Record<string, unknown> = {
      lastProfileId: "nl-1",
      mode: "tun",
      gameMode: false,
      bypassProcesses: ["Racer.exe", "bank.exe"],
      gameServer: "gone",
    };
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("settings.get", () => ({ value: { ...stored } }));
      core.methods.set("settings.set", (patch: unknown): Answer => {
        Object.assign(stored, patch);
        return { value: { ...stored } };
      });
      core.methods.set("games.servers", {
        available: true,
        servers: [
          { key: "de", label: "DE", ms: 38, up: true },
          { key: "fi", label: "FI" },
        ],
      });
      core.commands.set("list_programs", () => ({
        value: [
          { name: "Telegram.exe", app: true, game: false, title: "Telegram" },
          { name: "Racer.exe", app: true, game: true, title: "Night Racer" },
        ],
      }));
      core.commands.set("program_icons", () => ({ value: {} }));
    });
    const tile = page.getByRole("switch", { name: "Игровой режим" });
    expect(await tile.locator(".game-tile-caption").textContent()).toBe("выключен");
    await tile.click();
    const sheet = page.getByRole("dialog", { name: "Игровой режим" });
    await sheet.getByRole("radio", { name: /Игры через VPN/ }).click();
    const picker = sheet.getByRole("radiogroup", { name: "Сервер для игр" });
    await picker.getByRole("radio", { name: /Германия/ }).waitFor();
    // The stored server is no longer offered: the automatic choice reads as picked.
    expect(await picker.getByRole("radio", { checked: true }).textContent()).toBe("Авто\u00a0— лучший пинг");
    await picker.getByRole("radio", { name: /Германия/ }).click();
    expect(await sheet.getByRole("button", { name: "Включить" }).isDisabled()).toBe(true);

    await sheet.getByRole("button", { name: "Выбрать игры" }).click();
    const programs = page.getByRole("dialog", { name: "Открытые программы" });
    // A game runs: the sheet opens on its tab.
    await programs.getByRole("radio", { name: "Игры", checked: true }).waitFor();
    await programs.getByRole("button", { name: "Перенести Night Racer (Racer.exe) сюда (сейчас мимо VPN)" }).click();
    await programs.getByRole("button", { name: "Night Racer (Racer.exe)\u00a0— уже в списке" }).waitFor();
    expect(core.methodCalls("settings.set")).toHaveLength(0);
    await programs.getByRole("button", { name: "Закрыть" }).click();
    await sheet.getByRole("button", { name: "Изменить список" }).waitFor();
    await screenshot(page, "games-enable-760");

    await sheet.getByRole("button", { name: "Включить" }).click();
    await expect
      .poll(() => core.methodCalls("settings.set").map((c) => c.params))
      .toEqual([
        {
          gameMode: true,
          gameRoute: "vpn",
          gameServer: "de",
          gameProcesses: ["Racer.exe"],
          bypassProcesses: ["bank.exe"],
        },
      ]);
    await expect.poll(() => tile.locator(".game-tile-caption").textContent()).toBe("через VPN");
    expect(await tile.getAttribute("aria-checked")).toBe("true");

    // Off is one write, without the sheet.
    await tile.click();
    await expect.poll(() => core.methodCalls("settings.set").at(-1)?.params).toEqual({ gameMode: false });
    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows the games-only card while the VPN is off, and only a toast in proxy mode", async () => {
    const first = await open(browser(), (core) => {
      core.methods.set("settings.get", {
        lastProfileId: "nl-1",
        mode: "tun",
        gameMode: true,
        gameRoute: "vpn",
        gameProcesses: ["game.exe"],
      });
      core.setStatus({
        gamesOnly: { state: "on" },
        gamesAwg: true,
        gamesAwgServer: "DE",
        gamesAwgMs: 41,
        gamesAwgBusy: true,
      });
    });
    const { core, problems } = first;
    let page = first.page;
    const card = page.locator(".games-card");
    await expect
      .poll(() => card.locator(".games-card-text").textContent())
      .toBe("Канал для\u00a0игр: Германия, 41\u00a0мс");
    expect(await card.locator(".games-card-note").textContent()).toBe(
      "Если включить VPN, игра может переподключиться.",
    );
    expect(await page.locator(".app").getAttribute("data-games")).toBe("true");
    await screenshot(page, "main-games-only-760");

    const failing = status({ gamesOnly: { state: "error", error: { code: "games_net" } } });
    core.methods.set("status", failing);
    core.svcEvent("status", failing);
    await expect
      .poll(() => card.textContent())
      .toContain("Нет связи с\u00a0серверами канала для\u00a0игр. Пробуем снова.");
    // The error opens to its whole text, and its tooltip says the same.
    expect(await card.getAttribute("title")).toBe("Нет связи с серверами канала для игр. Пробуем снова.");
    await card.click();
    expect(await card.getAttribute("aria-expanded")).toBe("true");
    expect(await page.locator(".app").getAttribute("data-games")).toBeNull();

    expect(problems).toEqual([]);
    await page.close();

    const proxy = await open(browser(), (core) => {
      core.methods.set("settings.get", { lastProfileId: "nl-1", mode: "proxy", gameMode: false });
      core.setStatus({ mode: "proxy" });
    });
    page = proxy.page;
    const tile = page.getByRole("switch", { name: "Игровой режим" });
    await expect.poll(() => tile.locator(".game-tile-caption").textContent()).toBe("только TUN");
    // Marked disabled for assistive technology only: a press still explains why.
    await tile.click({ force: true });
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Работает в режиме Orvanta TUN");
    expect(await page.getByRole("dialog", { name: "Игровой режим" }).count()).toBe(0);
    expect(proxy.problems).toEqual([]);
    await page.close();
  });
});
