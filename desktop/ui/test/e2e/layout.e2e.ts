// Every screen with the longest names the product meets, at the window's width and at both heights: no box leaves
// the window sideways and no text is cut without an ellipsis.
import { describe, expect, it } from "vitest";
import { status, type ScriptedCore } from "../../../../lab/ui-service/core";
import type { Page } from "playwright-core";
import { fileBrowser, layoutFaults, open, screenshot } from "./page";

const browser = fileBrowser();

const longServer = "🇩🇪 Германия | Франкфурт-на-Майне, Заксенхаузен-2";
const computer = "DESKTOP-7K2M9QX";
const pasted = "https://example.org/" + "a1b2c3d4e5".repeat(198);
const now = Math.floor(Date.now() / 1000);

const profiles = {
  profiles: [
    { id: "auto-eu", name: "⚡ Авто", kind: "auto", cdn: false, balancer: true },
    { id: "de-1", name: longServer, kind: "vless", cdn: false, balancer: false, country: "DE" },
    { id: "nl-1", name: "🇳🇱 Нидерланды | Амстердам", kind: "vless", cdn: false, balancer: false, country: "NL" },
    { id: "ru-m", name: `${longServer} | Мобильный`, kind: "vless", cdn: true, balancer: false, source: "mobile" },
  ],
  fetchedAt: 1,
};

function common(core: ScriptedCore): void {
  core.methods.set("profiles", profiles);
  core.methods.set("settings.get", { lastProfileId: "de-1", killSwitch: false, mode: "tun", gameMode: false });
  core.methods.set("account", {
    available: true,
    daysLeft: 20,
    devicesUsed: 2,
    devicesLimit: 5,
    deviceName: computer,
  });
  core.methods.set("profiles.ping", { results: profiles.profiles.map((p) => ({ id: p.id, ms: 1234, verdict: "ok" })) });
}

const nav = (page: Page, route: string) =>
  page.evaluate((r) => window.__kveloReceive?.({ kind: "event", event: "app-nav", payload: r }), route);

interface Screen {
  name: string;
  setup?: (core: ScriptedCore) => void;
  show: (page: Page) => Promise<void>;
}

const screens: Screen[] = [
  {
    name: "main-connected",
    setup: (core) => core.setStatus({ state: "connected", profileId: "de-1", since: now - 3700 }),
    show: async (page) => {
      await page.locator(".tile-device-name").waitFor();
    },
  },
  {
    name: "main-error",
    setup: (core) =>
      core.setStatus({
        state: "error",
        profileId: "de-1",
        error: {
          code: "tun_failed",
          message: `Не получилось включить VPN в Windows: адаптер «${longServer}» занят другой программой ${pasted.slice(0, 200)}`,
        },
      }),
    show: async (page) => {
      await page.locator(".error-title").waitFor();
    },
  },
  {
    name: "main-games-error",
    setup: (core) => {
      core.methods.set("settings.get", {
        lastProfileId: "de-1",
        mode: "tun",
        gameMode: true,
        gameProcesses: ["g.exe"],
      });
      core.setStatus({ gamesOnly: { state: "error", error: { code: "games_net" } } });
    },
    show: async (page) => {
      await page.locator(".games-card").waitFor();
    },
  },
  {
    name: "servers",
    show: async (page) => {
      await page.getByRole("button", { name: "Выбрать сервер" }).click();
      await page.getByRole("button", { name: "Пинг серверов" }).click();
      await page.locator(".ping-badge", { hasText: "1234" }).first().waitFor();
    },
  },
  {
    name: "servers-menu",
    show: async (page) => {
      await page.getByRole("button", { name: "Выбрать сервер" }).click();
      await page.locator('[data-profile-id="de-1"]').click({ button: "right", position: { x: 380, y: 20 } });
      await page.getByRole("menu").waitFor();
    },
  },
  {
    name: "programs",
    setup: (core) => {
      core.commands.set("list_programs", () => ({
        value: [
          { name: "VeryLongLauncherNameOfAGame-x64-Shipping.exe", app: true, game: true, title: longServer },
          { name: "Telegram.exe", app: true, game: false, title: "Telegram" },
        ],
      }));
      core.commands.set("program_icons", () => ({ value: {} }));
    },
    show: async (page) => {
      await page.getByRole("button", { name: "Настройки" }).click();
      await page
        .getByRole("region", { name: "Программы мимо VPN" })
        .getByRole("button", { name: "Из открытых" })
        .click();
      await page.getByRole("dialog", { name: "Открытые программы" }).getByText("Telegram.exe").waitFor();
    },
  },
  {
    name: "kill-switch",
    show: async (page) => {
      await page.getByRole("switch", { name: "Kill switch" }).click();
      await page.getByRole("checkbox", { name: "Я прочитал" }).waitFor();
    },
  },
  {
    name: "games-enable",
    setup: (core) => {
      core.methods.set("games.servers", {
        available: true,
        servers: [{ key: "de", label: "DE", ms: 38, up: true }],
      });
      core.methods.set("settings.get", {
        lastProfileId: "de-1",
        mode: "tun",
        gameMode: false,
        gameProcesses: ["VeryLongLauncherNameOfAGame-x64-Shipping.exe"],
      });
    },
    show: async (page) => {
      await page.getByRole("switch", { name: "Игровой режим" }).click();
      await page
        .getByRole("dialog", { name: "Игровой режим" })
        .getByRole("radio", { name: /Игры через VPN/ })
        .click();
      await page
        .getByRole("radiogroup", { name: "Сервер для игр" })
        .getByRole("radio", { name: /Германия/ })
        .waitFor();
    },
  },
  {
    name: "settings",
    setup: (core) =>
      core.methods.set("settings.get", {
        lastProfileId: "de-1",
        mode: "tun",
        bypassProcesses: ["VeryLongLauncherNameOfAGame-x64-Shipping.exe"],
      }),
    show: async (page) => {
      await page.getByRole("button", { name: "Настройки" }).click();
      await page.getByRole("button", { name: "Выйти из аккаунта" }).waitFor();
    },
  },
  {
    name: "support",
    setup: (core) =>
      core.methods.set("support.get", {
        ticket: { id: 9, status: "open", messages: [{ id: 1, from: "user", text: pasted, at: now }] },
      }),
    show: async (page) => {
      await page.getByRole("button", { name: "Настройки" }).waitFor();
      await nav(page, "support");
      await page.getByRole("textbox", { name: "Сообщение в поддержку" }).fill(pasted);
    },
  },
  {
    name: "own-proxy",
    setup: (core) => core.methods.set("proxy.get", { configured: false, routeChoices: ["de-1", "nl-1"] }),
    show: async (page) => {
      await page.getByRole("button", { name: "Выбрать сервер" }).click();
      await page.getByRole("button", { name: "Добавить" }).click();
      await page.getByRole("textbox", { name: "Адрес прокси" }).fill(pasted);
    },
  },
  {
    name: "login",
    setup: (core) => {
      core.setStatus({ loggedIn: false });
      core.methods.set("login.start", { code: "ABCD-EFGH", qrUrl: pasted, expiresIn: 600 });
    },
    show: async (page) => {
      await page.getByText("ABCD", { exact: false }).first().waitFor();
    },
  },
  {
    name: "ended",
    setup: (core) => core.setStatus({ expiry: { state: "ended", endedAt: now - 86_400 } }),
    show: async (page) => {
      await page.getByRole("heading", { name: "Подписка закончилась" }).waitFor();
    },
  },
  {
    name: "doctor",
    show: async (page) => {
      await page.getByRole("button", { name: "Настройки" }).waitFor();
      await nav(page, "doctor");
      await page.locator(".doc-title").first().waitFor();
    },
  },
];

describe("layout with the longest names", () => {
  it.each(screens)("$name keeps every box and text inside the window", async (screen) => {
    const { page, problems } = await open(browser(), (core) => {
      common(core);
      screen.setup?.(core);
    });
    await screen.show(page);
    for (const height of [760, 700]) {
      await page.setViewportSize({ width: 420, height });
      await screenshot(page, `layout-${screen.name}-${height}`);
      expect(await layoutFaults(page), `${screen.name} at ${height}`).toEqual([]);
    }
    expect(problems).toEqual([]);
    await page.close();
  });
});
