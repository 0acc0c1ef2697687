import { describe, expect, it } from "vitest";
import { errorOf, status } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

const profiles = {
  profiles: [
    { id: "auto-eu", name: "⚡ Авто", kind: "auto", cdn: false, balancer: true },
    { id: "nl-1", name: "🇳🇱 Нидерланды | Амстердам", kind: "vless", cdn: false, balancer: false, country: "NL" },
  ],
  fetchedAt: 1,
};

describe("main screen", () => {
  it("connects to the remembered server and shows the time and speed", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      core.methods.set("connect", {});
    });
    await expect.poll(() => page.locator(".status-word").last().textContent()).toBe("Отключено");
    await expect.poll(() => page.locator(".server-name").textContent()).toBe("Нидерланды · Амстердам");
    await screenshot(page, "main-disconnected-760");

    await page.getByRole("button", { name: "Подключиться" }).click();
    await expect.poll(() => core.methodCalls("connect").map((c) => c.params)).toEqual([{ profileId: "nl-1" }]);
    const aura = page.locator(".power-aura");
    expect(await aura.getAttribute("data-phase")).toBe("off");
    const connecting = status({ state: "connecting", profileId: "nl-1" });
    core.methods.set("status", connecting);
    core.svcEvent("status", connecting);
    await expect.poll(() => aura.getAttribute("data-phase")).toBe("busy");
    await page.getByRole("button", { name: "Отменить" }).waitFor();
    await screenshot(page, "main-connecting-760");

    const since = Math.floor(Date.now() / 1000) - 65;
    const connected = (rx: number, tx: number) =>
      status({ state: "connected", profileId: "nl-1", since, rxBytes: rx, txBytes: tx });
    core.methods.set("status", connected(1_000_000, 100_000));
    core.svcEvent("status", connected(1_000_000, 100_000));
    await expect.poll(() => page.locator(".status-word").last().textContent()).toBe("Подключено");
    await expect.poll(() => page.locator(".status-line").textContent()).toMatch(/^Нидерланды · Амстердам · 1:0\d$/);
    await expect
      .poll(() =>
        page.getByRole("group", { name: "Скорость" }).locator("[aria-label]").first().getAttribute("aria-label"),
      )
      .toBe("Загрузка измеряется");
    core.methods.set("status", connected(3_500_000, 200_000));
    core.svcEvent("status", connected(3_500_000, 200_000));
    await expect
      .poll(() =>
        page.getByRole("group", { name: "Скорость" }).locator("[aria-label]").first().getAttribute("aria-label"),
      )
      .toMatch(/^Загрузка \d+(,\d)?\u00a0(Мбит|Кбит)\/с$/);
    expect(await page.getByRole("button", { name: "Отключить" }).count()).toBe(1);
    expect(await aura.getAttribute("data-phase")).toBe("calm");
    await screenshot(page, "main-connected-760");
    await page.setViewportSize({ width: 420, height: 700 });
    await screenshot(page, "main-connected-700");
    // Everything down to the kill switch fits; the account tiles below it may take a scroll.
    expect(
      await page.evaluate(
        () => document.querySelector(".main-settings")!.getBoundingClientRect().bottom <= innerHeight,
      ),
    ).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("names a session's server that left the list by the remembered one, and takes the mobile route from the server", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", {
        profiles: [
          ...profiles.profiles,
          {
            id: "ru-m",
            name: "Обход блокировок | Москва",
            kind: "vless",
            cdn: true,
            balancer: false,
            source: "mobile",
          },
        ],
        fetchedAt: 1,
      });
      core.setStatus({ state: "connected", profileId: "gone-7", since: Math.floor(Date.now() / 1000) });
    });
    await expect.poll(() => page.locator(".server-name").textContent()).toBe("Нидерланды · Амстердам");
    expect(await page.locator(".app").getAttribute("data-route")).toBeNull();

    // No route in the status: the session's own server says it is on the mobile network.
    const mobile = status({ state: "connected", profileId: "ru-m", since: Math.floor(Date.now() / 1000) });
    core.methods.set("status", mobile);
    core.svcEvent("status", mobile);
    await expect.poll(() => page.locator(".app").getAttribute("data-route")).toBe("mobile");
    const direct = { ...mobile, route: "direct" };
    core.methods.set("status", direct);
    core.svcEvent("status", direct);
    await expect.poll(() => page.locator(".app").getAttribute("data-route")).toBeNull();
    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows a failed session's card with retry and disconnect, and a refusal's card with a fresh connect", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      core.setStatus({
        state: "error",
        profileId: "nl-1",
        error: { code: "xray_failed", message: "Сервер <b>не ответил</b> за 10 секунд" },
      });
    });
    await expect.poll(() => page.locator(".error-title").textContent()).toBe("Сервер не\u00a0отвечает");
    expect(await page.locator(".error-text").textContent()).toBe("Сервер <b>не ответил</b> за\u00a010 секунд");
    expect(await page.getByRole("button", { name: "Повторить" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Отключить" }).count()).toBe(1);
    await screenshot(page, "main-error-760");

    const refused = status({ state: "error", error: { code: "no_subscription", message: "Подписки нет" } });
    core.methods.set("status", refused);
    core.svcEvent("status", refused);
    await expect.poll(() => page.locator(".error-title").textContent()).toBe("Подписки нет");
    expect(await page.locator(".error-text").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Подключиться" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Отключить" }).count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("is driven from the keyboard alone: a visible focus, the power control, and a sheet that holds and returns it", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      core.methods.set("connect", {});
    });
    await expect.poll(() => page.locator(".server-name").textContent()).toBe("Нидерланды · Амстердам");
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        return {
          name: el?.getAttribute("aria-label") ?? el?.textContent?.trim() ?? "",
          outline: el ? getComputedStyle(el).outlineStyle : "none",
          inSheet: !!el?.closest('[role="dialog"]'),
        };
      });
    const tabTo = async (name: string) => {
      for (let i = 0; i < 20 && (await focused()).name !== name; i++) await page.keyboard.press("Tab");
      expect((await focused()).name).toBe(name);
    };

    // The title bar comes first; every stop after it shows its ring, and the scrolled screen itself is none.
    await page.setViewportSize({ width: 420, height: 700 });
    const stops: { name: string; outline: string; screen: boolean }[] = [];
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press("Tab");
      const f = await focused();
      const [screen, body] = await page.evaluate(() => [
        document.activeElement?.classList.contains("screen") ?? false,
        document.activeElement === document.body,
      ]);
      if (body || (stops.length > 0 && stops[0]!.name === f.name)) break;
      stops.push({ name: f.name, outline: f.outline, screen });
    }
    expect(stops.slice(0, 3).map((s) => s.name)).toEqual(["Настройки", "Свернуть", "Закрыть в трей"]);
    expect(stops.filter((s) => s.screen || s.outline === "none")).toEqual([]);
    expect(stops.map((s) => s.name)).toContain("Переименовать этот компьютер");
    await page.setViewportSize({ width: 420, height: 760 });

    await tabTo("Подключиться");
    expect((await focused()).outline).not.toBe("none");
    await screenshot(page, "main-keyboard-760");
    await page.keyboard.press("Enter");
    await expect.poll(() => core.methodCalls("connect").length).toBe(1);

    await tabTo("Выбрать сервер");
    await page.keyboard.press("Enter");
    const sheet = page.getByRole("dialog", { name: "Серверы" });
    await sheet.waitFor();
    await expect.poll(async () => (await focused()).inSheet).toBe(true);
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press("Tab");
      expect((await focused()).inSheet).toBe(true);
    }
    await page.keyboard.press("Escape");
    await expect.poll(() => sheet.count()).toBe(0);
    expect((await focused()).name).toBe("Выбрать сервер");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("asks before the kill switch goes on, and saves the mode", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      let saved: Record<string, unknown> = { lastProfileId: "nl-1", killSwitch: false };
      core.methods.set("settings.set", (p: unknown) => {
        saved = { ...saved, ...(p as object) };
        return { value: saved };
      });
    });
    const toggle = page.getByRole("switch", { name: "Kill switch" });
    await expect.poll(() => toggle.isEnabled()).toBe(true);
    await toggle.click();
    const read = page.getByRole("checkbox", { name: "Я прочитал" });
    await read.waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("type"))).toBe("checkbox");
    expect(await page.getByRole("button", { name: "Включить" }).isDisabled()).toBe(true);
    await screenshot(page, "killswitch-sheet-760");
    await page.keyboard.press("Space");
    await page.keyboard.press("Enter");
    await expect.poll(() => core.methodCalls("settings.set").map((c) => c.params)).toEqual([{ killSwitch: true }]);
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("true");

    await page.getByRole("radio", { name: "Режим прокси" }).click();
    await expect.poll(() => core.methodCalls("settings.set").at(-1)?.params).toEqual({ mode: "proxy" });
    await expect
      .poll(() => page.locator(".ks-row-sub").textContent())
      .toBe("Интернет\u00a0— только у программ через прокси");
    expect(core.methodCalls("connect")).toHaveLength(0);
    expect(await toggle.getAttribute("aria-checked")).toBe("true");
    expect(await page.evaluate(() => document.querySelector(".app")!.scrollLeft)).toBe(0);
    await screenshot(page, "main-proxy-killswitch-760");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("offers the automatic choice after a dead server, and stops a running long test from a refused connect", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      core.setStatus({
        state: "error",
        profileId: "nl-1",
        error: { code: "xray_failed", message: "Настройки сервера не подошли", title: "Настройки сервера не подошли" },
        autoOffer: { profileId: "nl-1", profileName: "🇳🇱 Нидерланды | Амстердам" },
      });
      core.methods.set("settings.set", (p: unknown) => ({ value: { lastProfileId: "nl-1", ...(p as object) } }));
      core.methods.set("connect", () => errorOf("long_running", "Идёт долгая проверка сети"));
      let running = true;
      core.methods.set("doctor.current", () => ({ value: { reportId: "r-7", running: running || undefined } }));
      core.methods.set("doctor.cancel", () => {
        running = false;
        return { value: { ok: true } };
      });
    });
    const card = page.getByRole("alert");
    await card.getByText("Сервер «Нидерланды · Амстердам» не отвечает.", { exact: false }).waitFor();
    expect(await card.locator(".error-title").textContent()).toBe("Сервер не\u00a0отвечает");
    await card.getByRole("button", { name: "Перейти на «Авто»" }).click();
    await expect.poll(() => core.methodCalls("connect").map((c) => c.params)).toEqual([{ profileId: "auto-eu" }]);
    expect(core.methodCalls("settings.set").map((c) => c.params)).toEqual([{ lastProfileId: "auto-eu" }]);

    // The service refused the connect while the long test runs: the card says so and stops it.
    core.setStatus({ state: "disconnected" });
    core.svcEvent("status", status({ state: "disconnected" }));
    await card.getByText("Идёт проверка сети").waitFor();
    expect((await card.getByRole("button").allTextContents()).map((t) => t.trim())).toEqual([
      "Остановить проверку",
      "Диагностика",
    ]);
    await screenshot(page, "main-long-running-760");
    await card.getByRole("button", { name: "Остановить проверку" }).click();
    await expect.poll(() => core.methodCalls("doctor.cancel").map((c) => c.params)).toEqual([{ reportId: "r-7" }]);
    await expect.poll(() => page.getByRole("alert").count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  // The tray's "Отключить" failed (refused, or the service was too slow) while the session runs: the window comes up
  // on "Подключено" or "Подключаемся", where the error card stands back and a new status would clear the error. It is
  // told as the power control's own failed disconnect is, by an error toast; at boot it waits for the first status.
  it("tells a failed tray disconnect of a running session, also to a window it opens", async () => {
    const connected = status({ state: "connected", profileId: "nl-1", since: Math.floor(Date.now() / 1000) });
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      core.setStatus(connected);
      core.boot = { ...core.boot, cmdError: { code: "timeout", message: "Служба долго не отвечает" } };
    });
    const toast = page.locator(".toast");
    await toast.getByText("Служба долго не отвечает", { exact: true }).waitFor();
    await expect.poll(() => page.locator(".status-word").last().textContent()).toBe("Подключено");

    await expect.poll(() => toast.count(), { timeout: 8000 }).toBe(0);
    core.svcEvent("status", connected);
    core.event("app-cmd-error", { code: "busy", message: "Служба занята другой командой" });
    await toast.getByText("Служба занята другой командой", { exact: true }).waitFor();
    await screenshot(page, "main-tray-error-760");
    expect(await page.locator(".error-card").count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  // "tun_failed" asks for proxy mode, and the session still retries in TUN: picking the mode must reach it, not only
  // turn the switch while "Не подключилось" stays.
  it("restarts a session that still retries in the mode picked", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      core.setStatus({
        state: "error",
        profileId: "nl-1",
        error: {
          code: "tun_failed",
          message: "Windows не дала включить VPN. Перезагрузите компьютер или включите режим прокси.",
        },
      });
      core.methods.set("settings.set", (p: unknown) => ({ value: { lastProfileId: "nl-1", ...(p as object) } }));
      core.methods.set("connect", {});
    });
    await page.locator(".error-card", { hasText: "Не получилось включить VPN" }).waitFor();
    await page.getByRole("radio", { name: "Режим прокси" }).click();
    await expect
      .poll(() => core.methodCalls("connect").map((c) => c.params))
      .toEqual([{ profileId: "nl-1", mode: "proxy" }]);
    expect(problems).toEqual([]);
    await page.close();
  });
});
