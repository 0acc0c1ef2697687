// What tests script through the control interface, and what the stand-ins record for them to read back.

// A scripted HTTP answer. The newest rule that matches wins; `times` bounds how often it answers before it is dropped.
export interface HttpScript {
  id: number;
  host?: string; // lower case, without a port; absent or "*" matches every host
  path: string; // exact path without the query, or a prefix ending in "*"
  method?: string;
  status?: number;
  headers?: Record<string, string | string[]>;
  body?: string;
  bodyBase64?: string;
  delayMs?: number; // before the headers
  cutAfter?: number; // send this many body bytes, then end short (HTTP/1.1: close the connection; HTTP/2: RST_STREAM NO_ERROR)
  redirect?: string; // a Location; the status is 302 unless a 3xx is given
  times?: number;
}

export interface RecordedRequest {
  id: number;
  time: string;
  host: string;
  port: number;
  scheme: "http" | "https";
  protocol: "http/1.1" | "h2";
  method: string;
  path: string;
  headers: Record<string, string | string[]>;
  peer: string; // the client's end of the connection that carried it, "address:port"
  bodyLength: number;
  body?: string; // the body when it is UTF-8
  bodyBase64?: string; // otherwise
}

// A scripted DNS answer for one name (and optionally one type).
export interface DnsScript {
  id: number;
  name: string;
  type?: string; // "A", "AAAA", ... or absent for every type
  delayMs?: number;
  rcode?: string | number; // "SERVFAIL", "NXDOMAIN", "REFUSED" or a number
  truncate?: boolean; // over UDP: an empty answer with TC set, so the client retries over TCP
  drop?: boolean; // never answer
  answers?: string[]; // addresses that replace the table's
  ttl?: number;
  times?: number;
}

export interface DnsQuery {
  time: string;
  transport: "udp" | "tcp";
  resolver: string;
  client: string;
  name: string;
  type: string;
  rcode: string;
}

// What the client's network lets through. `captive`: a captive portal that has not let the client in yet answers
// every plain HTTP request with a redirect to its sign-in page and drops every encrypted connection; `vpn` false: the
// VPN server takes no connection and drops those it carries.
export interface Network {
  captive: boolean;
  vpn: boolean;
}

const kOpenNetwork: Network = { captive: false, vpn: true };

const kMaxRecorded = 10000;
const kMaxRecordedBody = 1 << 20;

function pushBounded<T>(list: T[], item: T): void {
  list.push(item);
  if (list.length > kMaxRecorded) list.splice(0, list.length - kMaxRecorded);
}

// Takes one use of the newest matching rule, dropping it when its uses are spent.
function take<T extends { times?: number }>(list: T[], matches: (rule: T) => boolean): T | undefined {
  for (let i = list.length - 1; i >= 0; i--) {
    const rule = list[i]!;
    if (!matches(rule)) continue;
    if (rule.times !== undefined && --rule.times <= 0) list.splice(i, 1);
    return rule;
  }
  return undefined;
}

export class State {
  private nextId = 1;
  readonly httpScripts: HttpScript[] = [];
  readonly requests: RecordedRequest[] = [];
  readonly dnsScripts: DnsScript[] = [];
  readonly queries: DnsQuery[] = [];
  private net: Network = { ...kOpenNetwork };
  private readonly vpnDown = new Set<() => void>();

  get network(): Network {
    return { ...this.net };
  }

  // Changes the members given; the VPN server's open connections end as it goes down.
  setNetwork(change: Partial<Network>): Network {
    this.net = { ...this.net, ...change };
    if (!this.net.vpn) for (const drop of this.vpnDown) drop();
    return this.network;
  }

  // Calls `drop` each time the VPN server goes down, until the returned function is called.
  onVpnDown(drop: () => void): () => void {
    this.vpnDown.add(drop);
    return () => this.vpnDown.delete(drop);
  }

  addHttpScript(rule: Omit<HttpScript, "id">): number {
    const id = this.nextId++;
    this.httpScripts.push({ ...rule, id, host: rule.host?.toLowerCase() });
    return id;
  }

  takeHttpScript(host: string, method: string, path: string): HttpScript | undefined {
    return take(this.httpScripts, (rule) => {
      if (rule.host && rule.host !== "*" && rule.host !== host) return false;
      if (rule.method && rule.method.toUpperCase() !== method) return false;
      return rule.path.endsWith("*") ? path.startsWith(rule.path.slice(0, -1)) : rule.path === path;
    });
  }

  record(request: Omit<RecordedRequest, "id" | "time" | "bodyLength" | "body" | "bodyBase64">, body: Buffer): void {
    const kept = body.subarray(0, kMaxRecordedBody);
    const text = new TextDecoder("utf-8", { fatal: false }).decode(kept);
    const isText = Buffer.from(text, "utf8").equals(kept);
    pushBounded(this.requests, {
      id: this.nextId++,
      time: new Date().toISOString(),
      ...request,
      bodyLength: body.length,
      ...(isText ? { body: text } : { bodyBase64: kept.toString("base64") }),
    });
  }

  addDnsScript(rule: Omit<DnsScript, "id">): number {
    const id = this.nextId++;
    this.dnsScripts.push({ ...rule, id, name: normalName(rule.name), type: rule.type?.toUpperCase() });
    return id;
  }

  takeDnsScript(name: string, type: string): DnsScript | undefined {
    return take(this.dnsScripts, (rule) => rule.name === name && (!rule.type || rule.type === type));
  }

  recordQuery(query: Omit<DnsQuery, "time">): void {
    pushBounded(this.queries, { time: new Date().toISOString(), ...query });
  }

  reset(): void {
    this.httpScripts.length = 0;
    this.requests.length = 0;
    this.dnsScripts.length = 0;
    this.queries.length = 0;
    this.net = { ...kOpenNetwork };
  }
}

export function normalName(name: string): string {
  return name.toLowerCase().replace(/\.$/, "");
}
