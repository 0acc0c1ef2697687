// A release's page names the support chat of the product it was built with. The page is read back out of the
// release's desktop program (the block pack.mjs writes), and runs in Chromium on the boot that same program answered
// under Wine (ORV_RELEASE_BOOT); the account is blocked. Both places that name the chat must show the handle of the
// product given (ORV_RELEASE_PRODUCT), and the page must hold no other product's handle anywhere.
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { brotliDecompressSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { ScriptedCore } from "../../../../lab/ui-service/core";
import { origin, servePage } from "../../../../lab/ui-service/browser";
import { blockedNotice, launch } from "../e2e/page";

const need = (name: string): string => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

// The packed files by path: "KVELOPAGE1", their count, then for each its path and its Brotli-compressed bytes, every
// number 4 bytes little-endian.
function packedPage(program: Buffer): Map<string, Buffer> {
  const mark = Buffer.from("KVELOPAGE1", "latin1");
  let at = program.indexOf(mark);
  if (at < 0 || program.indexOf(mark, at + 1) >= 0) throw new Error("no packed page, or more than one");
  at += mark.length;
  const count = program.readUInt32LE(at);
  at += 4;
  const files = new Map<string, Buffer>();
  for (let i = 0; i < count; i++) {
    const nameLength = program.readUInt32LE(at);
    const name = program.subarray(at + 4, at + 4 + nameLength).toString("utf8");
    at += 4 + nameLength;
    const size = program.readUInt32LE(at);
    files.set(name, brotliDecompressSync(program.subarray(at + 4, at + 4 + size)));
    at += 4 + size;
  }
  return files;
}

const root = join(dirname(new URL(import.meta.url).pathname), "..", "..", "..", "..");
const handleOf = (path: string): string =>
  (JSON.parse(readFileSync(path, "utf8")) as { supportHandle: string }).supportHandle;

describe("the release's page", () => {
  const handle = handleOf(need("ORV_RELEASE_PRODUCT"));
  const others = [join(root, "config/product.json"), join(root, "config/lab.json")]
    .map(handleOf)
    .filter((h) => h !== handle);
  const boot = JSON.parse(readFileSync(need("ORV_RELEASE_BOOT"), "utf8")) as Record<string, unknown>;
  const files = packedPage(readFileSync(need("ORV_RELEASE_EXE")));
  const dir = mkdtempSync(join(tmpdir(), "release-page-"));
  let browser: Browser | undefined;
  beforeAll(async () => {
    for (const [path, data] of files) {
      mkdirSync(dirname(join(dir, path)), { recursive: true });
      writeFileSync(join(dir, path), data);
    }
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it("holds no support handle of another product", () => {
    expect(files.has("/index.html")).toBe(true);
    const held = [...files].flatMap(([path, data]) =>
      others.filter((h) => data.includes(Buffer.from(h, "utf8"))).map((h) => `${path}: ${h}`),
    );
    expect(held).toEqual([]);
  });

  it("names the product's support chat in the blocked-account notice and on the settings row", async () => {
    expect(boot.supportHandle).toBe(handle);
    const core = new ScriptedCore();
    core.boot = Object.fromEntries(Object.entries(boot).filter(([key]) => key !== "conn"));
    core.methods.set("account", { available: true, blocked: true, daysLeft: 12, devicesUsed: 2, devicesLimit: 5 });
    const context = await browser!.newContext({ viewport: { width: 420, height: 760 }, locale: "ru-RU" });
    const page = await context.newPage();
    await servePage(page, dir, core);
    await page.goto(`${origin}/`);

    expect(await blockedNotice(page)).toContain(`Напишите в поддержку в Telegram: ${handle}.`);
    await page.getByRole("button", { name: "Настройки" }).click();
    const row = page.locator(".kv", { hasText: "Запасной вариант" });
    await row.getByRole("button", { name: handle }).waitFor();
    const text = await page.evaluate(() => document.body.innerText);
    for (const other of others) expect(text).not.toContain(other);
    await context.close();
  });
});
