import { describe, expect, it } from "vitest";
import { errorOf, type Answer } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

describe("support screen", () => {
  it("sends a message, shows the reply, and draws a message's markup as text", async () => {
    const now = Math.floor(Date.now() / 1000);
    const messages: { id: number; from: string; text: string; at: number }[] = [
      { id: 1, from: "support", text: "Здравствуйте! Чем помочь?", at: now - 86_400 },
    ];
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("support.get", () => ({ value: { ticket: { id: 9, status: "open", messages } } }));
      core.methods.set("support.send", (params: unknown): Answer => {
        const text = String((params as { text: string }).text);
        messages.push({ id: messages.length + 1, from: "user", text, at: now });
        messages.push({ id: messages.length + 1, from: "support", text: "<b>Смотрим</b>, минуту.", at: now });
        return { value: { ticket: { id: 9, status: "open", messages } } };
      });
    });
    await page.getByRole("button", { name: "Настройки" }).waitFor();
    await page.evaluate(() => window.__kveloReceive?.({ kind: "event", event: "app-nav", payload: "support" }));
    await page.getByRole("log", { name: "Переписка с поддержкой" }).getByText("Чем помочь?").waitFor();

    const box = page.getByRole("textbox", { name: "Сообщение в поддержку" });
    await box.fill("Не открывается сайт");
    await box.press("Enter");
    await expect
      .poll(() => core.methodCalls("support.send").map((c) => c.params))
      .toEqual([{ text: "Не открывается сайт" }]);
    await page.getByText("<b>Смотрим</b>, минуту.").waitFor();
    expect(await page.locator(".bubble b").count()).toBe(0);
    expect(await box.inputValue()).toBe("");
    expect(await page.locator(".feed-day").allTextContents()).toEqual(["Вчера", "Сегодня"]);
    await screenshot(page, "support-chat-760");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("offers the site when the chat needs a new sign-in", async () => {
    const { page, problems } = await open(browser(), (core) => {
      core.methods.set("support.get", () => errorOf("bad_params", "Неизвестный метод."));
    });
    await page.getByRole("button", { name: "Настройки" }).waitFor();
    await page.evaluate(() => window.__kveloReceive?.({ kind: "event", event: "app-nav", payload: "support" }));
    await page.getByRole("heading", { name: "Чат заработает после повторного входа" }).waitFor();
    await page.getByRole("button", { name: "Написать на сайте" }).waitFor();
    await screenshot(page, "support-relogin-760");
    expect(problems).toEqual([]);
    await page.close();
  });
});
