// What the lab's drivers of the real programs share: the lab's stand endpoints (account, subscription, pairing),
// and the service's control channel as the desktop program speaks it, one JSON value a line.
import { readFileSync } from "node:fs";
import https from "node:https";
import net from "node:net";

const ca = readFileSync(process.env.LAB_CA);
export const token = "5eed".repeat(16);

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export function stand(method, url, body) {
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

// The lab's account for the token, with its subscription at the panel's PATH holding SERVERS.
export async function seed(path, servers, account = {}) {
  const subUrl = `https://panel.orvanta.test${path}?t=lab`;
  await stand("POST", "https://api.orvanta.test/lab/accounts", {
    token,
    account: { daysLeft: 30, subUrl, deviceName: "Лаборатория", ...account },
  });
  await stand("POST", "https://panel.orvanta.test/lab/subs", { path, body: JSON.stringify(servers) });
  return subUrl;
}

export async function waitingCodes() {
  return JSON.parse(await stand("GET", "https://pair.orvanta.test/lab/pair/waiting")).codes;
}

// Approves the newest code that waits for an answer, for the account of SUBURL; the code, or "" when none waits.
export async function approveWaiting(subUrl) {
  const codes = await waitingCodes();
  if (codes.length === 0) return "";
  const code = codes[codes.length - 1];
  await stand("POST", "https://pair.orvanta.test/lab/pair/decide", { code, approve: true, subUrl, token });
  return code;
}

// The control channel: requests by id, and the status events of a subscription.
export class Channel {
  constructor(path) {
    this.next = 1;
    this.waiting = new Map();
    this.status = {};
    this.buffer = "";
    this.socket = net.connect(path);
    this.socket.setEncoding("utf8");
    this.socket.on("data", (chunk) => {
      this.buffer += chunk;
      for (let end; (end = this.buffer.indexOf("\n")) >= 0; ) {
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
  close() {
    this.socket.destroy();
  }
}
