// The public resolvers: DNS over UDP and TCP on port 53, answering from the lab's table or from a test's script.
import dgram from "node:dgram";
import net from "node:net";
import { isIPv4, isIPv6 } from "node:net";

import type { NetConfig } from "./config.js";
import { log } from "./log.js";
import { type DnsScript, normalName, type State } from "./state.js";

const kTypes: Record<number, string> = {
  1: "A",
  2: "NS",
  5: "CNAME",
  6: "SOA",
  12: "PTR",
  15: "MX",
  16: "TXT",
  28: "AAAA",
  33: "SRV",
  65: "HTTPS",
};
const kRcodes: Record<string, number> = { NOERROR: 0, FORMERR: 1, SERVFAIL: 2, NXDOMAIN: 3, NOTIMP: 4, REFUSED: 5 };
const kDefaultTtl = 60;

interface Question {
  id: number;
  flags: number;
  name: string; // as asked, for the log
  type: number;
  klass: number;
  end: number; // where the question section ends in the query
}

export type Table = Map<string, { A: string[]; AAAA: string[] }>;

export function buildTable(net: NetConfig): Table {
  const table: Table = new Map();
  const entry = (name: string) => {
    const key = normalName(name);
    if (!table.has(key)) table.set(key, { A: [], AAAA: [] });
    return table.get(key)!;
  };
  for (const host of Object.values(net.hosts)) {
    for (const name of host.names) {
      entry(name).A.push(host.v4);
      if (host.v6) entry(name).AAAA.push(host.v6);
    }
  }
  for (const [name, records] of Object.entries(net.records)) {
    entry(name).A.push(...(records.A ?? []));
    entry(name).AAAA.push(...(records.AAAA ?? []));
  }
  return table;
}

function parseQuestion(msg: Buffer): Question | undefined {
  if (msg.length < 12 || msg.readUInt16BE(4) !== 1) return undefined;
  const labels: string[] = [];
  let at = 12;
  for (;;) {
    if (at >= msg.length) return undefined;
    const len = msg[at]!;
    at += 1;
    if (len === 0) break;
    if (len > 63 || at + len > msg.length) return undefined; // compression never appears in a question
    labels.push(msg.toString("latin1", at, at + len));
    at += len;
  }
  if (at + 4 > msg.length) return undefined;
  return {
    id: msg.readUInt16BE(0),
    flags: msg.readUInt16BE(2),
    name: labels.join("."),
    type: msg.readUInt16BE(at),
    klass: msg.readUInt16BE(at + 2),
    end: at + 4,
  };
}

function encodeAddress(type: number, address: string): Buffer | undefined {
  if (type === 1 && isIPv4(address)) return Buffer.from(address.split(".").map(Number));
  if (type !== 28 || !isIPv6(address)) return undefined;
  const [head, tail] = address.includes("::") ? address.split("::") : [address, undefined];
  const left = head ? head.split(":") : [];
  const right = tail ? tail.split(":") : [];
  const groups = tail === undefined ? left : [...left, ...Array(8 - left.length - right.length).fill("0"), ...right];
  const out = Buffer.alloc(16);
  groups.forEach((g, i) => out.writeUInt16BE(parseInt(g, 16), i * 2));
  return out;
}

// The answer message: the question copied, then one record for each address.
function reply(
  query: Buffer,
  q: Question,
  rcode: number,
  addresses: string[],
  ttl: number,
  truncated: boolean,
): Buffer {
  const answers = truncated ? [] : addresses.map((a) => encodeAddress(q.type, a)).filter((b): b is Buffer => !!b);
  const header = Buffer.alloc(12);
  header.writeUInt16BE(q.id, 0);
  const opcodeAndRd = q.flags & 0x7900;
  header.writeUInt16BE(0x8000 | opcodeAndRd | 0x0400 | (truncated ? 0x0200 : 0) | 0x0080 | rcode, 2);
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(answers.length, 6);
  const records = answers.map((rdata) => {
    const rr = Buffer.alloc(12);
    rr.writeUInt16BE(0xc00c, 0); // the name: a pointer to the question's
    rr.writeUInt16BE(q.type, 2);
    rr.writeUInt16BE(1, 4);
    rr.writeUInt32BE(ttl, 6);
    rr.writeUInt16BE(rdata.length, 10);
    return Buffer.concat([rr, rdata]);
  });
  return Buffer.concat([header, query.subarray(12, q.end), ...records]);
}

function rcodeOf(value: string | number | undefined, fallback: number): number {
  if (value === undefined) return fallback;
  if (typeof value === "number") return value & 0xf;
  return kRcodes[value.toUpperCase()] ?? fallback;
}

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

export class Resolver {
  constructor(
    private readonly table: Table,
    private readonly state: State,
  ) {}

  // The answer to one query, or undefined when nothing is to be sent.
  async answer(query: Buffer, transport: "udp" | "tcp", resolver: string, client: string): Promise<Buffer | undefined> {
    const q = parseQuestion(query);
    if (!q) return undefined;
    const name = normalName(q.name);
    const type = kTypes[q.type] ?? String(q.type);
    const script: DnsScript | undefined = this.state.takeDnsScript(name, type);
    if (script?.delayMs) await sleep(script.delayMs);
    const known = this.table.get(name);
    let rcode = known || script?.answers ? 0 : kRcodes.NXDOMAIN!;
    rcode = rcodeOf(script?.rcode, rcode);
    const addresses = script?.answers ?? (type === "A" ? known?.A : type === "AAAA" ? known?.AAAA : undefined) ?? [];
    const truncated = transport === "udp" && !!script?.truncate;
    const rcodeName = Object.keys(kRcodes).find((k) => kRcodes[k] === rcode) ?? String(rcode);
    this.state.recordQuery({ transport, resolver, client, name, type, rcode: script?.drop ? "dropped" : rcodeName });
    if (script?.drop) return undefined;
    return reply(query, q, rcode, q.klass === 1 ? addresses : [], script?.ttl ?? kDefaultTtl, truncated);
  }
}

async function listenUdp(resolver: Resolver, address: string): Promise<void> {
  const socket = dgram.createSocket({ type: isIPv6(address) ? "udp6" : "udp4" });
  socket.on("message", (msg, from) => {
    resolver
      .answer(msg, "udp", address, from.address)
      .then((out) => out && socket.send(out, from.port, from.address))
      .catch((err: Error) => log("dns.error", { error: err.message }));
  });
  await new Promise<void>((done, fail) => {
    socket.once("error", fail);
    socket.bind(53, address, () => done());
  });
}

// TCP carries each message after a two-byte length; one connection may carry several queries.
async function listenTcp(resolver: Resolver, address: string): Promise<void> {
  const server = net.createServer((socket) => {
    let pending = Buffer.alloc(0);
    socket.on("error", () => socket.destroy());
    socket.on("data", (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 2 && pending.length >= 2 + pending.readUInt16BE(0)) {
        const msg = pending.subarray(2, 2 + pending.readUInt16BE(0));
        pending = pending.subarray(2 + msg.length);
        resolver
          .answer(Buffer.from(msg), "tcp", address, socket.remoteAddress ?? "")
          .then((out) => {
            if (!out || socket.destroyed) return;
            const len = Buffer.alloc(2);
            len.writeUInt16BE(out.length);
            socket.write(Buffer.concat([len, out]));
          })
          .catch((err: Error) => log("dns.error", { error: err.message }));
      }
    });
  });
  await new Promise<void>((done, fail) => {
    server.once("error", fail);
    server.listen(53, address, () => done());
  });
}

// The table the resolvers answer from before any script: what the resolvers' DNS over HTTPS answers.
let labTable: Table = new Map();
export const tableAnswer = (name: string) => labTable.get(normalName(name));

export async function startDns(net: NetConfig, state: State): Promise<void> {
  labTable = buildTable(net);
  const resolver = new Resolver(labTable, state);
  await Promise.all(net.resolvers.flatMap((address) => [listenUdp(resolver, address), listenTcp(resolver, address)]));
}
