import { describe, expect, it } from "vitest";
import { errorOf, status } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot, settle } from "./page";

const browser = fileBrowser();

const profiles = {
  profiles: [
    { id: "nl-1", name: "🇳🇱 Нидерланды | Амстердам", kind: "vless", cdn: false, balancer: false, country: "NL" },
    { id: "de-1", name: "🇩🇪 Германия", kind: "vless", cdn: false, balancer: false, country: "DE" },
    { id: "fi-1", name: "Финляндия", kind: "vless", cdn: false, balancer: false, country: "FI" },
    { id: "ru-m", name: "Обход блокировок", kind: "vless", cdn: true, balancer: false, source: "mobile" },
  ],
  fetchedAt: 1,
};

describe("servers sheet", () => {
  it("measures the servers, and picking one while connected switches the session to it", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      core.setStatus({ state: "connected", profileId: "nl-1", since: Math.floor(Date.now() / 1000) });
      core.methods.set("profiles.ping", {
        results: [
          { id: "nl-1", ms: 1, verdict: "ok" },
          { id: "de-1", ms: 212, verdict: "ok" },
          { id: "fi-1", ms: -1, verdict: "timeout" },
          { id: "ru-m", ms: -1, verdict: "error" },
        ],
      });
      core.methods.set("settings.set", (p: unknown) => ({ value: { ...(p as object) } }));
      core.methods.set("connect", {});
    });
    await page.getByRole("button", { name: "Выбрать сервер" }).click();
    const list = page.getByRole("radiogroup", { name: "Серверы" });
    await list.waitFor();
    // No automatic profile in the subscription: the automatic choice still comes first.
    expect(await list.getByRole("radio").first().textContent()).toContain("Авто");
    expect(await list.getByRole("radio", { checked: true }).getAttribute("data-profile-id")).toBe("nl-1");

    await page.getByRole("button", { name: "Пинг серверов" }).click();
    await expect
      .poll(() => list.locator(".ping-badge").allTextContents())
      .toEqual(["1\u00a0мс", "212\u00a0мс", "нет связи", "не проверить"]);
    expect(await list.locator('[data-profile-id="nl-1"] .ping-badge').getAttribute("data-grade")).toBe("good");
    await screenshot(page, "servers-sheet-760");

    await list.locator('[data-profile-id="de-1"]').click();
    await expect.poll(() => core.methodCalls("connect").map((c) => c.params)).toEqual([{ profileId: "de-1" }]);
    expect(core.methodCalls("settings.set").map((c) => c.params)).toEqual([{ lastProfileId: "de-1" }]);
    await expect.poll(() => page.getByRole("radiogroup", { name: "Серверы" }).count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  // The connection on grace servers ends with the subscription while the sheet is open: the ended screen comes, and
  // the sheet over it would offer "Подключиться" into a refusal that screen never shows.
  it("closes when the subscription-ended screen comes", async () => {
    const grace = { expiry: { state: "grace", graceWait: true } };
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      core.setStatus({ state: "connected", profileId: "nl-1", since: Math.floor(Date.now() / 1000), ...grace });
    });
    await page.getByRole("button", { name: "Выбрать сервер" }).click();
    const list = page.getByRole("radiogroup", { name: "Серверы" });
    await list.waitFor();
    const ended = status({ expiry: { state: "ended", endedAt: Math.floor(Date.now() / 1000) - 60 } });
    core.setStatus(ended);
    core.svcEvent("status", ended);
    await page.locator(".ended-when").waitFor();
    await expect.poll(() => list.count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  // The error card stands back while a session runs, so a refused switch to another server is told by a toast.
  it("tells a refused switch of a running session", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      core.setStatus({ state: "connected", profileId: "nl-1", since: Math.floor(Date.now() / 1000) });
      core.methods.set("settings.set", (p: unknown) => ({ value: { ...(p as object) } }));
      core.methods.set("connect", () => errorOf("update_required", "Обновите Orvanta VPN, чтобы подключаться дальше."));
    });
    await page.getByRole("button", { name: "Выбрать сервер" }).click();
    await page.getByRole("radiogroup", { name: "Серверы" }).locator('[data-profile-id="de-1"]').click();
    await page.locator(".toast").getByText("Обновите Orvanta VPN, чтобы подключаться дальше.").waitFor();
    expect(core.methodCalls("connect").map((c) => c.params)).toEqual([{ profileId: "de-1" }]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("only remembers a server picked while disconnected, and waits with measuring while connecting", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      core.methods.set("settings.set", (p: unknown) => ({ value: { ...(p as object) } }));
    });
    await page.getByRole("button", { name: "Выбрать сервер" }).click();
    await page.locator('[data-profile-id="fi-1"]').click();
    await expect.poll(() => page.locator(".server-name").textContent()).toBe("Финляндия");
    expect(core.methodCalls("connect")).toHaveLength(0);

    const connecting = status({ state: "connecting", profileId: "fi-1" });
    core.methods.set("status", connecting);
    core.svcEvent("status", connecting);
    await page.getByRole("button", { name: "Выбрать сервер" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Пинг серверов" }).isDisabled()).toBe(true);
    expect(core.methodCalls("profiles.ping")).toHaveLength(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("connects from a server's menu while disconnected, and a long press opens the menu without picking", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", profiles);
      core.methods.set("settings.set", (p: unknown) => ({ value: { ...(p as object) } }));
      core.methods.set("connect", {});
      core.methods.set("profiles.ping", { results: [{ id: "de-1", ms: 48, verdict: "ok" }] });
    });
    await page.getByRole("button", { name: "Выбрать сервер" }).click();
    const row = page.locator('[data-profile-id="de-1"]');
    await row.waitFor();
    // A row that moves under the pointer while the sheet rises ends the press, as leaving it does.
    await settle(page);
    // The flag is drawn inline; a country without a drawing would show the globe.
    expect(await row.locator(".flag svg").count()).toBe(1);

    const box = (await row.boundingBox())!;
    await page.mouse.move(box.x + 40, box.y + box.height / 2);
    await page.mouse.down();
    const menu = page.getByRole("menu", { name: "Германия" });
    await menu.waitFor({ timeout: 5000 });
    await page.mouse.up();
    // The release after a long press neither picks nor closes the sheet.
    expect(core.methodCalls("settings.set")).toHaveLength(0);
    expect(await page.getByRole("radiogroup", { name: "Серверы" }).isVisible()).toBe(true);
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent?.trim())).toBe("Пинг");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Escape");
    await expect.poll(() => menu.count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-profile-id"))).toBe("de-1");

    await row.click({ button: "right" });
    await menu.getByRole("menuitem", { name: "Пинг" }).click();
    await expect.poll(() => core.methodCalls("profiles.ping").map((c) => c.params)).toEqual([{ ids: ["de-1"] }]);
    await expect.poll(() => row.locator(".ping-badge").textContent()).toBe("48\u00a0мс");
    await row.click({ button: "right" });
    await screenshot(page, "servers-menu-760");
    await menu.getByRole("menuitem", { name: "Подключиться" }).click();
    await expect.poll(() => core.methodCalls("connect").map((c) => c.params)).toEqual([{ profileId: "de-1" }]);
    expect(core.methodCalls("settings.set").map((c) => c.params)).toEqual([{ lastProfileId: "de-1" }]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows the mobile servers with the package left, a twin in place of its original, and offers the package when there is none", async () => {
    const withTwin = {
      profiles: [
        { id: "nl-1", name: "Нидерланды", kind: "vless", country: "NL", mobileTwin: "nl-m" },
        { id: "nl-m", name: "4G · Мобильный интернет · Амстердам", kind: "vless", source: "mobile", country: "NL" },
        { id: "ru-m", name: "Обход блокировок", kind: "vless", cdn: true, source: "mobile" },
      ],
    };
    const { page, core, problems } = await open(
      browser(),
      (core) => {
        core.methods.set("profiles", withTwin);
        core.methods.set("account", { available: true, mobile: { active: true, gbLeft: 7.5, gbTotal: 10 } });
      },
      { width: 420, height: 700 },
    );
    await page.getByRole("button", { name: "Выбрать сервер" }).click();
    const list = page.getByRole("radiogroup", { name: "Серверы" });
    await list.getByText("осталось 7,5\u00a0ГБ").waitFor();
    await screenshot(page, "servers-mobile-700");
    // The ordinary server is listed once, as itself; its twin takes its place among the mobile ones.
    expect(
      await list.locator("[data-profile-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-profile-id"))),
    ).toEqual(["auto", "nl-1", "nl-m", "ru-m"]);
    expect(await list.locator('[data-profile-id="nl-m"] .server-row-name').textContent()).toBe("Амстердам");
    expect(await list.locator('[data-profile-id="ru-m"] .server-row-sub').textContent()).toContain(
      "Стабильно на мобильной сети",
    );
    await page.close();

    const bare = await open(browser(), (core) => {
      core.methods.set("profiles", { profiles: [profiles.profiles[0]] });
      core.methods.set("account", { available: true, mobile: { active: false } });
    });
    await bare.page.getByRole("button", { name: "Выбрать сервер" }).click();
    await bare.page.getByText("Подключить Мобильный интернет").waitFor();
    expect(await bare.page.getByText("отдельный трафик").count()).toBe(1);
    expect([...problems, ...bare.problems]).toEqual([]);
    void core;
    await bare.page.close();
  });
});
