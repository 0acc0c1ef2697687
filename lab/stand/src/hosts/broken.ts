// Hosts that fail in one precise way each, for the failure paths of TLS and connection code. Their certificates (wrong
// name, another authority, expired, not yet valid) are chosen in net.json; the blackhole host needs no server at all,
// since the internet side drops what is sent to it.
import type { HostSpec } from "../host.js";

const tls = (key: string): HostSpec => ({ key, listeners: [{ kind: "h2", port: 443 }] });

export const wrongName = tls("wrong-name");
export const unknownCa = tls("unknown-ca");
export const expired = tls("expired");
export const notYet = tls("notyet");
export const alert: HostSpec = { key: "alert", listeners: [{ kind: "tls-alert", port: 443 }] };
export const plain: HostSpec = {
  key: "plain",
  listeners: [
    { kind: "http", port: 443 },
    { kind: "http", port: 80 },
  ],
};
export const hang: HostSpec = { key: "hang", listeners: [{ kind: "hang", port: 443 }] };
export const reset: HostSpec = { key: "reset", listeners: [{ kind: "reset", port: 443 }] };
// A server behind a filter on the path that judges by site name alone: a hello for the product's own domain is reset,
// a hello for any other name gets the handshake and the web paths.
export const sniCut: HostSpec = { key: "sni-cut", listeners: [{ kind: "sni-cut", port: 443, cut: ["orvanta.test"] }] };
