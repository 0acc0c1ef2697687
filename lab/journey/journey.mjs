// The journey of a new user, driven in the real page of the real desktop program against the real service, each
// step as the user takes it: the first start, the login by pairing code (approved on the lab's pairing page), a
// server picked, connect, a download through the VPN, a live switch to another server, the kill switch, a game sent
// past the VPN in the tunnel mode, a diagnosis and its report sent to support, disconnect, log out. The control
// channel is only read, to check what the page says. Each step is one test case of the GoogleTest-shaped report;
// after a failed step the rest fail as not reached.
//   node journey.mjs SOCKET PROGRAM SHOTS_DIR XML APP_LOG
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, openSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "../../desktop/ui/node_modules/playwright-core/index.mjs";
import { Channel, approveWaiting, seed, sleep, stand, token, waitingCodes } from "../run/lab.mjs";

const [socketPath, program, shots, xml, appLog] = process.argv.slice(2);
const port = Number(process.env.ORV_DEBUG_PORT);
// Two live servers (the lab's VPN server by name and by address) and a dead one, each sending all of its traffic
// to its one exit by a last rule, as the panel's configurations do.
const server = (remarks, address) => ({
  remarks,
  outbounds: [{ tag: "proxy", protocol: "socks", settings: { servers: [{ address, port: 1080 }] } }],
  routing: { rules: [{ type: "field", network: "tcp,udp", outboundTag: "proxy" }] },
});
// One more, of the kind the panel serves, on a lab host with TLS, to be measured by the ping.
const servers = [
  server("🇳🇱 Нидерланды", "vpn.orvanta.test"),
  server("🇫🇮 Финляндия", "203.0.113.50"),
  server("🇩🇪 Германия", "blackhole.orvanta.test"),
  {
    remarks: "🇸🇪 Швеция",
    outbounds: [
      {
        tag: "proxy",
        protocol: "vless",
        settings: { vnext: [{ address: "h1.orvanta.test", port: 443, users: [{ id: "7f1b3c2e-0d4a-4e8b-9a51-2c6d8e0f4b13", encryption: "none" }] }] },
        streamSettings: { network: "tcp", security: "tls", tlsSettings: { serverName: "h1.orvanta.test" } },
      },
    ],
  },
];

const say = (text) => console.log(`journey: ${text}`);
const until = async (what, test, seconds = 30) => {
  for (const end = Date.now() + seconds * 1000; Date.now() < end; await sleep(100)) {
    if (await test()) return;
  }
  throw new Error(`${what}: not within ${seconds} s`);
};

let page;
let taken = 0;
const problems = [];
async function picture(name) {
  mkdirSync(shots, { recursive: true });
  await sleep(600);
  const file = join(shots, `${String(++taken).padStart(2, "0")}-${name}.png`);
  await page.screenshot({ path: file });
  say(`picture ${file}`);
}
const statusWord = () => page.locator(".status-word").last().textContent({ timeout: 2000 }).catch(() => "");
const curl = (...args) => execFileSync("curl", ["-sS", "--cacert", process.env.LAB_CA, "-m", "60", ...args]).toString();
const corePids = () => {
  try {
    return execFileSync("pgrep", ["-f", "/xray run "]).toString().trim();
  } catch {
    return "";
  }
};

// The service's log, where each connection records the games rule its core was given.
const serviceLog = () => {
  try {
    return readFileSync(join(process.env.TMPDIR, "service.log"), "utf8");
  } catch {
    return "";
  }
};

let ch;
let subUrl = "";
let app;
let browser;

const steps = [
  [
    "FirstStartShowsTheLogin",
    async () => {
      ch = new Channel(socketPath);
      await ch.opened();
      await ch.call("subscribe", { events: ["status"] });
      subUrl = await seed("/s/lab-journey", servers);
      app = spawn(program, [], { stdio: ["ignore", "ignore", openSync(appLog, "w")] });
      for (let i = 0; i < 100 && !browser; ++i) {
        browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`).catch(() => undefined);
        if (!browser) await sleep(200);
      }
      if (!browser) throw new Error("the program's browser never answered");
      await until("the page", () => {
        page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith("http"));
        return page !== undefined;
      });
      page.setDefaultTimeout(30000);
      page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()} (${m.location().url})`));
      page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
      page.on("response", (r) => r.status() >= 400 && problems.push(`answer ${r.status()}: ${r.url()}`));
      const qr = page.getByRole("img", { name: "QR-код для входа" });
      await qr.waitFor({ timeout: 30000 });
      await until("a pairing code", async () => (await waitingCodes()).length > 0);
      await picture("login");
      // The QR picture, read by a scanner, is the pairing page's link; the code beside it is the one that waits.
      const qrFile = join(shots, "qr.png");
      await qr.screenshot({ path: qrFile });
      const link = execFileSync("zbarimg", ["--quiet", "--raw", qrFile]).toString().trim();
      say(`the QR picture reads ${link}`);
      if (!/^https:\/\/pair\.orvanta\.test\/p\/[A-Za-z0-9_-]+$/.test(link)) throw new Error(`the QR picture reads ${link}`);
      const shown = (await page.locator(".login-code").textContent()).replace(/[^0-9A-Z]/g, "");
      const codes = (await waitingCodes()).map((c) => String(c).replace(/[^0-9A-Z]/g, ""));
      if (!codes.includes(shown)) throw new Error(`the page shows the code ${shown}, the pairing page waits for ${codes}`);
    },
  ],
  [
    "TheApprovedCodeLogsIn",
    async () => {
      const code = await approveWaiting(subUrl);
      say(`pairing code ${code} approved on the pairing page`);
      await ch.until("the login", (s) => s.loggedIn, 30);
      await until("the main screen", async () => (await statusWord()) === "Отключено");
      await picture("logged-in");
    },
  ],
  [
    "AServerIsPickedAndConnects",
    async () => {
      await page.getByRole("button", { name: "Выбрать сервер" }).click();
      const list = page.getByRole("radiogroup", { name: "Серверы" });
      await list.getByRole("radio", { name: /Нидерланды/ }).waitFor();
      await page.getByRole("button", { name: "Пинг серверов" }).click();
      const badge = list.getByRole("radio", { name: /Швеция/ }).locator(".ping-badge");
      await until("the ping", async () => /^\d+\u00a0мс$/.test(await badge.textContent({ timeout: 1000 }).catch(() => "")));
      say(`the ping measured Швеция: ${await badge.textContent()}`);
      await picture("servers");
      await list.getByRole("radio", { name: /Нидерланды/ }).click();
      await until("the sheet to close", async () => (await list.count()) === 0);
      await page.getByRole("radio", { name: /Режим прокси/ }).click();
      await until("proxy mode stored", async () => (await ch.call("settings.get")).mode === "proxy");
      await page.getByRole("button", { name: "Подключиться" }).click();
      await until("Подключено", async () => (await statusWord()) === "Подключено", 60);
      const s = await ch.until("the service's connection", (st) => st.state === "connected");
      if (s.mode !== "proxy") throw new Error(`connected in ${s.mode}, not in proxy mode`);
      say(`connected through ${s.profileId}`);
      await until("the time connected", async () =>
        /^Нидерланды · \d+:\d\d$/.test(await page.locator(".status-line").textContent()), 10);
      await picture("connected");
    },
  ],
  [
    "ADownloadGoesThroughTheVpn",
    async () => {
      const got = curl("-x", "http://127.0.0.1:10809", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
        "https://h2.orvanta.test/bytes/4000000");
      say(`downloaded through the VPN: ${got}`);
      if (!got.startsWith("200 4000000")) throw new Error(`the download failed: ${got}`);
      await ch.until("the counters", (s) => (s.rxBytes ?? 0) >= 4000000, 20);
      await until("the speed shown", async () => {
        const label = await page.getByRole("group", { name: "Скорость" }).locator("[aria-label]").first()
          .getAttribute("aria-label").catch(() => "");
        return /^Загрузка \d/.test(label ?? "");
      }, 20);
      await picture("downloading");
    },
  ],
  [
    "AnotherServerIsTakenLiveOnTheSameCore",
    async () => {
      const before = corePids();
      await page.getByRole("button", { name: "Выбрать сервер" }).click();
      const list = page.getByRole("radiogroup", { name: "Серверы" });
      await list.getByRole("radio", { name: /Финляндия/ }).click();
      await until("the switch", async () => /Финляндия/.test(await page.locator(".status-line").textContent()), 30);
      if ((await statusWord()) !== "Подключено") throw new Error(`after the switch: ${await statusWord()}`);
      const after = corePids();
      if (!before || before !== after) throw new Error(`the core changed: ${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
      const got = curl("-x", "http://127.0.0.1:10809", "-o", "/dev/null", "-w", "%{http_code}",
        "https://h1.orvanta.test/bytes/100000");
      if (got !== "200") throw new Error(`no traffic after the switch: ${got}`);
      await picture("switched");
    },
  ],
  [
    "TheKillSwitchTurnsOn",
    async () => {
      await page.getByRole("switch", { name: "Kill switch" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("checkbox").check();
      await picture("kill-switch-asks");
      await dialog.getByRole("button", { name: /Включить/ }).click();
      await until("the kill switch stored", async () => (await ch.call("settings.get")).killSwitch === true);
      await until("the switch on", async () =>
        (await page.getByRole("switch", { name: "Kill switch" }).getAttribute("aria-checked")) === "true");
      const got = curl("-x", "http://127.0.0.1:10809", "-o", "/dev/null", "-w", "%{http_code}",
        "https://h1.orvanta.test/bytes/100000");
      if (got !== "200") throw new Error(`no traffic through the VPN with the kill switch: ${got}`);
      await picture("kill-switch-on");
    },
  ],
  [
    "AGameGoesPastTheVpn",
    async () => {
      // A game runs (natively the process table gives its name); the VPN moves to the tunnel mode that the game
      // mode needs, and the game is picked from the running programs and sent past the VPN: the core is started again
      // with the rule for it, as the service's log records.
      const game = join(process.env.TMPDIR, "game.exe");
      copyFileSync("/bin/sleep", game);
      chmodSync(game, 0o755);
      spawn(game, ["600"], { stdio: "ignore", detached: true }).unref();
      await page.getByRole("radio", { name: /Orvanta TUN/ }).click();
      await ch.until("the tunnel mode", (s) => s.state === "connected" && s.mode === "tun", 60);
      await until("Подключено", async () => (await statusWord()) === "Подключено", 30);
      await page.getByRole("switch", { name: "Игровой режим" }).click();
      const sheet = page.getByRole("dialog", { name: "Игровой режим" });
      await sheet.getByRole("radio", { name: /Игры мимо VPN/ }).click();
      await sheet.getByRole("button", { name: "Выбрать игры" }).click();
      const programs = page.getByRole("dialog", { name: "Открытые программы" });
      await programs.getByRole("searchbox", { name: "Поиск программы" }).fill("game.exe");
      await programs.locator('.prog-row[data-name="game.exe"]').click();
      await programs.locator(".prog-added").waitFor();
      await picture("game-picked");
      await programs.getByRole("button", { name: "Закрыть" }).click();
      await sheet.getByText("game.exe").first().waitFor();
      await picture("game-sheet");
      await sheet.getByRole("button", { name: "Включить" }).click();
      await until("the game stored", async () => {
        const s = await ch.call("settings.get");
        return s.gameMode === true && s.gameRoute === "direct" && (s.gameProcesses ?? []).includes("game.exe");
      });
      await until("the tile on", async () =>
        (await page.getByRole("switch", { name: "Игровой режим" }).getAttribute("aria-checked")) === "true");
      await until("the core with the game's rule", () => /msg=подключено .*mode=tun .*games=direct/.test(serviceLog()), 30);
      if ((await statusWord()) !== "Подключено") throw new Error(`with the game: ${await statusWord()}`);
      await picture("game-on");
    },
  ],
  [
    "ADiagnosisRunsAndItsReportReachesSupport",
    async () => {
      await page.getByRole("button", { name: "Настройки" }).click();
      // The page names the support chat of the product the programs were built with, the lab's, as the program
      // hands it over: not the committed product's placeholder.
      const { supportHandle } = JSON.parse(readFileSync(new URL("../../config/lab.json", import.meta.url), "utf8"));
      await page.locator(".kv", { hasText: "Запасной вариант" }).getByRole("button", { name: supportHandle }).waitFor();
      say(`the settings name the support chat ${supportHandle}`);
      await page.getByRole("button", { name: /Диагностика/ }).click();
      await page.getByRole("button", { name: "Проверить", exact: true }).click();
      await picture("diagnosis-running");
      const send = page.getByRole("button", { name: "Отправить отчёт нам" });
      await send.waitFor({ timeout: 240000 });
      await picture("diagnosis-report");
      await send.click();
      await page.getByRole("textbox", { name: "Комментарий к отчёту" }).fill("Проверка всего пути");
      await page.getByRole("checkbox", { name: "Разрешаю отправить этот отчёт" }).check();
      await page.getByRole("button", { name: "Отправить", exact: true }).click();
      await page.getByText("Отправлено", { exact: true }).waitFor({ timeout: 60000 });
      const account = JSON.parse(await stand("GET", `https://api.orvanta.test/lab/accounts/${token}`));
      if ((account.reports ?? []).length !== 1) throw new Error(`support holds ${account.reports?.length} reports`);
      if (!JSON.stringify(account.reports[0]).includes("Проверка всего пути")) {
        throw new Error("the report reached support without its comment");
      }
      await picture("report-sent");
      await page.getByRole("button", { name: "Назад" }).first().click();
    },
  ],
  [
    "DisconnectsAndLogsOut",
    async () => {
      for (let i = 0; i < 3 && (await page.getByRole("button", { name: "Отключить" }).count()) === 0; ++i) {
        await page.getByRole("button", { name: "Назад" }).first().click();
      }
      await page.getByRole("button", { name: "Отключить" }).click();
      await until("Отключено", async () => (await statusWord()) === "Отключено", 30);
      await ch.until("the service's disconnection", (s) => s.state === "disconnected");
      await picture("disconnected");
      await page.getByRole("button", { name: "Настройки" }).click();
      await page.getByRole("button", { name: "Выйти из аккаунта" }).click();
      await page.getByRole("alertdialog", { name: "Выйти из аккаунта?" }).getByRole("button", { name: "Выйти" }).click();
      await ch.until("the logout", (s) => !s.loggedIn, 30);
      await page.getByRole("img", { name: "QR-код для входа" }).waitFor({ timeout: 30000 });
      await picture("logged-out");
      if (problems.length > 0) throw new Error(`the page complained: ${problems.join("; ")}`);
    },
  ],
];

const esc = (t) => String(t).replace(/[<>&"]/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;" })[c]);
const results = [];
let broken = "";
for (const [name, run] of steps) {
  const started = Date.now();
  let failure = broken ? `not reached: ${broken}` : "";
  if (!broken) {
    try {
      await run();
      say(`${name}: passed`);
    } catch (err) {
      failure = err.message;
      broken = name;
      say(`${name}: FAILED: ${failure}`);
      if (page) await picture(`failed-${name}`).catch(() => undefined);
    }
  }
  results.push({ name, failure, ms: Date.now() - started });
}
const failed = results.filter((r) => r.failure).length;
writeFileSync(
  xml,
  `<?xml version="1.0" encoding="UTF-8"?>\n<testsuites tests="${results.length}" failures="${failed}" errors="0" disabled="0">\n` +
    `<testsuite name="Journey" tests="${results.length}" failures="${failed}">\n` +
    results
      .map((r) =>
        `<testcase classname="Journey" name="${r.name}" time="${(r.ms / 1000).toFixed(3)}">` +
        (r.failure ? `<failure message="${esc(r.failure)}"/>` : "") +
        "</testcase>",
      )
      .join("\n") +
    "\n</testsuite>\n</testsuites>\n",
);
console.log(`${results.length - failed} passed, ${failed} failed`);
await browser?.close().catch(() => undefined);
app?.kill();
ch?.close();
process.exit(failed === 0 ? 0 : 1);
