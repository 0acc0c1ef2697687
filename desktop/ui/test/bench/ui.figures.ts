// Prints "ui.script_kb N" (the unpacked script of the first view) and "ui.idle_cpu_percent N" (the page's renderer,
// connected and calm, over 30 s, less the same renderer's floor on an empty page of the same origin), one line each,
// for ./dev bench. Connected, the service pushes a status with new traffic counters every 3 s while any traffic
// flows (and on a user's machine some always does), so the scripted service does so too, on the empty page as well:
// what the delivery itself costs is the floor's, what the page does with it is the page's.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { it } from "vitest";
import { origin } from "../../../../lab/ui-service/browser";
import { status } from "../../../../lab/ui-service/core";
import { dist, fileBrowser, open } from "../e2e/page";

const browser = fileBrowser();
const hz = 100;
const statsEveryMs = 3000;
// Seconds of each measurement: a clock tick is 10 ms, so that 10 s would give the figure in steps of 0.1 and a single
// stray tick of the browser's own would move it by as much.
const measureSeconds = 30;

// The script the page loads before it shows anything: the entry that index.html names and what that imports
// statically. The parts that the first view does not show come each when it is needed, and are not counted.
function scriptKb(): number {
  const assets = join(dist, "assets");
  const entry = /<script type="module"[^>]*src="\.\/assets\/([^"]+\.js)"/.exec(
    readFileSync(join(dist, "index.html"), "utf8"),
  );
  if (!entry) throw new Error("index.html names no script");
  const files = new Set<string>();
  const take = (file: string) => {
    if (files.has(file)) return;
    files.add(file);
    for (const m of readFileSync(join(assets, file), "utf8").matchAll(
      /\b(?:from|import)\s*["'`]\.\/([^"'`]+\.js)["'`]/g,
    )) {
      take(m[1]!);
    }
  };
  take(entry[1]!);
  const bytes = [...files].reduce((sum, f) => sum + statSync(join(assets, f)).size, 0);
  return Math.round(bytes / 1024);
}

// CPU ticks of each Chromium renderer process, by pid.
function rendererTicks(): Map<string, number> {
  const ticks = new Map<string, number>();
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer")) continue;
      const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1]!.split(" ");
      ticks.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch {
      // The process ended meanwhile.
    }
  }
  return ticks;
}

// The renderer that runs the page's script: the one that grows while the page spins for a moment. Other renderers
// (the tab's first blank page, spares) do start-up work of their own that is not the page's.
async function pageRenderer(page: Page): Promise<string> {
  const before = rendererTicks();
  await page.evaluate(() => {
    const end = performance.now() + 500;
    while (performance.now() < end);
  });
  const after = rendererTicks();
  let best = "";
  let most = -1;
  for (const [pid, t] of after) {
    const grew = t - (before.get(pid) ?? t);
    if (grew > most) [best, most] = [pid, grew];
  }
  return best;
}

// Waits until the browser's own work after a load is over: 40 s after it.
async function untilAfterLoad(loadedAt: number): Promise<void> {
  const left = loadedAt + 40_000 - Date.now();
  if (left > 0) await new Promise((r) => setTimeout(r, left));
}

// Percent of one core used by one renderer over the given seconds.
async function cpuOver(pid: string, seconds: number): Promise<number> {
  const before = rendererTicks().get(pid) ?? 0;
  await new Promise((r) => setTimeout(r, seconds * 1000));
  return (((rendererTicks().get(pid) ?? 0) - before) / hz / seconds) * 100;
}

it("measures the script and the idle page", async () => {
  const since = Math.floor(Date.now() / 1000);
  const connected = status({ state: "connected", profileId: "nl-1", since });
  const { page, core } = await open(browser(), (core) => core.setStatus(connected));
  let bytes = 0;
  const traffic = setInterval(() => {
    bytes += 40_000;
    const now = status({ state: "connected", profileId: "nl-1", since, rxBytes: bytes, txBytes: bytes / 4 });
    core.setStatus(now);
    core.svcEvent("status", now);
  }, statsEveryMs);
  try {
    await page.locator(".status-word", { hasText: "Подключено" }).waitFor();
    const pid = await pageRenderer(page);
    const loaded = Date.now();
    // Idle means nobody has touched the window for a while: the page is calm.
    await page.waitForFunction(() => document.documentElement.hasAttribute("data-calm"), undefined, {
      timeout: 40_000,
    });
    // Chromium does work of its own some 25 to 40 s after a page loads (heap and code housekeeping on its pool
    // threads), which no page can avoid; measured inside that span the figure was the browser's, not the page's.
    await untilAfterLoad(loaded);
    const pageCpu = await cpuOver(pid, measureSeconds);
    // The renderer's own floor is not the page's: an empty page of the same origin keeps the same process, measured
    // as long after its own load as the page was.
    await page.route(`${origin}/blank`, (route) =>
      route.fulfill({ status: 200, headers: { "content-type": "text/html" }, body: "<!doctype html><title></title>" }),
    );
    await page.goto(`${origin}/blank`);
    await untilAfterLoad(Date.now());
    const cpu = Math.max(0, pageCpu - (await cpuOver(pid, measureSeconds)));
    process.stdout.write(`ui.script_kb ${scriptKb()}\nui.idle_cpu_percent ${cpu.toFixed(2)}\n`);
  } finally {
    clearInterval(traffic);
  }
  await page.close();
});
