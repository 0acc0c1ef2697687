// Opens the production build in Debian's Chromium, behind the scripted service, and watches for policy violations
// and console errors.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { ScriptedCore } from "../../../../lab/ui-service/core";
import { origin, servePage } from "../../../../lab/ui-service/browser";

const ui = dirname(dirname(dirname(fileURLToPath(import.meta.url))));
export const dist = join(ui, "dist");
export const shots = join(ui, "..", "..", "build", "screenshots", "ui");

function chromiumPath(): string {
  return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
}

export async function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export interface Opened {
  page: Page;
  core: ScriptedCore;
  problems: string[];
}

export async function open(
  browser: Browser,
  setup: (core: ScriptedCore) => void = () => undefined,
  size = { width: 420, height: 760 },
  reducedMotion: "reduce" | "no-preference" = "no-preference",
  userAgent?: string,
  beforeLoad: (page: Page) => Promise<void> = async () => undefined,
): Promise<Opened> {
  const core = new ScriptedCore();
  setup(core);
  const context = await browser.newContext({ viewport: size, locale: "ru-RU", reducedMotion, userAgent });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`policy: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await servePage(page, dist, core);
  await beforeLoad(page);
  await page.goto(`${origin}/`);
  return { page, core, problems };
}

// Entrances settle; endless decorations keep running.
export async function settle(page: Page): Promise<void> {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity),
  );
}

async function shoot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  await settle(page);
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

// Every picture at the window's height is taken again at the lowest height the layout must carry, 700, and the
// window is given its height back for the rest of the test.
export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(shots, { recursive: true });
  await shoot(page, name);
  const size = page.viewportSize();
  if (!name.endsWith("-760") || size?.height !== 760) return;
  await page.setViewportSize({ width: size.width, height: 700 });
  await shoot(page, `${name.slice(0, -4)}-700`);
  await page.setViewportSize(size);
  await settle(page);
}

// One browser for a test file: launched before its tests, closed after them.
export function fileBrowser(): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => browser!;
}
