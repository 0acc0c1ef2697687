// A SOCKS5 server (no login, CONNECT only): the lab's VPN server. It connects to the lab's hosts from the internet
// side, names looked up in net.json, so a client's traffic through it reaches the same hosts as its direct traffic.
import net from "node:net";

import type { NetConfig } from "./config.js";
import { log } from "./log.js";
import type { State } from "./state.js";

const kVersion = 5;
const kNoLogin = 0;
const kNoMethod = 0xff;
const kConnect = 1;
const kIPv4 = 1;
const kDomain = 3;
const kIPv6 = 4;
// Replies: success, general failure, host unreachable, command not supported, address type not supported.
const kOk = 0;
const kFailure = 1;
const kUnreachable = 4;
const kNoCommand = 7;
const kNoAddressType = 8;

function lookup(cfg: NetConfig, name: string): string | undefined {
  const lower = name.toLowerCase();
  for (const entry of Object.values(cfg.hosts)) {
    if (entry.names.includes(lower)) return entry.v4;
  }
  return cfg.records[lower]?.A?.[0];
}

function ipv6(bytes: Buffer): string {
  const groups: string[] = [];
  for (let i = 0; i < 16; i += 2) groups.push(bytes.readUInt16BE(i).toString(16));
  return groups.join(":");
}

// Reads exactly `n` bytes, or fails when the client closes first.
function reader(socket: net.Socket): (n: number) => Promise<Buffer> {
  let pending = Buffer.alloc(0);
  let wake: (() => void) | undefined;
  let ended = false;
  socket.on("data", (chunk: Buffer) => {
    pending = Buffer.concat([pending, chunk]);
    wake?.();
  });
  socket.on("end", () => {
    ended = true;
    wake?.();
  });
  return async (n) => {
    while (pending.length < n) {
      if (ended) throw new Error("the client closed during the greeting");
      await new Promise<void>((done) => (wake = done));
      wake = undefined;
    }
    const out = pending.subarray(0, n);
    pending = pending.subarray(n);
    return out;
  };
}

function reply(socket: net.Socket, code: number): void {
  socket.end(Buffer.from([kVersion, code, 0, kIPv4, 0, 0, 0, 0, 0, 0]));
}

async function serve(cfg: NetConfig, socket: net.Socket): Promise<void> {
  const read = reader(socket);
  const [version, count] = await read(2);
  const methods = await read(count);
  if (version !== kVersion || !methods.includes(kNoLogin)) {
    socket.end(Buffer.from([kVersion, kNoMethod]));
    return;
  }
  socket.write(Buffer.from([kVersion, kNoLogin]));
  const [, command, , type] = await read(4);
  let host: string | undefined;
  if (type === kIPv4) host = [...(await read(4))].join(".");
  else if (type === kIPv6) host = ipv6(await read(16));
  else if (type === kDomain) host = lookup(cfg, (await read((await read(1))[0])).toString("latin1"));
  else return reply(socket, kNoAddressType);
  const port = (await read(2)).readUInt16BE(0);
  if (command !== kConnect) return reply(socket, kNoCommand);
  if (!host) return reply(socket, kUnreachable);
  log("socks.connect", { host, port });
  const out = net.connect({ host, port });
  out.once("error", () => reply(socket, kFailure));
  out.once("connect", () => {
    out.removeAllListeners("error");
    out.on("error", () => socket.destroy());
    socket.on("error", () => out.destroy());
    socket.removeAllListeners("data");
    socket.removeAllListeners("end");
    socket.write(Buffer.from([kVersion, kOk, 0, kIPv4, 0, 0, 0, 0, 0, 0]));
    socket.pipe(out);
    out.pipe(socket);
  });
}

// While the network lets no VPN through, a connection is dropped as it comes, and those it carries as it goes down.
export function socksServer(cfg: NetConfig, state: State): net.Server {
  return net.createServer((socket) => {
    socket.on("error", () => socket.destroy());
    if (!state.network.vpn) {
      socket.destroy();
      return;
    }
    const stop = state.onVpnDown(() => socket.destroy());
    socket.on("close", stop);
    serve(cfg, socket).catch(() => socket.destroy());
  });
}
