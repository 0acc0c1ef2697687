import { describe, expect, it } from "vitest";
import { type Answer } from "../../../../lab/ui-service/core";
import { fileBrowser, open, screenshot } from "./page";

const browser = fileBrowser();

// A small square PNG, as the desktop program sends icons.
const icon =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGNgYPj/n4GBgYGJgYEBAA8AAgH0l3BVAAAAAElFTkSuQmCC";

describe("programs sheet", () => {
  it("adds running programs to the bypass list, one tap after another, and finds others by search", async () => {
    const stored: Record<string, unknown> = {
      lastProfileId: "nl-1",
      mode: "tun",
      bypassProcesses: ["bank.exe"],
      gameProcesses: ["Racer.exe"],
      gameMode: true,
    };
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("settings.get", () => ({ value: { ...stored } }));
      core.methods.set("settings.set", (patch: unknown): Answer => {
        Object.assign(stored, patch);
        return { value: { ...stored } };
      });
      core.commands.set("list_programs", () => ({
        value: [
          { name: "bank.exe", app: true, game: false, title: "Банк-Клиент" },
          { name: "Telegram.exe", app: true, game: false, title: "Telegram" },
          { name: "Racer.exe", app: true, game: true, title: "Night Racer" },
          { name: "notepad.exe", app: true, game: false },
          { name: "updater.exe", app: false, game: false },
        ],
      }));
      core.commands.set("program_icons", (args) => ({
        value: Object.fromEntries((args.names as string[]).filter((n) => n !== "updater.exe").map((n) => [n, icon])),
      }));
    });
    await page.getByRole("button", { name: "Настройки" }).click();
    const section = page.getByRole("region", { name: "Программы мимо VPN" });
    await section.getByRole("button", { name: "Из открытых" }).click();

    const sheet = page.getByRole("dialog", { name: "Открытые программы" });
    await sheet.getByRole("button", { name: "Банк-Клиент (bank.exe)\u00a0— уже в списке" }).waitFor();
    expect(await sheet.getByRole("radio", { name: "Приложения", checked: true }).count()).toBe(1);
    await expect.poll(() => sheet.locator(".prog-icon img").count()).toBe(3);
    await screenshot(page, "programs-sheet-760");

    // Two quick taps: the second patch is built from what the first left.
    await sheet.getByRole("button", { name: "Добавить Telegram (Telegram.exe)" }).click();
    await sheet.getByRole("button", { name: "Добавить notepad.exe" }).click();
    await expect.poll(() => stored.bypassProcesses).toEqual(["bank.exe", "Telegram.exe", "notepad.exe"]);
    await sheet.getByRole("button", { name: "Telegram (Telegram.exe)\u00a0— уже в списке" }).waitFor();

    await sheet.getByRole("searchbox", { name: "Поиск программы" }).fill("racer");
    await sheet.getByRole("button", { name: "Перенести Night Racer (Racer.exe) сюда (сейчас в играх)" }).click();
    await expect.poll(() => stored.gameProcesses).toEqual([]);
    expect(stored.gameMode).toBe(false);
    await sheet.getByRole("searchbox", { name: "Поиск программы" }).fill("нет такой");
    await sheet.getByText("Такой программы нет среди открытых").waitFor();

    await sheet.getByRole("button", { name: "Закрыть" }).click();
    await expect
      .poll(() => section.locator(".prog-entry .prog-title").allTextContents())
      .toEqual(["bank.exe", "Telegram.exe", "notepad.exe", "Racer.exe"]);
    await screenshot(page, "settings-bypass-760");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("says what failed when the programs cannot be listed, and lists them again on request", async () => {
    let fail = true;
    const { page, problems } = await open(browser(), (core) => {
      core.commands.set("list_programs", () =>
        fail ? { error: "Не удалось получить список программ" } : { value: [{ name: "svc.exe", app: false }] },
      );
      core.commands.set("program_icons", () => ({ value: {} }));
    });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByRole("region", { name: "Программы мимо VPN" }).getByRole("button", { name: "Из открытых" }).click();
    const sheet = page.getByRole("dialog", { name: "Открытые программы" });
    await sheet.getByText("Не удалось получить список программ").waitFor();
    fail = false;
    await sheet.getByRole("button", { name: "Ещё раз" }).click();
    // Only a background program runs: its tab is chosen.
    await sheet.getByRole("button", { name: "Добавить svc.exe" }).waitFor();
    expect(await sheet.getByRole("radio", { name: "Прочее", checked: true }).count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  // The service keeps at most 64 entries and refuses names it cannot take: the toast says what failed, and the name
  // the user typed stays in the field to be corrected; an accepted one clears it.
  it("keeps a typed name that the service refused", async () => {
    const stored: Record<string, unknown> = { lastProfileId: "nl-1", bypassProcesses: ["bank.exe"] };
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("settings.get", () => ({ value: { ...stored } }));
      core.methods.set("settings.set", (patch: unknown): Answer => {
        const list = (patch as { bypassProcesses?: string[] }).bypassProcesses ?? [];
        if (list.includes("sixty-fifth-program.exe"))
          return { error: { code: "bad_params", message: "В списке не больше 64 программ." } };
        Object.assign(stored, patch);
        return { value: { ...stored } };
      });
    });
    await page.getByRole("button", { name: "Настройки" }).click();
    const section = page.getByRole("region", { name: "Программы мимо VPN" });
    const field = section.getByRole("textbox", { name: "Имя программы" });
    await field.fill("sixty-fifth-program.exe");
    await section.getByRole("button", { name: "Добавить", exact: true }).click();
    await page
      .locator(".toast")
      .getByText("Не сохранилось: В списке не больше 64 программ.", { exact: true })
      .waitFor();
    expect(await field.inputValue()).toBe("sixty-fifth-program.exe");
    expect(await section.locator(".prog-entry .prog-title").allTextContents()).toEqual(["bank.exe"]);

    await field.fill("game.exe");
    await field.press("Enter");
    await expect.poll(() => stored.bypassProcesses).toEqual(["bank.exe", "game.exe"]);
    await expect.poll(() => field.inputValue()).toBe("");
    expect(core.methodCalls("settings.set")).toHaveLength(2);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("removes one program for a double click on its row, and opens one file dialog for a double click", async () => {
    const stored: Record<string, unknown> = {
      lastProfileId: "nl-1",
      bypassProcesses: ["bank.exe", "game.exe", "chat.exe"],
    };
    let pick: (a: Answer) => void = () => undefined;
    const { page, core, problems } = await open(browser(), (core) => {
      core.methods.set("settings.get", () => ({ value: { ...stored } }));
      core.methods.set("settings.set", (patch: unknown): Answer => {
        Object.assign(stored, patch);
        return { value: { ...stored } };
      });
      core.commands.set("pick_exe", () => ({ later: new Promise<Answer>((resolve) => (pick = resolve)) }));
      core.commands.set("program_icons", () => ({ value: {} }));
    });
    await page.getByRole("button", { name: "Настройки" }).click();
    const section = page.getByRole("region", { name: "Программы мимо VPN" });
    const titles = () => section.locator(".prog-entry .prog-title").allTextContents();

    // The next row moves under the pointer at once; the second click of the double click is not a press of its own.
    await section.getByRole("button", { name: "Убрать bank.exe" }).dblclick();
    await expect.poll(titles).toEqual(["game.exe", "chat.exe"]);
    await section.getByRole("button", { name: "Убрать chat.exe" }).click();
    await expect.poll(titles).toEqual(["game.exe"]);
    expect(core.methodCalls("settings.set").map((c) => c.params)).toEqual([
      { bypassProcesses: ["game.exe", "chat.exe"] },
      { bypassProcesses: ["game.exe"] },
    ]);

    await section.getByRole("button", { name: "Выбрать файл" }).dblclick();
    await expect.poll(() => core.calls.filter((c) => c.cmd === "pick_exe").length).toBe(1);
    pick({ value: "C:\\Games\\racer.exe" });
    await expect.poll(titles).toEqual(["game.exe", "racer.exe"]);
    expect(core.calls.filter((c) => c.cmd === "pick_exe")).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.close();
  });
});
