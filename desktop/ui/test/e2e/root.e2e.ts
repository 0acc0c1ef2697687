import { describe, expect, it } from "vitest";
import { status } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot, settle } from "./page";

const browser = fileBrowser();

describe("root states", () => {
  it("boots to main with the brand and settings, under the policy, with the packed fonts", async () => {
    const { page, core, problems } = await open(browser());
    const app = page.locator(".app");
    await expect.poll(() => app.getAttribute("data-screen")).toBe("main");
    await expect.poll(() => page.locator(".tb-name").textContent()).toBe("Orvanta\u00a0VPN");
    expect(await page.getByRole("button", { name: "Настройки" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Закрыть в трей" }).getAttribute("title")).toBe(
      "Закрыть\u00a0— Orvanta\u00a0VPN останется у часов",
    );
    await expect.poll(() => page.evaluate(() => document.fonts.check('600 13px "Unbounded"', "Orvanta"))).toBe(true);
    expect(core.methodCalls("status").length).toBeGreaterThanOrEqual(1);
    expect(core.methodCalls("settings.get")).toHaveLength(1);
    expect(problems).toEqual([]);
    await screenshot(page, "main-760");
    await page.close();
  });

  it("shows the splash while no status is known", async () => {
    const { page, problems } = await open(browser(), (core) => {
      core.methods.set("status", () => ({ hang: true }));
    });
    await expect.poll(() => page.locator(".app").getAttribute("data-screen")).toBe("splash");
    expect(await page.getByAltText("Orvanta VPN").count()).toBe(1);
    await screenshot(page, "splash-760");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows the silent service 5 s after boot without a connection, and leaves it when the service returns", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.conn = { connected: false };
    });
    await expect.poll(() => page.locator(".app").getAttribute("data-screen"), { timeout: 8000 }).toBe("unavailable");
    await expect.poll(() => page.locator(".state-title").textContent()).toBe("Служба не отвечает");
    expect(await page.getByText("Пробуем подключиться…").count()).toBe(1);
    await screenshot(page, "unavailable-760");
    await page.setViewportSize({ width: 420, height: 700 });
    await screenshot(page, "unavailable-700");
    await page.getByRole("button", { name: "Написать нам на сайте" }).click();
    await expect.poll(() => core.calls.some((c) => c.cmd === "open_link" && c.args.kind === "site")).toBe(true);

    await expect
      .poll(() => core.calls.filter((c) => c.cmd === "svc_conn").length, { timeout: 8000 })
      .toBeGreaterThan(0);
    core.setConn({ connected: true, hello: { service: "0.4.8", os: "windows", proto: 3 } });
    await expect.poll(() => page.locator(".app").getAttribute("data-screen")).toBe("main");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("says to update at once when the versions differ", async () => {
    const { page, problems } = await open(browser(), (core) => {
      core.conn = { connected: false, mismatch: true };
    });
    await expect.poll(() => page.locator(".state-title").textContent()).toBe("Обновите Orvanta\u00a0VPN");
    expect(await page.getByText("Пробуем подключиться…").count()).toBe(0);
    await screenshot(page, "mismatch-760");
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("title bar and navigation", () => {
  it("follows app-nav to a titled screen and comes back with the back button", async () => {
    const { page, core, problems } = await open(browser());
    const app = page.locator(".app");
    await expect.poll(() => app.getAttribute("data-screen")).toBe("main");
    core.event("app-nav", "settings");
    await expect.poll(() => app.getAttribute("data-screen")).toBe("settings");
    await expect.poll(() => page.locator(".tb-title").last().textContent()).toBe("Настройки");
    expect(await page.getByRole("button", { name: "Настройки" }).count()).toBe(0);
    await page.waitForTimeout(400);
    await page.getByRole("button", { name: "Назад" }).click();
    await expect.poll(() => app.getAttribute("data-screen")).toBe("main");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("minimises, closes and drags through window operations", async () => {
    const { page, core } = await open(browser());
    await expect.poll(() => page.locator(".app").getAttribute("data-screen")).toBe("main");
    await page.getByRole("button", { name: "Свернуть" }).click();
    expect(await page.evaluate(() => document.documentElement.hasAttribute("data-hidden"))).toBe(true);
    await page.getByRole("button", { name: "Закрыть в трей" }).click();
    await page.locator(".tb-space").dispatchEvent("pointerdown", { button: 0 });
    await expect.poll(() => core.windowOps).toEqual(["minimize", "close", "drag"]);
    // Any input after the minimise counts as the user being back.
    expect(await page.evaluate(() => document.documentElement.hasAttribute("data-hidden"))).toBe(false);
    await page.close();
  });

  it("shows the pending banner and reconnects from it", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.setStatus({ state: "connected", settingsPending: true });
      core.methods.set("reconnect", {});
    });
    const bar = page.locator(".pending-bar");
    await expect.poll(() => bar.textContent()).toContain("Применится после переподключения");
    await screenshot(page, "pending-760");
    await bar.getByRole("button", { name: "Переподключить сейчас" }).click();
    await expect.poll(() => core.methodCalls("reconnect").length).toBe(1);
    core.svcEvent("status", status({ state: "connected" }));
    await expect.poll(() => bar.count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows the login screen when the status is not logged in", async () => {
    const { page } = await open(browser(), (core) => core.setStatus({ loggedIn: false }));
    await expect.poll(() => page.locator(".app").getAttribute("data-screen")).toBe("login");
    await page.close();
  });
});

describe("at rest", () => {
  it("polls no status and runs no animation while calm or minimised; the account and update ticks go on while seen", async () => {
    const since = Math.floor(Date.now() / 1000);
    const { page, core, problems } = await open(
      browser(),
      (core) => {
        core.setStatus({ state: "connected", profileId: "nl-1", since });
        core.methods.set("update.status", { state: "idle" });
      },
      undefined,
      undefined,
      undefined,
      (page) => page.clock.install(),
    );
    await page.locator(".status-word", { hasText: "Подключено" }).waitFor();
    // Entrances run on the compositor's own time, which the page's clock does not drive.
    await settle(page);
    // A second at a time, so that every answer arrives before the next tick, as it would in real time.
    const advance = async (ms: number) => {
      for (let t = 0; t < ms; t += 1000) await page.clock.runFor(1000);
    };
    await advance(26_000);
    expect(await page.evaluate(() => document.documentElement.hasAttribute("data-calm"))).toBe(true);
    const count = (method: string) => core.methodCalls(method).length;
    const running = () =>
      page.evaluate(() =>
        document
          .getAnimations()
          .filter((a) => a.playState === "running")
          .map((a) => (a.effect as KeyframeEffect | null)?.target?.className ?? "?"),
      );
    expect(await running()).toEqual([]);

    // Calm but seen: the status rests, the account is read and the service told that the window is seen.
    const [statusCalls, accountCalls, shownCalls] = [count("status"), count("account"), count("update.status")];
    await advance(61_000);
    expect(count("status")).toBe(statusCalls);
    expect(count("account")).toBeGreaterThan(accountCalls);
    expect(
      core
        .methodCalls("update.status")
        .slice(shownCalls)
        .map((c) => c.params),
    ).toContainEqual({ shown: true });

    // Minimised: nothing at all but the one word that the window is no longer seen.
    await page.getByRole("button", { name: "Свернуть" }).click();
    expect(await page.evaluate(() => document.documentElement.hasAttribute("data-hidden"))).toBe(true);
    // The press runs the button's own short transitions, on the compositor's time as well.
    await settle(page);
    await advance(1_000);
    const hiddenAt = core.calls.filter((c) => c.cmd === "ipc_call").length;
    await advance(130_000);
    expect(core.calls.filter((c) => c.cmd === "ipc_call").slice(hiddenAt)).toEqual([]);
    expect(core.methodCalls("update.status").at(-1)?.params).toEqual({ shown: false });
    expect(await running()).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("reduced motion", () => {
  it("changes screens without slides or scales", async () => {
    const { page, core } = await open(browser(), undefined, undefined, "reduce");
    const app = page.locator(".app");
    await expect.poll(() => app.getAttribute("data-screen")).toBe("main");
    core.event("app-nav", "support");
    await expect.poll(() => app.getAttribute("data-screen")).toBe("support");
    const moving = await page.evaluate(
      () =>
        document
          .getAnimations()
          .filter((a) => a.effect instanceof KeyframeEffect)
          .flatMap((a) => (a.effect as KeyframeEffect).getKeyframes())
          .filter((k) => k.transform !== undefined && k.transform !== "none").length,
    );
    expect(moving).toBe(0);
    // The intro wave is skipped: only the still glow shows.
    expect(await page.locator(".bd-wave").isHidden()).toBe(true);
    expect(await page.locator(".backdrop").getAttribute("data-ready")).not.toBeNull();
    await page.close();
  });

  it("plays the intro wave once, fades a scrolled screen's edges and glides a wheel turn", async () => {
    const { page, problems } = await open(browser());
    const wave = page.locator(".bd-wave");
    await page.locator(".backdrop[data-ready]").waitFor({ state: "attached" });
    await expect.poll(() => wave.isHidden(), { timeout: 5000 }).toBe(true);

    await page.getByRole("button", { name: "Настройки" }).click();
    const screen = page.locator('.screen[data-screen="settings"]');
    await screen.locator(".nav-row").first().waitFor();
    await settle(page);
    expect(await screen.getAttribute("data-edge")).toBe("");
    expect(await screen.evaluate((el) => el.style.getPropertyValue("--edge-top"))).toBe("0px");
    // The fade is drawn by the screen's layer, with the scroller's sizes; the scroller itself stays unmasked, so that
    // a change inside it (the status line's clock) repaints only that change.
    const fades = await screen.evaluate((el) =>
      [el, el.parentElement!].map((e) => ({
        edge: e.hasAttribute("data-edge"),
        top: e.style.getPropertyValue("--edge-top"),
        bottom: e.style.getPropertyValue("--edge-bottom"),
        masked: getComputedStyle(e).maskImage !== "none",
      })),
    );
    expect(fades).toEqual([
      { ...fades[0], masked: false },
      { ...fades[0], masked: true },
    ]);
    const box = (await screen.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 120);
    // The wheel's notch is taken over and glides to its place.
    await expect.poll(() => screen.evaluate((el) => Math.abs(el.scrollTop - 120) <= 2)).toBe(true);
    await expect.poll(() => screen.evaluate((el) => el.style.getPropertyValue("--edge-top"))).toBe("56px");
    expect(await screen.evaluate((el) => el.parentElement!.style.getPropertyValue("--edge-top"))).toBe("56px");
    expect(problems).toEqual([]);
    await page.close();
  });
});
