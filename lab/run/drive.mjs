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
import https from "node:https";
import net from "node:net";
import { join } from "node:path";

const [form, socketPath, pidFile, shot, shots] = process.argv.slice(2);
const ca = readFileSync(process.env.LAB_CA);
const token = "5eed".repeat(16);
const link = "https://panel.orvanta.test/s/lab-run?t=demo";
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

const say = (text) => console.log(`run: ${text}`);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function stand(method, url, body) {
  return new Promise((done, fail) => {
    const req = https.request(url, { method, ca, headers: { "content-type": "application/json" } }, (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => (res.statusCode < 300 ? done(text) : fail(new Error(`${url}: ${res.statusCode} ${text}`))));
    });
    req.on("error", fail);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// The control channel: requests by id, and the status events of a subscription.
class Channel {
  constructor(path) {
    this.next = 1;
    this.waiting = new Map();
    this.status = {};
    this.buffer = "";
    this.socket = net.connect(path);
    this.socket.setEncoding("utf8");
    this.socket.on("data", (chunk) => {
      this.buffer += chunk;
      for (let end; (end = this.buffer.indexOf("\n")) >= 0;) {
        const frame = JSON.parse(this.buffer.slice(0, end));
        this.buffer = this.buffer.slice(end + 1);
        if (frame.event === "status") this.status = frame.data;
        else if (this.waiting.has(frame.id)) {
          this.waiting.get(frame.id)(frame);
          this.waiting.delete(frame.id);
        }
      }
    });
  }
  opened() {
    return new Promise((done, fail) => this.socket.once("connect", done).once("error", fail));
  }
  async call(method, params) {
    const id = this.next++;
    const answer = new Promise((done) => this.waiting.set(id, done));
    this.socket.write(JSON.stringify(params === undefined ? { id, method } : { id, method, params }) + "\n");
    const frame = await answer;
    if (frame.error) throw new Error(`${method}: ${frame.error.code}: ${frame.error.message}`);
    return frame.result;
  }
  async until(what, test, seconds = 60) {
    for (let i = 0; i < seconds * 10; ++i) {
      if (test(this.status)) return this.status;
      await sleep(100);
    }
    throw new Error(`${what} did not come within ${seconds} s; the status: ${JSON.stringify(this.status)}`);
  }
}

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
  await stand("POST", "https://api.orvanta.test/lab/accounts", {
    token,
    account: { daysLeft: 30, subUrl: link, deviceName: "Лаборатория" },
  });
  await stand("POST", "https://panel.orvanta.test/lab/subs", { path: "/s/lab-run", body: JSON.stringify(servers) });
}

// Approves the newest code that waits for an answer; false when none waits.
async function approveWaiting() {
  const { codes } = JSON.parse(await stand("GET", "https://pair.orvanta.test/lab/pair/waiting"));
  if (codes.length === 0) return false;
  const code = codes[codes.length - 1];
  await stand("POST", "https://pair.orvanta.test/lab/pair/decide", { code, approve: true, subUrl: link, token });
  say(`pairing code ${code} approved for you`);
  return true;
}

async function approveForever() {
  await seed();
  for (;;) {
    await approveWaiting().catch((err) => say(err.message));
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
  for (
    let i = 0;
    i < 100 && JSON.parse(await stand("GET", "https://pair.orvanta.test/lab/pair/waiting")).codes.length === 0;
    ++i
  ) {
    await sleep(200);
  }
  await sleep(1000);
  await picture("login");
  if (!(await approveWaiting())) throw new Error("the page asked for no pairing code");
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
