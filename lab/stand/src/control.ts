// The control interface: plain JSON over HTTP/1.1, for tests to script answers and read what was asked.
import { execFile } from "node:child_process";
import http from "node:http";
import { promisify } from "node:util";

import { log } from "./log.js";
import type { DnsScript, HttpScript, Network, State } from "./state.js";

const run = promisify(execFile);

function send(res: http.ServerResponse, status: number, value: unknown): void {
  const body = Buffer.from(JSON.stringify(value, null, 2) + "\n");
  res.writeHead(status, { "content-type": "application/json", "content-length": String(body.length) });
  res.end(body);
}

function readJson(req: http.IncomingMessage): Promise<unknown> {
  return new Promise((done, fail) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("error", fail);
    req.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      try {
        done(text ? JSON.parse(text) : {});
      } catch {
        fail(new Error("the body is not JSON"));
      }
    });
  });
}

class BadRequest extends Error {}

function checkHttpScript(value: unknown): Omit<HttpScript, "id"> {
  const rule = value as Omit<HttpScript, "id">;
  if (typeof rule !== "object" || rule === null || typeof rule.path !== "string" || !rule.path.startsWith("/")) {
    throw new BadRequest("a script needs a path that starts with /");
  }
  return rule;
}

function checkDnsScript(value: unknown): Omit<DnsScript, "id"> {
  const rule = value as Omit<DnsScript, "id">;
  if (typeof rule !== "object" || rule === null || typeof rule.name !== "string" || rule.name === "") {
    throw new BadRequest("a script needs a name");
  }
  return rule;
}

function checkNetwork(value: unknown): Partial<Network> {
  const change = value as Partial<Network>;
  const flag = (v: unknown) => v === undefined || typeof v === "boolean";
  if (typeof change !== "object" || change === null || !flag(change.captive) || !flag(change.vpn)) {
    throw new BadRequest("captive and vpn are booleans");
  }
  return {
    ...(change.captive !== undefined && { captive: change.captive }),
    ...(change.vpn !== undefined && { vpn: change.vpn }),
  };
}

// The internet side's own view of its links, routes and packet counters, for tests that prove the lab is sealed.
async function netView(): Promise<unknown> {
  const json = async (file: string, args: string[]) => JSON.parse((await run(file, args)).stdout || "null");
  return {
    links: await json("ip", ["-j", "link", "show"]),
    routes: await json("ip", ["-j", "route", "show", "table", "all"]),
    counters: await json("nft", ["-j", "list", "counters"]),
  };
}

async function route(state: State, req: http.IncomingMessage, res: http.ServerResponse): Promise<void> {
  const url = new URL(req.url ?? "/", "http://control");
  const key = `${req.method} ${url.pathname}`;
  const filter = <T extends { host?: string; path?: string; name?: string }>(list: T[]) =>
    list.filter(
      (r) =>
        (!url.searchParams.has("host") || r.host === url.searchParams.get("host")) &&
        (!url.searchParams.has("path") || (r.path ?? "").split("?")[0] === url.searchParams.get("path")) &&
        (!url.searchParams.has("name") || r.name === url.searchParams.get("name")),
    );
  switch (key) {
    case "GET /health":
      return send(res, 200, { ok: true });
    case "POST /reset":
      state.reset();
      return send(res, 200, { ok: true });
    case "POST /http/scripts":
      return send(res, 200, { id: state.addHttpScript(checkHttpScript(await readJson(req))) });
    case "GET /http/scripts":
      return send(res, 200, { scripts: state.httpScripts });
    case "DELETE /http/scripts":
      state.httpScripts.length = 0;
      return send(res, 200, { ok: true });
    case "GET /http/requests":
      return send(res, 200, { requests: filter(state.requests) });
    case "DELETE /http/requests":
      state.requests.length = 0;
      return send(res, 200, { ok: true });
    case "POST /dns/scripts":
      return send(res, 200, { id: state.addDnsScript(checkDnsScript(await readJson(req))) });
    case "GET /dns/scripts":
      return send(res, 200, { scripts: state.dnsScripts });
    case "DELETE /dns/scripts":
      state.dnsScripts.length = 0;
      return send(res, 200, { ok: true });
    case "GET /dns/queries":
      return send(res, 200, { queries: filter(state.queries) });
    case "DELETE /dns/queries":
      state.queries.length = 0;
      return send(res, 200, { ok: true });
    case "GET /network":
      return send(res, 200, state.network);
    case "POST /network":
      return send(res, 200, state.setNetwork(checkNetwork(await readJson(req))));
    case "GET /net":
      return send(res, 200, await netView());
  }
  send(res, 404, { error: `no such call: ${key}` });
}

export function startControl(state: State, address: string, port: number): Promise<void> {
  const server = http.createServer((req, res) => {
    route(state, req, res).catch((err: Error) => {
      if (!(err instanceof BadRequest)) log("control.error", { url: req.url, error: err.message });
      send(res, err instanceof BadRequest || err.message === "the body is not JSON" ? 400 : 500, {
        error: err.message,
      });
    });
  });
  return new Promise((done, fail) => {
    server.once("error", fail);
    server.listen(port, address, () => done());
  });
}
