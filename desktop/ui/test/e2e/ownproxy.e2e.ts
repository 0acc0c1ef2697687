import { describe, expect, it } from "vitest";
import { status, type ScriptedCore } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

const servers = [
  { id: "nl-1", name: "🇳🇱 Нидерланды | Амстердам", kind: "vless", cdn: false, balancer: false, country: "NL" },
  { id: "de-1", name: "🇩🇪 Германия", kind: "vless", cdn: false, balancer: false, country: "DE" },
];
const nothingStored = { configured: false, routeChoices: ["nl-1", "de-1"] };

describe("own proxy", () => {
  it("adds a pasted proxy from the servers sheet: checked, saved with routes, then listed with its subtitle", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", { profiles: servers });
      core.methods.set("proxy.get", nothingStored);
      core.methods.set("proxy.test", { ok: true, ms: 84, ip: "198.51.100.7", country: "NL" });
      core.methods.set("proxy.set", (p: unknown) => {
        const saved = p as Record<string, unknown>;
        core.methods.set("profiles", {
          profiles: servers,
          ownProxy: { type: saved.type, routes: saved.routes, routesProfileId: saved.routesProfileId },
        });
        return { value: { ...nothingStored, ...saved, configured: true, hasPassword: true, password: undefined } };
      });
    });
    await page.getByRole("button", { name: "Выбрать сервер" }).click();
    await page.getByRole("button", { name: "Добавить" }).click();
    const address = page.getByRole("textbox", { name: "Адрес прокси" });
    await expect.poll(() => address.evaluate((e) => e === document.activeElement)).toBe(true);
    await screenshot(page, "own-proxy-new-760");

    // One character at a time is typing, not a line to take apart.
    await address.pressSequentially("h.example:10");
    expect(await page.getByRole("textbox", { name: "Порт прокси" }).inputValue()).toBe("");
    await address.fill("socks5://bob:p%40ss@proxy.example.com:1080/");
    expect(await address.inputValue()).toBe("proxy.example.com");
    expect(await page.getByRole("textbox", { name: "Порт прокси" }).inputValue()).toBe("1080");
    expect(await page.getByRole("textbox", { name: "Логин" }).inputValue()).toBe("bob");

    await page.getByRole("button", { name: "Проверить" }).click();
    const result = page.getByRole("status").filter({ hasText: "Прокси работает" });
    await expect.poll(() => result.textContent()).toContain("Нидерланды");
    expect(core.methodCalls("proxy.test").map((c) => c.params)).toEqual([
      {
        draft: { type: "socks5", host: "proxy.example.com", port: 1080, user: "bob", password: "p@ss", routes: "none" },
      },
    ]);
    await screenshot(page, "own-proxy-checked-760");
    await page.getByRole("radio", { name: /Как у сервера/ }).click();
    await page
      .getByRole("radiogroup", { name: "Сервер для маршрутов" })
      .getByRole("radio", { name: /Германия/ })
      .click();
    await screenshot(page, "own-proxy-sheet-760");

    await page.getByRole("button", { name: "Сохранить" }).click();
    const row = page.locator('[data-profile-id="own"]');
    await expect.poll(() => row.textContent()).toContain("SOCKS5 · маршруты как у «Германия»");
    expect(core.methodCalls("proxy.set").map((c) => c.params)).toEqual([
      {
        type: "socks5",
        host: "proxy.example.com",
        port: 1080,
        user: "bob",
        password: "p@ss",
        routes: "server",
        routesProfileId: "de-1",
      },
    ]);
    await screenshot(page, "servers-own-proxy-760");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("refuses an HTTPS line before the service sees it", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", { profiles: servers });
      core.methods.set("proxy.get", nothingStored);
    });
    await page.getByRole("button", { name: "Выбрать сервер" }).click();
    await page.getByRole("button", { name: "Добавить" }).click();
    await page.getByRole("textbox", { name: "Адрес прокси" }).fill("https://proxy.example.com:443");
    await expect
      .poll(() => page.getByRole("alert").first().textContent())
      .toBe("HTTPS-прокси не подходит: нужен SOCKS5 или HTTP-прокси.");
    expect(await page.getByRole("button", { name: "Проверить" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Сохранить" }).isDisabled()).toBe(true);
    await screenshot(page, "own-proxy-refused-760");
    expect(core.methodCalls("proxy.test")).toHaveLength(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("opens from the main screen's proxy error with the stored proxy, and deletes it in two presses", async () => {
    const stored = {
      configured: true,
      type: "http",
      host: "proxy.example.com",
      port: 3128,
      user: "bob",
      hasPassword: true,
      routes: "none",
      routeChoices: ["nl-1"],
    };
    const failing = status({
      state: "error",
      profileId: "own",
      error: {
        code: "proxy_failed",
        title: "Прокси не отвечает",
        message: "Прокси не отвечает. Проверьте адрес и порт.",
      },
    });
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("profiles", { profiles: servers, ownProxy: { type: "http", routes: "none" } });
      core.methods.set("status", failing);
      core.methods.set("proxy.get", stored);
      core.methods.set("proxy.test", {
        ok: false,
        reason: "tcp",
        title: "Прокси не отвечает",
        message: "Прокси не отвечает. Проверьте адрес и порт.",
      });
      core.methods.set("proxy.delete", (_p: unknown, c: ScriptedCore) => {
        c.methods.set("profiles", { profiles: servers });
        return { value: {} };
      });
    });
    await page.getByRole("button", { name: "Настроить прокси" }).click();
    const password = page.getByLabel("Пароль");
    await expect.poll(() => password.getAttribute("placeholder")).toBe("Не менять");
    await page.getByRole("textbox", { name: "Порт прокси" }).fill("3129");
    expect(await password.getAttribute("placeholder")).toBe("Впишите пароль");
    await page.getByRole("textbox", { name: "Порт прокси" }).fill("3128");

    await page.getByRole("button", { name: "Проверить" }).click();
    // The message's repeat of its title is left out.
    const failed = page.getByRole("dialog").locator(".own-alert .alert-body");
    await expect.poll(() => failed.innerText()).toBe("Прокси не отвечает\nПроверьте адрес и порт.");
    await screenshot(page, "own-proxy-failed-760");

    // A double click arms the second step and stops there; the second step is a press of its own.
    await page.getByRole("button", { name: "Удалить свой прокси" }).dblclick();
    const sure = page.getByRole("button", { name: "Точно удалить?" });
    await sure.waitFor();
    expect(core.methodCalls("proxy.delete")).toHaveLength(0);
    await sure.click();
    await expect.poll(() => core.methodCalls("proxy.delete").length).toBe(1);
    await expect.poll(() => page.getByRole("dialog", { name: "Свой прокси" }).count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });
});
