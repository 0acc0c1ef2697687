import { describe, expect, it } from "vitest";
import { errorOf, status, type Answer } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot, signedOut } from "./page";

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
    // The hint fades out first, as an acknowledged update result does, and only then rests for a week.
    const fading = await page.evaluate(() => {
      const hint = document.querySelector(".hint");
      [...document.querySelectorAll("button")].find((b) => b.textContent?.includes("Скрыть на 7 дней"))?.click();
      return {
        shown: hint?.isConnected === true,
        fading:
          hint
            ?.getAnimations()
            .some(
              (a) => a.playState === "running" && (a.effect as KeyframeEffect).getKeyframes().at(-1)?.opacity === "0",
            ) === true,
        stored: localStorage.getItem("kvelo.siteHintHiddenUntil"),
      };
    });
    expect(fading).toEqual({ shown: true, fading: true, stored: null });
    await expect.poll(() => page.locator(".hint").count()).toBe(0);
    expect(await page.evaluate(() => Number(localStorage.getItem("kvelo.siteHintHiddenUntil")) > Date.now())).toBe(
      true,
    );
    expect(problems).toEqual([]);
    await page.close();
  });

  it("tells a login to renew from a service that cannot reach the backend, by what the chat answers", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("account", { available: false });
      core.methods.set("support.get", () => errorOf("no_token", "Войдите заново"));
    });
    await page.getByRole("button", { name: "Войти заново" }).waitFor();
    expect(await page.locator(".tile-body").textContent()).toBe("Появятся после повторного входа");
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByText("Чат заработает после повторного входа, а пока — на сайте").waitFor();
    expect(core.methodCalls("support.get")).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("puts the grace hint in place of the web-login hint while the grace lasts", async () => {
    const { page, problems } = await open(browser(), (core) => {
      core.setStatus({ expiry: { state: "grace", graceUntil: Math.floor(Date.now() / 1000) + 2 * 86_400 - 60 } });
      core.methods.set("account", {
        available: true,
        state: "grace",
        daysLeft: 0,
        graceTraffic: { usedBytes: 0, totalBytes: 10 * 1024 ** 3 },
        webCabinet: { linked: false },
      });
    });
    await page
      .locator(".hint[data-kind=grace]")
      .getByText(/осталось 2.дня и.10.ГБ из.10.ГБ/)
      .waitFor();
    expect(await page.locator(".hint").count()).toBe(1);
    await page.locator(".hint").scrollIntoViewIfNeeded();
    await screenshot(page, "main-grace-760");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("renames this computer in place: Enter saves, Escape puts it back, a refusal restores the name", async () => {
    let refuse = false;
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("account", {
        available: true,
        daysLeft: 20,
        devicesUsed: 2,
        devicesLimit: 5,
        deviceName: "Рабочий",
      });
      core.methods.set("device.rename", (p: unknown): Answer =>
        refuse ? errorOf("bad_params", "Слишком длинно.") : { value: { deviceName: (p as { name: string }).name } },
      );
    });
    const line = page.locator(".tile-device-name");
    await expect.poll(() => line.textContent()).toBe("Этот ПК: Рабочий");
    await page.getByRole("button", { name: "Переименовать этот компьютер" }).click();
    const field = page.getByRole("textbox", { name: "Название этого компьютера" });
    await expect.poll(() => field.evaluate((el: HTMLInputElement) => el === document.activeElement)).toBe(true);
    await field.fill("  Дом   ноутбук ");
    await field.scrollIntoViewIfNeeded();
    await screenshot(page, "main-rename-760");
    await field.press("Enter");
    await expect.poll(() => line.textContent()).toBe("Этот ПК: Дом ноутбук");
    expect(core.methodCalls("device.rename").map((c) => c.params)).toEqual([{ name: "Дом ноутбук" }]);

    // From the keyboard: Escape changes nothing and gives the focus back to the pencil.
    const pencil = page.getByRole("button", { name: "Переименовать этот компьютер" });
    await pencil.focus();
    await page.keyboard.press("Enter");
    await field.press("Escape");
    await expect.poll(() => pencil.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(core.methodCalls("device.rename")).toHaveLength(1);

    refuse = true;
    await pencil.click();
    await field.fill("Очень длинное имя");
    await field.press("Enter");
    await page.locator(".toast", { hasText: "Слишком длинно." }).waitFor();
    await expect.poll(() => line.textContent()).toBe("Этот ПК: Дом ноутбук");
    expect(problems).toEqual([]);
    await page.close();
  });

  // "Just after a login" ends once the account has been read after it. Later in the same run the backend stops
  // taking the token (the VPN keeps working): the way back in, "Войти" on the devices tile and in the support
  // screen, must be offered, not "Уточняем…" and "Чат пока недоступен" for the rest of the run.
  it("offers to sign in again when a login of this run is refused later", async () => {
    let refused = false;
    const { page, core, problems } = await open(browser(), (core) => {
      signedOut(core);
      core.methods.set("account", () =>
        refused
          ? { value: { available: false } }
          : { value: { available: true, daysLeft: 20, devicesUsed: 1, devicesLimit: 5, devicesKnown: true } },
      );
      core.methods.set("support.get", () => (refused ? errorOf("no_token", "Войдите заново") : { value: {} }));
    });
    await expect.poll(() => page.locator(".app").getAttribute("data-screen")).toBe("login");
    const signedIn = status();
    core.setStatus(signedIn);
    core.svcEvent("status", signedIn);
    await page.locator(".tile-value", { hasText: "20\u00a0дней" }).waitFor();

    refused = true;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByRole("button", { name: "Войти заново" }).waitFor();
    expect(await page.locator(".tile-body").textContent()).toBe("Появятся после повторного входа");
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByText("Чат заработает после повторного входа, а пока — на сайте").click();
    await page.locator(".support-note-title", { hasText: "Чат заработает после повторного входа" }).waitFor();
    await page.getByRole("button", { name: "Войти заново" }).waitFor();
    expect(problems).toEqual([]);
    await page.close();
  });

  // The lab's own seed for a run: the backend answers with the plan but without device counts.
  it("tells an account read without device counts from a lost connection", async () => {
    const { page, problems } = await open(browser(), (core) => {
      core.methods.set("account", {
        available: true,
        daysLeft: 20,
        devicesUsed: 0,
        devicesLimit: 5,
        devicesKnown: false,
        active: true,
      });
    });
    const devices = page.locator(".tile", { hasText: "Устройства" });
    await expect.poll(() => devices.locator(".tile-sub").textContent()).toBe("Сервер не сообщил число");
    await page.getByRole("button", { name: "Настройки" }).click();
    const bypass = page.getByRole("region", { name: "Программы мимо VPN" });
    expect(await bypass.getByRole("textbox", { name: "Имя программы" }).getAttribute("placeholder")).toBe("bank.exe");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("says that the one place of a one-device plan is taken", async () => {
    const { page, problems } = await open(browser(), (core) => {
      core.methods.set("account", {
        available: true,
        daysLeft: 20,
        devicesUsed: 1,
        devicesLimit: 1,
        deviceName: "Ноутбук Александры Константиновны Преображенской",
      });
    });
    await expect
      .poll(() => page.locator(".devices-full").textContent())
      .toBe("Занято единственное место\u00a0— новое устройство не подключится");
    await page.locator(".devices-full").scrollIntoViewIfNeeded();
    await screenshot(page, "main-devices-full-one-760");
    expect(problems).toEqual([]);
    await page.close();
  });
});
