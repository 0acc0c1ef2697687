// Starts the servers of one lab host on each of its addresses.
import http from "node:http";
import http2 from "node:http2";
import https from "node:https";
import net from "node:net";

import { caCert, leaf, type NetConfig, type RunPaths } from "./config.js";
import { resetSocket } from "./exchange.js";
import type { HostSpec, Listener } from "./host.js";
import { serveHttp } from "./http.js";
import { log } from "./log.js";
import { sniCutServer } from "./sni.js";
import { socksServer } from "./socks.js";
import type { State } from "./state.js";

type Server = net.Server | http2.Http2Server | http2.Http2SecureServer;

function makeServer(spec: HostSpec, listener: Listener, cfg: NetConfig, state: State, paths: RunPaths): Server {
  const routes = spec.routes ?? [];
  const certOf = (name?: string) => leaf(paths, name ?? spec.key);
  switch (listener.kind) {
    case "http":
      return http.createServer(serveHttp(state, routes, "http", listener.port));
    case "https":
      return https.createServer(
        { ...certOf(listener.cert), ALPNProtocols: listener.alpn ?? ["http/1.1"] },
        serveHttp(state, routes, "https", listener.port),
      );
    case "h2":
      return http2.createSecureServer(
        { ...certOf(listener.cert), allowHTTP1: true, ALPNProtocols: ["h2", "http/1.1"] },
        serveHttp(state, routes, "https", listener.port),
      );
    case "h2c":
      return http2.createServer(serveHttp(state, routes, "http", listener.port));
    case "tls-alert":
      // TLS 1.2 asks for the certificate inside the handshake, so a client without one gets the fatal alert there,
      // before it has seen the server finish.
      return https.createServer(
        {
          ...certOf(),
          ca: caCert(paths),
          requestCert: true,
          rejectUnauthorized: true,
          maxVersion: "TLSv1.2",
          ALPNProtocols: ["http/1.1"],
        },
        serveHttp(state, routes, "https", listener.port),
      );
    case "hang": {
      const held = new Set<net.Socket>();
      return net.createServer((socket) => {
        held.add(socket);
        socket.on("error", () => socket.destroy());
        socket.on("close", () => held.delete(socket));
      });
    }
    case "reset":
      // The reset answers the client's first bytes, so the client always sees its connect succeed and then the reset,
      // never a connect that fails.
      return net.createServer((socket) => {
        socket.on("error", () => undefined);
        socket.once("data", () => resetSocket(socket));
      });
    case "sni-cut":
      return sniCutServer(
        http2.createSecureServer(
          { ...certOf(), allowHTTP1: true, ALPNProtocols: ["h2", "http/1.1"] },
          serveHttp(state, routes, "https", listener.port),
        ),
        listener.cut,
      );
    case "socks5":
      return socksServer(cfg, state);
  }
}

// The servers that speak TLS from the first byte, which a captive portal cannot answer for.
const kEncrypted = new Set<Listener["kind"]>(["https", "h2", "tls-alert", "sni-cut"]);

// A captive portal that has not let the client in lets no encrypted connection through: each is dropped as it comes.
function refuseWhileCaptive(server: Server, state: State): void {
  server.on("connection", (socket: net.Socket) => {
    if (state.network.captive) socket.destroy();
  });
}

function listen(server: Server, port: number, address: string): Promise<void> {
  return new Promise((done, fail) => {
    server.once("error", fail);
    server.listen(port, address, () => {
      server.off("error", fail);
      server.on("error", (err: Error) => log("server.error", { address, port, error: err.message }));
      done();
    });
  });
}

export async function startHost(spec: HostSpec, net: NetConfig, state: State, paths: RunPaths): Promise<void> {
  const entry = net.hosts[spec.key];
  if (!entry) throw new Error(`the host ${spec.key} is not in net.json`);
  const addresses = [entry.v4, ...(entry.v6 ? [entry.v6] : [])];
  await Promise.all(
    spec.listeners.flatMap((listener) =>
      addresses.map((address) => {
        const server = makeServer(spec, listener, net, state, paths);
        if (kEncrypted.has(listener.kind)) refuseWhileCaptive(server, state);
        server.on("tlsClientError", (err: Error) => log("tls.error", { host: spec.key, error: err.message }));
        return listen(server, listener.port, address);
      }),
    ),
  );
}
