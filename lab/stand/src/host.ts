// What a lab host is: the entry of net.json it stands for, the servers it runs there, and its own routes.
import type { Route } from "./routes.js";

export type Listener =
  | { kind: "http"; port: number } // HTTP/1.1 in the clear
  | { kind: "https"; port: number; alpn?: string[]; cert?: string } // HTTP/1.1 over TLS
  | { kind: "h2"; port: number; cert?: string } // HTTP/2 over TLS, with HTTP/1.1 for clients that offer only it
  | { kind: "h2c"; port: number } // HTTP/2 in the clear, with prior knowledge
  | { kind: "tls-alert"; port: number } // a fatal alert during the handshake, unless the client shows a lab certificate
  | { kind: "hang"; port: number } // accepts TCP and never says a word
  | { kind: "reset"; port: number } // accepts TCP and resets it when the client's first bytes arrive
  | { kind: "sni-cut"; port: number; cut: string[] } // resets a TLS hello that names a cut site; serves any other
  | { kind: "socks5"; port: number }; // a SOCKS5 server without login: the lab's VPN server

export interface HostSpec {
  key: string; // the host's entry in net.json: its addresses, names and certificate
  listeners: Listener[];
  routes?: Route[]; // tried before the generic routes
}

// The usual pair of a web host: HTTP on 80, and HTTPS on 443 that speaks HTTP/2 or HTTP/1.1.
export const webListeners: Listener[] = [
  { kind: "http", port: 80 },
  { kind: "h2", port: 443 },
];
