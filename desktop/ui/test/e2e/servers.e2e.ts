import { describe, expect, it } from "vitest";
import { status } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot } from "./page";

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
});
