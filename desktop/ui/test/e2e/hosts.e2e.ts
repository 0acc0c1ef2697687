import { describe, expect, it } from "vitest";
import { errorOf, hello, type Answer, type ScriptedCore } from "../../../../lab/ui-service/core";
import { ScriptedDoctor } from "../../../../lab/ui-service/doctor";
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

const android = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Mobile";
const linkCode = "a".repeat(24) + "_-0123456789ABCDEF";

describe("the phone host's hooks", () => {
  it("signs in by a cabinet link: a bad code is ignored, a second account asks first, a first login welcomes", async () => {
    let loggedIn = true;
    const { page, core, problems } = await open(
      browser(),
      (core) => {
        onHost(core, "android");
        core.methods.set("status", () => ({ value: { state: "disconnected", loggedIn, mode: "tun" } }));
        core.methods.set("login.link.preview", { label: "anna@example.org", same: false });
        core.methods.set("login.link.redeem", () => {
          loggedIn = true;
          return { value: { state: "approved" } };
        });
        core.methods.set("logout", () => {
          loggedIn = false;
          return { value: {} };
        });
      },
      { width: 420, height: 760 },
      "no-preference",
      android,
    );
    await expect.poll(() => page.locator(".app").getAttribute("data-screen")).toBe("main");
    expect(await page.evaluate(() => document.documentElement.classList.contains("phone"))).toBe(true);

    await page.evaluate(() => window.__kveloLogin?.("короткий"));
    await page.evaluate((c) => window.__kveloLogin?.(c), linkCode);
    const sheet = page.getByRole("dialog", { name: "Вход в аккаунт" });
    await sheet.getByText("Сменить аккаунт?").waitFor();
    expect(core.methodCalls("login.link.preview").map((c) => c.params)).toEqual([{ code: linkCode }]);
    await sheet.getByText("Входите, только если ссылку получили в своём личном кабинете.", { exact: false }).waitFor();
    // The confirm button is armed a moment after the question shows.
    expect(await sheet.getByRole("button", { name: "Войти" }).isDisabled()).toBe(true);
    await screenshot(page, "link-login-ask-760");
    await expect.poll(() => sheet.getByRole("button", { name: "Войти" }).isEnabled()).toBe(true);
    await sheet.getByRole("button", { name: "Войти" }).click();
    await page.locator(".toast", { hasText: "Вы вошли в аккаунт" }).waitFor();
    await expect.poll(() => sheet.count(), { timeout: 4000 }).toBe(0);

    // Nobody signed in: the code signs in at once, and the welcome bar offers a way out.
    loggedIn = false;
    core.svcEvent("status", { state: "disconnected", loggedIn: false });
    await expect.poll(() => page.locator(".app").getAttribute("data-screen")).toBe("login");
    await page.evaluate((c) => window.__kveloLogin?.(c), linkCode);
    await page.getByText("Вы вошли в аккаунт «anna@example.org»").waitFor();
    expect(core.methodCalls("login.link.redeem")).toHaveLength(2);
    await page.getByRole("button", { name: "Это не мой аккаунт" }).click();
    await expect.poll(() => core.methodCalls("logout").length).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("offers a retry for a busy redeem; the back button closes the sheet, then a screen, then lets go; mobile on", async () => {
    const { page, core, problems } = await open(
      browser(),
      (core) => {
        onHost(core, "android");
        core.methods.set("login.link.preview", { label: "anna@example.org", same: true });
        core.methods.set("login.link.redeem", () => errorOf("link_busy", "Вход уже идёт"));
        core.commands.set("add_tile", () => ({ value: "manual" }));
        const settings = { lastProfileId: "nl-1", mode: "tun", bypassProcesses: [], mobileMode: "off" };
        core.methods.set("settings.get", () => ({ value: settings }));
        core.methods.set("mobile.set", (p: unknown) => {
          settings.mobileMode = (p as { mode: string }).mode;
          return { value: settings };
        });
      },
      { width: 420, height: 760 },
      "no-preference",
      android,
    );
    await expect.poll(() => page.locator(".app").getAttribute("data-screen")).toBe("main");
    await page.evaluate((c) => window.__kveloLogin?.(c), linkCode);
    const sheet = page.getByRole("dialog", { name: "Вход в аккаунт" });
    await sheet.getByText("Вы уже вошли в этот аккаунт").waitFor();
    await expect.poll(() => sheet.getByRole("button", { name: "Войти" }).isEnabled()).toBe(true);
    await sheet.getByRole("button", { name: "Войти" }).click();
    await sheet.getByText("Вход уже идёт").waitFor();
    await sheet.getByRole("button", { name: "Повторить" }).click();
    await expect.poll(() => core.methodCalls("login.link.redeem").length).toBe(2);
    await sheet.getByRole("button", { name: "Повторить" }).waitFor();

    expect(await page.evaluate(() => window.__kveloBack?.())).toBe(true);
    await expect.poll(() => sheet.count()).toBe(0);
    await page.getByRole("button", { name: "Настройки" }).click();
    await expect.poll(() => page.locator(".app").getAttribute("data-screen")).toBe("settings");
    // The phone's own rows: the quick-settings button, its apps list, "about the app", and no start-up section.
    await page.getByRole("button", { name: /Кнопка VPN в шторке/ }).click();
    await page.locator(".toast", { hasText: "перетащите кнопку" }).waitFor();
    expect(await page.locator(".set-label").allTextContents()).toEqual(
      expect.arrayContaining(["Приложения мимо VPN", "О приложении"]),
    );
    expect(await page.getByText("Запускать вместе с Windows").count()).toBe(0);
    await screenshot(page, "settings-phone-760");
    // A back press right after a navigation is ignored by design; pressing again gets there.
    await expect
      .poll(async () => {
        await page.evaluate(() => window.__kveloBack?.());
        return page.locator(".app").getAttribute("data-screen");
      })
      .toBe("main");
    expect(await page.evaluate(() => window.__kveloBack?.())).toBe(false);

    // The quick action turns the mobile route on once, and says so when it already is.
    await page.evaluate(() => window.__kveloAct?.("mobile"));
    await page.locator(".toast", { hasText: "Включили «Мобильный интернет»" }).waitFor();
    expect(core.methodCalls("mobile.set").map((c) => c.params)).toEqual([{ mode: "auto" }]);
    await page.evaluate(() => window.__kveloAct?.("mobile"));
    await page.locator(".toast", { hasText: "«Мобильный интернет» уже включён" }).waitFor();
    expect(core.methodCalls("mobile.set")).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("the phone host's diagnostics", () => {
  it("opens a system screen for a repair only the user can make, and shares the report instead of saving it", async () => {
    let doctor!: ScriptedDoctor;
    const { page, core, problems } = await open(
      browser(),
      (core) => {
        onHost(core, "android");
        doctor = new ScriptedDoctor(core, {
          os: "android",
          summary: "Нашли 1 проблему: экономия батареи.",
          findings: [
            {
              id: "battery.saver",
              severity: "warn",
              title: "Телефон усыпляет VPN",
              detail: "Откройте настройки батареи и снимите ограничение.",
              fix: { action: "sys.open.battery", title: "Открыть настройки" },
            },
          ],
          checks: [{ id: "system.battery", group: "system", title: "Экономия батареи", ok: false }],
        });
        core.commands.set("open_system_screen", () => ({ value: "near" }));
        core.commands.set("share_report", () => ({ error: "Нет приложения, чтобы поделиться" }));
      },
      { width: 420, height: 760 },
      "no-preference",
      android,
    );
    await page.locator(".status-word").first().waitFor();
    core.event("app-nav", "doctor");
    await page.getByRole("button", { name: "Проверить", exact: true }).click();
    await expect.poll(() => core.methodCalls("doctor.run").length).toBe(1);
    doctor.finish("done", 1);
    await page.getByRole("button", { name: "Открыть настройки" }).click();
    await page.getByText(/^Этого экрана нет/).waitFor();
    expect(core.calls.filter((c) => c.cmd === "open_system_screen").map((c) => c.args)).toEqual([{ kind: "battery" }]);
    expect(core.methodCalls("doctor.fix")).toHaveLength(0);
    await screenshot(page, "doctor-phone-760");

    await page.getByRole("button", { name: "Поделиться" }).click();
    await page.locator(".toast", { hasText: "Не получилось поделиться: Нет приложения, чтобы поделиться" }).waitFor();
    expect(core.calls.some((c) => c.cmd === "save_report")).toBe(false);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("the phone host's login", () => {
  it("opens the bot on this phone, falls back to the cabinet without Telegram, and renews a failed code", async () => {
    const { page, core, problems } = await open(
      browser(),
      (core) => {
        onHost(core, "android");
        core.setStatus({ loggedIn: false });
        core.methods.set("login.start", {
          code: "K7Q-2MX",
          qrUrl: "https://pair.orvanta.example/d/K7Q2MX",
          expiresIn: 600,
        });
        core.methods.set("login.poll", { state: "waiting" });
        core.commands.set("telegram_installed", () => ({ value: true }));
        core.commands.set("open_login_link", () => ({ error: { code: "no_telegram", message: "Нет Telegram" } }));
      },
      { width: 420, height: 760 },
      "no-preference",
      android,
    );
    await page.getByRole("img", { name: "QR-код для входа" }).waitFor();
    expect((await page.locator(".login-sub").textContent())?.replaceAll("\u00a0", " ")).toBe(
      "Подтвердите вход в Telegram — без паролей",
    );
    await page.getByText("или с другого телефона").waitFor();
    await screenshot(page, "login-phone-760");
    await page.getByRole("button", { name: "Открыть Telegram" }).click();
    await page.getByRole("button", { name: "Открыть личный кабинет" }).click();
    await expect.poll(() => core.calls.filter((c) => c.cmd === "open_link").map((c) => c.args.kind)).toEqual(["site"]);

    core.methods.set("login.poll", { state: "expired" });
    await page.getByRole("button", { name: "Получить новый код" }).waitFor({ timeout: 6000 });
    core.methods.set("login.poll", { state: "waiting" });
    await page.getByRole("button", { name: "Получить новый код" }).click();
    await expect.poll(() => core.methodCalls("login.start").length).toBe(2);
    await page.getByRole("img", { name: "QR-код для входа" }).waitFor();
    expect(problems).toEqual([]);
    await page.close();
  });
});
