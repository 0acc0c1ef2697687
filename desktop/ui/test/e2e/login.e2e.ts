import { describe, expect, it } from "vitest";
import { errorOf, status, type ScriptedCore } from "../../../../lab/ui-service/core";
import { fileBrowser, open, pairing, screenshot, signedOut } from "./page";

const browser = fileBrowser();

describe("login", () => {
  it("shows the code and its QR picture, and moves on to main once the device is approved", async () => {
    const { page, core, problems } = await open(browser(), (core) => signedOut(core));
    const app = page.locator(".app");
    await expect.poll(() => app.getAttribute("data-screen")).toBe("login");
    const qr = page.getByRole("img", { name: "QR-код для входа" });
    await qr.waitFor();
    expect(await page.locator(".login-code").textContent()).toBe("K7Q-2MX");
    expect(await page.locator(".login-code").getAttribute("aria-label")).toBe("Код K 7 Q - 2 M X");
    await expect.poll(() => page.locator(".login-code-label").textContent()).toMatch(/^Код действует (10:00|9:5\d)$/);
    expect(await qr.locator("path").count()).toBe(4);
    await screenshot(page, "login-760");
    await page.setViewportSize({ width: 420, height: 700 });
    await screenshot(page, "login-700");
    expect(await page.evaluate(() => document.querySelector(".screen")!.scrollHeight <= innerHeight)).toBe(true);

    await page.getByRole("button", { name: "сайте" }).click();
    await page.getByRole("button", { name: "боте" }).click();
    await expect
      .poll(() => core.calls.filter((c) => c.cmd === "open_link").map((c) => c.args.kind))
      .toEqual(["site", "bot"]);

    await expect.poll(() => core.methodCalls("login.poll").length, { timeout: 6000 }).toBeGreaterThan(0);
    core.methods.set("login.poll", { state: "approved" });
    core.setStatus({ loggedIn: true });
    core.svcEvent("status", status({ loggedIn: true }));
    await expect.poll(() => page.locator(".qr-result-title").last().textContent()).toBe("Готово!");
    await screenshot(page, "login-approved-700");
    await expect.poll(() => app.getAttribute("data-screen"), { timeout: 4000 }).toBe("main");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("shows a signed-out message as text, a failure with a new code, and a refusal", async () => {
    const { page, core, problems } = await open(browser(), (core) => {
      signedOut(core, { signedOut: { reason: "revoked", message: "<i>Устройство отключено</i> в кабинете" } });
      core.methods.set("login.start", () =>
        errorOf(
          "long_running",
          "Идёт проверка сети — вход подождёт её конца. Остановить проверку можно в «Диагностике».",
        ),
      );
    });
    await expect.poll(() => page.locator(".login-sub").textContent()).toBe("<i>Устройство отключено</i> в кабинете");
    await expect.poll(() => page.locator(".qr-result-title").last().textContent()).toBe("Не получилось");
    await screenshot(page, "login-error-760");

    core.methods.set("login.start", pairing);
    core.methods.set("login.poll", { state: "denied" });
    await page.getByRole("button", { name: "Новый код" }).focus();
    await page.keyboard.press("Enter");
    await expect
      .poll(() => page.locator(".qr-result-title").last().textContent(), { timeout: 6000 })
      .toBe("Вход отклонён");
    await screenshot(page, "login-denied-760");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("stops a long network test that holds the login back, then shows a new code", async () => {
    let running = true;
    const { page, core, problems } = await open(browser(), (core) => {
      signedOut(core);
      core.methods.set("login.start", () =>
        running
          ? errorOf(
              "long_running",
              "Идёт проверка сети — вход подождёт её конца. Остановить проверку можно в «Диагностике».",
            )
          : { value: pairing },
      );
      core.methods.set("doctor.current", () => ({ value: running ? { reportId: "r-7", running: true } : {} }));
      core.methods.set("doctor.cancel", () => {
        running = false;
        return { value: { ok: true } };
      });
    });
    await page.getByRole("button", { name: "Остановить проверку" }).click();
    await expect.poll(() => core.methodCalls("doctor.cancel").map((c) => c.params)).toEqual([{ reportId: "r-7" }]);
    await page.getByRole("img", { name: "QR-код для входа" }).waitFor();
    expect(core.methodCalls("login.start")).toHaveLength(2);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("lets the QR scan and corners rest under reduced motion", async () => {
    const { page, problems } = await open(browser(), (core) => signedOut(core), undefined, "reduce");
    await page.getByRole("img", { name: "QR-код для входа" }).waitFor();
    const running = await page.evaluate(
      () =>
        document
          .getAnimations()
          .filter((a) => a.playState === "running")
          .map((a) => (a as CSSAnimation).animationName ?? "")
          .filter((n) => n === "qr-scan" || n === "echo-sm").length,
    );
    expect(running).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });
});
