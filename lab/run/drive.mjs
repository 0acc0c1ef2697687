// The lab's side of `./dev run`. Both forms seed the lab's account and subscription and approve the pairing code that
// the page shows, as the user would on the pairing page.
//   node drive.mjs approve                              with a display: approve every code, for as long as it runs
//   node drive.mjs road SOCKET PIDFILE SHOT SHOTS_DIR   without one: the main road driven for you
// The road: proxy mode is chosen before the program starts (PIDFILE appears once it has, holding its process id),
// the page's code is approved, the VPN connects in proxy mode, a download goes through it, and it
// disconnects; the desktop program shows each step, and a picture of its page is taken at each. It speaks to the
// service as the program does, one JSON value a line, and ends with 0 when the road was travelled.
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Channel, approveWaiting, seed as seedLab, sleep, waitingCodes } from "./lab.mjs";

const [form, socketPath, pidFile, shot, shots] = process.argv.slice(2);
// A live server, the lab's VPN server, and a dead one that "auto" passes over.
const servers = [
  {
    remarks: "🇳🇱 Нидерланды",
    outbounds: [
      { tag: "proxy", protocol: "socks", settings: { servers: [{ address: "vpn.orvanta.test", port: 1080 }] } },
    ],
  },
  {
    remarks: "🇫🇮 Финляндия",
    outbounds: [
      { tag: "proxy", protocol: "socks", settings: { servers: [{ address: "blackhole.orvanta.test", port: 1080 }] } },
    ],
  },
];
let link = "";

const say = (text) => console.log(`run: ${text}`);

let taken = 0;
async function picture(name) {
  rmSync(shot, { force: true });
  process.kill(Number(readFileSync(pidFile, "utf8")), "SIGUSR1");
  for (let i = 0; i < 100 && !existsSync(shot); ++i) await sleep(100);
  if (!existsSync(shot)) throw new Error(`no picture of the page for ${name}`);
  const to = join(shots, `${String(++taken).padStart(2, "0")}-${name}.png`);
  copyFileSync(shot, to);
  say(`picture ${to}`);
}

async function seed() {
  link = await seedLab("/s/lab-run", servers);
}

async function approve() {
  const code = await approveWaiting(link);
  if (code) say(`pairing code ${code} approved for you`);
  return code !== "";
}

async function approveForever() {
  await seed();
  for (;;) {
    await approve().catch((err) => say(err.message));
    await sleep(1000);
  }
}

async function road() {
  mkdirSync(shots, { recursive: true });
  await seed();
  const ch = new Channel(socketPath);
  await ch.opened();
  await ch.call("subscribe", { events: ["status"] });
  say(`the service answers: ${JSON.stringify(await ch.call("hello"))}`);
  // The user's choice of proxy mode, made before the page reads the settings.
  await ch.call("settings.set", { mode: "proxy" });
  writeFileSync(`${pidFile}.ready`, "");
  while (!existsSync(pidFile)) await sleep(100);

  // The page asks for a code on its login screen; once it shows, the user approves it.
  for (let i = 0; i < 100 && (await waitingCodes()).length === 0; ++i) await sleep(200);
  await sleep(1000);
  await picture("login");
  if (!(await approve())) throw new Error("the page asked for no pairing code");
  await ch.until("the login", (s) => s.loggedIn);
  await sleep(2000);
  await picture("logged-in");

  await ch.call("connect", { profileId: "auto", mode: "proxy" });
  const up = await ch.until("the connection", (s) => s.state === "connected" || s.state === "error");
  if (up.state !== "connected") throw new Error(`the connection failed: ${JSON.stringify(up.error)}`);
  say(`connected through ${up.profileId}`);
  const body = execFileSync("curl", [
    "-sS",
    "--cacert",
    process.env.LAB_CA,
    "-x",
    "http://127.0.0.1:10809",
    "-o",
    "/dev/null",
    "-w",
    "%{http_code} %{size_download}",
    "https://h2.orvanta.test/bytes/2000000",
  ]).toString();
  say(`downloaded through the VPN: ${body}`);
  if (!body.startsWith("200 2000000")) throw new Error("the download through the VPN failed");
  const counted = await ch.until("the counters", (s) => (s.rxBytes ?? 0) >= 2000000, 20);
  say(`the service counted ${counted.rxBytes} bytes in, ${counted.txBytes} out`);
  await sleep(1500);
  await picture("connected");

  await ch.call("disconnect");
  await ch.until("the disconnection", (s) => s.state === "disconnected");
  await sleep(1500);
  await picture("disconnected");
  say("the main road was travelled");
  process.exit(0);
}

(form === "road" ? road() : approveForever()).catch((err) => {
  console.error(`run: ${err.message}`);
  process.exit(1);
});
