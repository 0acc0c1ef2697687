// Prints "ui.script_kb N" (the unpacked script) and "ui.idle_cpu_percent N" (the page's renderer, connected and
// calm, over 10 s, less the same renderer's floor on a blank page), one line each, for ./dev bench.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { it } from "vitest";
import { status } from "../../../../lab/ui-service/core";
import { dist, fileBrowser, open } from "../e2e/page";

const browser = fileBrowser();

function scriptKb(): number {
  const assets = join(dist, "assets");
  const bytes = readdirSync(assets)
    .filter((f) => f.endsWith(".js"))
    .reduce((sum, f) => sum + statSync(join(assets, f)).size, 0);
  return Math.round(bytes / 1024);
}

// CPU ticks of every Chromium renderer process.
function rendererTicks(): number {
  let ticks = 0;
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (!cmd.includes("--type=renderer")) continue;
      const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1]!.split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // The process ended meanwhile.
    }
  }
  return ticks;
}

// Percent of one core used by the renderers over the given seconds.
async function cpuOver(seconds: number): Promise<number> {
  const hz = 100;
  const before = rendererTicks();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  return ((rendererTicks() - before) / hz / seconds) * 100;
}

it("measures the script and the idle page", async () => {
  const connected = status({ state: "connected", profileId: "nl-1", since: Math.floor(Date.now() / 1000) });
  const { page } = await open(browser(), (core) => core.setStatus(connected));
  await page.locator(".status-word", { hasText: "Подключено" }).waitFor();
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity),
  );
  // Idle means nobody has touched the window for a while: the page is calm.
  await page.waitForFunction(() => document.documentElement.hasAttribute("data-calm"), undefined, { timeout: 40_000 });
  const pageCpu = await cpuOver(10);
  // The renderer's own floor, with nothing loaded, is not the page's: it is measured the same way and taken off.
  await page.goto("about:blank");
  const cpu = Math.max(0, pageCpu - (await cpuOver(10)));
  process.stdout.write(`ui.script_kb ${scriptKb()}\nui.idle_cpu_percent ${cpu.toFixed(2)}\n`);
  await page.close();
});
