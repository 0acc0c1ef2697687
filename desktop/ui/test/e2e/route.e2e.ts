import { describe, expect, it } from "vitest";
import { status, type ScriptedCore } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

describe("route cards", () => {
  it("lets the user into a Wi-Fi network's login page, counts its window down and closes it", async () => {
    const detected = status({ state: "reconnecting", profileId: "nl-1", portal: { state: "detected" } });
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("status", detected);
      core.methods.set("portal.open", (_p: unknown, c: ScriptedCore) => {
        const opened = status({
          state: "reconnecting",
          profileId: "nl-1",
          portal: { state: "open", until: Math.floor(Date.now() / 1000) + 300 },
        });
        c.methods.set("status", opened);
        c.svcEvent("status", opened);
        return { value: {} };
      });
      core.methods.set("portal.close", {});
    });
    await expect.poll(() => page.locator(".status-line").textContent()).toBe("Сеть Wi-Fi просит войти");
    await page.getByRole("button", { name: "Войти в сеть Wi-Fi" }).click();
    await expect
      .poll(() => core.calls.filter((c) => c.cmd === "open_link").map((c) => c.args.kind))
      .toEqual(["portal"]);
    const count = page.getByLabel(/^Осталось \d:\d\d$/);
    await expect.poll(() => count.textContent()).toMatch(/^[45]:\d\d$/);
    expect(await page.locator(".status-line").textContent()).toBe("Войдите на странице сети в браузере");
    await screenshot(page, "main-portal-760");
    await page.getByRole("button", { name: "Готово" }).click();
    await expect.poll(() => core.methodCalls("portal.close").length).toBe(1);
    expect(core.methodCalls("portal.open")).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("says when the connection runs over the mobile route, and offers it on a restricted network", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", {
        profiles: [{ id: "nl-1", name: "Нидерланды", kind: "vless", country: "NL" }],
      });
      core.methods.set("account", { available: true, mobile: { active: true, gbLeft: 7.46 } });
      core.setStatus({
        state: "connected",
        profileId: "nl-1",
        route: "mobile",
        mobileReason: "auto",
        since: Math.floor(Date.now() / 1000) - 754,
      });
    });
    const card = page.locator(".route-card");
    await expect
      .poll(() => card.locator(".route-text").textContent())
      .toBe("Сеть пропускает только российские сайты\u00a0— переключились сами.");
    await expect.poll(() => card.locator(".route-aside").textContent()).toBe("7,5\u00a0ГБ");
    await screenshot(page, "main-mobile-route-760");

    core.methods.set("settings.get", { lastProfileId: "nl-1", mobileMode: "off" });
    core.methods.set("mobile.set", { mode: "tun", bypassProcesses: [], mobileMode: "auto" });
    const restricted = status({ state: "error", profileId: "nl-1", restricted: true });
    core.methods.set("status", restricted);
    await page.reload();
    await page.getByRole("button", { name: "Включить «Мобильный интернет»" }).click();
    await expect.poll(() => core.methodCalls("mobile.set").map((c) => c.params)).toEqual([{ mode: "auto" }]);
    expect(problems).toEqual([]);
    await page.close();
  });
});
