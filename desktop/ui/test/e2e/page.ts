// Opens the production build in Debian's Chromium, behind the scripted service, and watches for policy violations
// and console errors.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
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

export const pairing = { code: "K7Q-2MX", qrUrl: "https://pair.orvanta.example/d/K7Q2MX", expiresIn: 600 };

// A signed-out service whose pairing waits for the approval.
export function signedOut(core: ScriptedCore, over: Record<string, unknown> = {}): void {
  core.setStatus({ loggedIn: false, ...over });
  core.methods.set("login.start", pairing);
  core.methods.set("login.poll", { state: "waiting" });
}

// The scripted services of the running test: what they answered or pushed is checked against the service's records
// once the test is over, so that no case passes on a record the service could never send.
const cores: ScriptedCore[] = [];
afterEach(() => {
  const faults = [...new Set(cores.flatMap((c) => c.faults))];
  cores.length = 0;
  expect(faults.join("\n"), "records the service never sends").toBe("");
});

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
  cores.push(core);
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

// What the window shows wrongly right now: a box that reaches past the window's sides (the window scrolls only
// vertically), or a text that its box cuts without an ellipsis. The backdrop and the window edge are drawn past the
// sides on purpose; an element inside a horizontal scroller may leave it, but the scroller itself must not.
export async function layoutFaults(page: Page): Promise<string[]> {
  await settle(page);
  return page.evaluate(() => {
    const faults: string[] = [];
    const width = document.documentElement.clientWidth;
    const app = document.querySelector(".app");
    if (!app) return ["no .app"];
    const frame = app.getBoundingClientRect();
    const left = Math.max(0, frame.left);
    const right = Math.min(width, frame.right);
    const label = (el: Element) => {
      const cls = typeof el.className === "string" ? el.className.trim().split(/\s+/).filter(Boolean) : [];
      const text = (el.textContent ?? "").trim().slice(0, 40);
      return `${el.tagName.toLowerCase()}${cls.map((c) => `.${c}`).join("")}${text ? ` «${text}»` : ""}`;
    };
    const clips = (v: string) => v === "hidden" || v === "clip";
    for (const el of app.querySelectorAll("*")) {
      if (el.closest(".backdrop, .window-edge") || el.parentElement instanceof SVGElement) continue;
      const style = getComputedStyle(el);
      if (style.display === "none" || style.visibility === "hidden" || style.display === "contents") continue;
      const box = el.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      if (box.left < left - 0.5 || box.right > right + 0.5)
        faults.push(`${label(el)} spans ${Math.round(box.left)}..${Math.round(box.right)} of ${left}..${right}`);
      if (!(el instanceof HTMLElement) || !el.textContent?.trim()) continue;
      if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) continue;
      // An ellipsis is drawn only by a block of text: a flex or grid box cuts its items bare.
      const ellipsis = style.textOverflow === "ellipsis" && !/flex|grid/.test(style.display);
      const clamped = style.webkitLineClamp !== "none" && style.webkitLineClamp !== "";
      if (clips(style.overflowX) && el.scrollWidth > el.clientWidth + 1 && !ellipsis)
        faults.push(`${label(el)} is cut sideways (${el.scrollWidth} in ${el.clientWidth})`);
      if (clips(style.overflowY) && el.scrollHeight > el.clientHeight + 1 && !clamped && !ellipsis)
        faults.push(`${label(el)} is cut below (${el.scrollHeight} in ${el.clientHeight})`);
    }
    return faults;
  });
}

// A blocked account's renewal: the notice that "Продлить" shows in its place, as the user reads it.
export async function blockedNotice(page: Page): Promise<string> {
  await page.getByText("Аккаунт заблокирован", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Продлить", exact: true }).first().click();
  const toast = page.locator(".toast", { hasText: "Аккаунт заблокирован." });
  await toast.waitFor();
  return ((await toast.textContent()) ?? "").replaceAll("\u00a0", " ");
}
