// Routes: a small path matcher, and the generic routes that every lab web host serves.
import { createHash } from "node:crypto";
import zlib from "node:zlib";

import type { Exchange } from "./exchange.js";

export type Params = Record<string, string>;
export type Handler = (ex: Exchange, params: Params) => void | Promise<void>;

// A route answers one method (or any) on a path pattern whose ":name" segments become parameters.
export interface Route {
  method?: string;
  path: string;
  handler: Handler;
}

export function matchRoute(
  routes: Route[],
  method: string,
  path: string,
): { route: Route; params: Params } | undefined {
  const parts = path.split("/");
  for (const route of routes) {
    if (route.method && route.method !== method) continue;
    const pattern = route.path.split("/");
    if (pattern.length !== parts.length) continue;
    const params: Params = {};
    const ok = pattern.every((p, i) => {
      if (p.startsWith(":")) {
        params[p.slice(1)] = decodeURIComponent(parts[i]!);
        return parts[i] !== "";
      }
      return p === parts[i];
    });
    if (ok) return { route, params };
  }
  return undefined;
}

const kMaxBytes = 1 << 30;
const kChunk = 64 * 1024;
const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

// Byte i of every generated body is i mod 256, so a client can check any range it got.
export function patternBytes(offset: number, length: number): Buffer {
  const out = Buffer.alloc(length);
  for (let i = 0; i < length; i++) out[i] = (offset + i) & 0xff;
  return out;
}

function count(text: string | null | undefined, fallback: number, max = kMaxBytes): number {
  if (text === null || text === undefined || !/^\d+$/.test(text)) return fallback;
  return Math.min(Number(text), max);
}

async function sendPattern(ex: Exchange, n: number, sink: (chunk: Buffer) => Promise<void>): Promise<void> {
  for (let at = 0; at < n && !ex.closed; at += kChunk) await sink(patternBytes(at, Math.min(kChunk, n - at)));
}

function echo(ex: Exchange): void {
  ex.json(200, {
    method: ex.method,
    path: ex.path,
    url: ex.url,
    host: ex.host,
    scheme: ex.scheme,
    protocol: ex.protocol,
    headers: ex.headers(),
    bodyLength: ex.body.length,
    bodySha256: createHash("sha256").update(ex.body).digest("hex"),
  });
}

export async function bytes(ex: Exchange, params: Params): Promise<void> {
  const n = count(params.n, -1);
  if (n < 0) return ex.json(400, { error: "the length is not a number" });
  if (ex.query.get("gzip") !== "1") {
    ex.head(200, { "content-type": "application/octet-stream", "content-length": String(n) });
    // The answer's head leaves before the body, as download servers send it: a path that stalls within the first
    // kilobytes then still shows an answer that stopped, not one that never came.
    ex.flush();
    await sendPattern(ex, n, (c) => ex.write(c));
    return ex.end();
  }
  ex.head(200, { "content-type": "application/octet-stream", "content-encoding": "gzip" });
  const gzip = zlib.createGzip();
  gzip.on("data", (c: Buffer) => void ex.write(c));
  gzip.on("end", () => ex.end());
  await sendPattern(ex, n, (c) => new Promise<void>((done) => (gzip.write(c) ? done() : gzip.once("drain", done))));
  gzip.end();
}

async function slow(ex: Exchange, params: Params): Promise<void> {
  const body = "slow\n";
  ex.head(200, { "content-type": "text/plain", "content-length": String(body.length) });
  ex.flush();
  await sleep(count(params.ms, 0, 600_000));
  ex.end(body);
}

// Headers and part of the promised body, then silence until the client gives up.
async function stall(ex: Exchange): Promise<void> {
  const length = count(ex.query.get("length"), 1000);
  const after = Math.min(count(ex.query.get("after"), 100), length);
  ex.head(200, { "content-type": "application/octet-stream", "content-length": String(length) });
  ex.flush();
  if (after > 0) await ex.write(patternBytes(0, after));
}

function status(ex: Exchange, params: Params): void {
  const code = count(params.code, 0, 999);
  if (code < 100 || code > 599) return ex.json(400, { error: "the status must be 100 to 599" });
  const headers: Record<string, string> = {};
  if (code >= 300 && code < 400) headers.location = ex.query.get("location") ?? "/echo";
  const retry = ex.query.get("retry-after");
  if (retry !== null) headers["retry-after"] = retry;
  if (code === 204 || code === 304 || code < 200) {
    ex.head(code, headers);
    return ex.end();
  }
  ex.json(code, { status: code }, headers);
}

// A body followed by trailers: HTTP/2 sends them as a last HEADERS frame, HTTP/1.1 after the last chunk.
function trailers(ex: Exchange): void {
  const body = "trailers follow\n";
  ex.head(200, { "content-type": "text/plain", trailer: "x-lab-trailer, x-body-sha256" });
  ex.trailers({ "x-lab-trailer": "done", "x-body-sha256": createHash("sha256").update(body).digest("hex") });
  ex.end(body);
}

// Part of the promised body, then a reset: of the stream over HTTP/2, of the connection over HTTP/1.1.
async function reset(ex: Exchange): Promise<void> {
  const length = count(ex.query.get("length"), 1000);
  const after = Math.min(count(ex.query.get("after"), 100), length);
  ex.head(200, { "content-type": "application/octet-stream", "content-length": String(length) });
  ex.flush();
  if (after > 0) await ex.write(patternBytes(0, after));
  await sleep(20); // lets the partial body leave before the reset overtakes it
  ex.reset();
}

export const genericRoutes: Route[] = [
  { path: "/echo", handler: echo },
  { path: "/bytes/:n", handler: bytes },
  { path: "/slow/:ms", handler: slow },
  { path: "/stall", handler: stall },
  { path: "/status/:code", handler: status },
  { path: "/trailers", handler: trailers },
  { path: "/reset", handler: reset },
];
