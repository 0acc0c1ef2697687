// The screens and sheets that the first view does not show come in scripts of their own: the first view loads none
// of them, a screen opened before its script arrived keeps the screen before it on show until then (never a blank
// frame), what the shown screen can open is fetched while the page is idle, and a script that cannot be loaded is
// a screen's failure.
import type { Page, Route } from "playwright-core";
import { describe, expect, it } from "vitest";
import { status } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot, settle } from "./page";

const browser = fileBrowser();
const connected = status({ state: "connected", profileId: "nl-1", since: Math.floor(Date.now() / 1000) });

// The page's scripts, by file name, in the order the page asked for them.
function scriptsOf(page: Page): string[] {
  const asked: string[] = [];
  page.on("request", (r) => {
    if (r.resourceType() === "script") asked.push(new URL(r.url()).pathname.split("/").pop()!);
  });
  return asked;
}

// Each animation frame's shown screens, until collected: a frame with none, an empty one or the splash is blank.
async function watchFrames(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const w = window as unknown as { __frames: string[]; __watching: boolean };
    w.__frames = [];
    w.__watching = true;
    const look = () => {
      const shown = [...document.querySelectorAll<HTMLElement>(".screens .screen[data-screen]")]
        .filter((s) => s.firstElementChild && !s.querySelector(".screen-empty"))
        .map((s) => s.dataset.screen!);
      w.__frames.push(shown.join("+") || "blank");
      if (w.__watching) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  return () =>
    page.evaluate(() => {
      const w = window as unknown as { __frames: string[]; __watching: boolean };
      w.__watching = false;
      return w.__frames;
    });
}

// The page, connected, with `beforeLoad` done on it before it loads.
function openConnected(beforeLoad: (page: Page) => Promise<void>) {
  return open(browser(), (core) => core.setStatus(connected), undefined, undefined, undefined, beforeLoad);
}

describe("the page's chunks", () => {
  it("shows the first view from its own script, and a screen opened before its script came once it is in", async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((r) => (release = r));
    let asked: string[] = [];
    const { page, problems } = await openConnected(async (page) => {
      asked = scriptsOf(page);
      await page.route(/\/assets\/settings-screen-\w+\.js$/, async (route: Route) => {
        await held;
        await route.fallback();
      });
    });
    await page.locator(".status-word", { hasText: "Подключено" }).waitFor();
    expect(asked[0]).toMatch(/^index-[\w-]{8}\.js$/);
    await settle(page);

    const frames = await watchFrames(page);
    await page.getByRole("button", { name: "Настройки" }).click();
    // The script is held back: the main screen stays as it was.
    await new Promise((r) => setTimeout(r, 400));
    expect(await page.locator(".app").getAttribute("data-screen")).toBe("main");
    release();
    await page.getByRole("region", { name: "Аккаунт" }).waitFor();
    expect(await page.locator(".app").getAttribute("data-screen")).toBe("settings");
    await settle(page);
    const seen = await frames();
    expect(seen.filter((f) => !["main", "main+settings", "settings+main", "settings"].includes(f))).toEqual([]);
    expect(seen[0]).toBe("main");
    expect(seen.at(-1)).toBe("settings");
    await screenshot(page, "settings-opened-760");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("fetches what the main screen opens while the page is idle, so the servers sheet opens with no fetch", async () => {
    let asked: string[] = [];
    const { page, problems } = await openConnected(async (page) => void (asked = scriptsOf(page)));
    await page.locator(".status-word", { hasText: "Подключено" }).waitFor();
    const next = ["servers", "ownproxy", "killswitch", "programs"].map((s) => `${s}-sheet`);
    next.push("settings-screen", "diagnostics-screen", "support-screen", "login-login");
    for (const chunk of next) {
      await expect.poll(() => asked.some((f) => f.startsWith(`${chunk}-`))).toBe(true);
    }
    // The subscription's end is no action of the main screen: its script waits until it comes.
    expect(asked.some((f) => f.startsWith("account-ended-"))).toBe(false);
    // The chunks' own imports follow them.
    for (let last = -1; last !== asked.length;) {
      last = asked.length;
      await new Promise((r) => setTimeout(r, 500));
    }
    const before = asked.length;
    await page.getByRole("button", { name: "Выбрать сервер" }).click();
    await page.getByRole("dialog", { name: "Серверы" }).waitFor();
    expect(asked.slice(before)).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows a screen whose script cannot be loaded as a failed screen, and keeps the window going", async () => {
    const { page, problems } = await openConnected(async (page) => {
      await page.route(/\/assets\/support-screen-\w+\.js$/, (route: Route) => route.fulfill({ status: 404 }));
    });
    await page.locator(".status-word", { hasText: "Подключено" }).waitFor();
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.locator(".nav-row", { hasText: "Поддержка" }).click();
    await page.locator(".crash-title", { hasText: "Что-то пошло не так" }).waitFor();
    await page.getByRole("button", { name: "Назад" }).click();
    await page.getByRole("region", { name: "Аккаунт" }).waitFor();
    expect(problems.some((p) => p.includes("support"))).toBe(true);
    await page.close();
  });
});
