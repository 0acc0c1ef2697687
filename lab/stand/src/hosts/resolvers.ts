// The web side of the two global resolvers, which the client reaches by address: port 443 answers, and their JSON
// DNS over HTTPS (/dns-query of the first, /resolve of the second) answers A questions from the lab's table, never
// from a test's DNS script, as a resolver past a spoofing network would.
import { tableAnswer } from "../dns.js";
import type { Exchange } from "../exchange.js";
import { type HostSpec, webListeners } from "../host.js";
import type { Route } from "../routes.js";

const kTypeA = 1;

function dnsJson(ex: Exchange): void {
  const name = ex.query.get("name") ?? "";
  const type = (ex.query.get("type") ?? "A").toUpperCase();
  const entry = tableAnswer(name);
  const answers = type === "A" || type === String(kTypeA) ? (entry?.A ?? []) : [];
  const body = JSON.stringify({
    Status: entry ? 0 : 3,
    Question: [{ name, type: kTypeA }],
    Answer: answers.map((data) => ({ name, type: kTypeA, TTL: 60, data })),
  });
  ex.head(200, { "content-type": "application/dns-json", "content-length": String(Buffer.byteLength(body)) });
  ex.end(body);
}

const routes: Route[] = [
  { method: "GET", path: "/dns-query", handler: dnsJson },
  { method: "GET", path: "/resolve", handler: dnsJson },
];

export const resolver1: HostSpec = { key: "resolver1", listeners: webListeners, routes };
export const resolver2: HostSpec = { key: "resolver2", listeners: webListeners, routes };
