// Fixed hosts for testing HTTP clients: one for each way of carrying HTTP.
import type { HostSpec } from "../host.js";

export const h1: HostSpec = {
  key: "h1",
  listeners: [
    { kind: "https", port: 443, alpn: ["http/1.1"] },
    { kind: "http", port: 80 },
  ],
};

export const h2: HostSpec = { key: "h2", listeners: [{ kind: "h2", port: 443 }] };

export const h2c: HostSpec = { key: "h2c", listeners: [{ kind: "h2c", port: 80 }] };
