// A TLS server that tells connections apart by the site name of the client's hello before any answer, the way a
// filter on the path does: a hello for a cut name is reset, any other goes on to an ordinary TLS server.
import net from "node:net";

import { resetSocket } from "./exchange.js";

// The hello's first record is read whole before the decision; a client that sends more than this first is reset.
const kHelloLimit = 16 * 1024 + 5;

// The server name of a TLS ClientHello record, "" when it names none, undefined while the record is not complete.
export function helloServerName(buf: Buffer): string | undefined {
  if (buf.length < 5) return undefined;
  if (buf[0] !== 0x16) return "";
  const end = 5 + buf.readUInt16BE(3);
  if (buf.length < end) return undefined;
  let at = 5;
  const need = (n: number) => at + n <= end;
  if (!need(4) || buf[at] !== 0x01) return "";
  at += 4 + 2 + 32; // handshake header, version, random
  if (!need(1)) return "";
  at += 1 + buf[at]!; // session id
  if (!need(2)) return "";
  at += 2 + buf.readUInt16BE(at); // cipher suites
  if (!need(1)) return "";
  at += 1 + buf[at]!; // compression methods
  if (!need(2)) return "";
  const extEnd = Math.min(end, at + 2 + buf.readUInt16BE(at));
  at += 2;
  while (at + 4 <= extEnd) {
    const type = buf.readUInt16BE(at);
    const len = buf.readUInt16BE(at + 2);
    at += 4;
    if (type === 0 && len >= 5 && at + len <= extEnd && buf[at + 2] === 0) {
      const nameLen = buf.readUInt16BE(at + 3);
      if (at + 5 + nameLen <= extEnd) return buf.toString("latin1", at + 5, at + 5 + nameLen).toLowerCase();
      return "";
    }
    at += len;
  }
  return "";
}

// Whether a name is one of the cut names or below one.
function isCut(name: string, cut: string[]): boolean {
  return cut.some((c) => name === c || name.endsWith("." + c));
}

// Listens as a plain TCP server and hands every connection whose hello passes to tlsServer.
export function sniCutServer(tlsServer: net.Server, cut: string[]): net.Server {
  return net.createServer((socket) => {
    socket.on("error", () => undefined);
    let held = Buffer.alloc(0);
    const onData = (chunk: Buffer) => {
      held = Buffer.concat([held, chunk]);
      const name = helloServerName(held);
      if (name === undefined && held.length < kHelloLimit) return;
      socket.off("data", onData);
      if (name === undefined || isCut(name, cut)) {
        resetSocket(socket);
        return;
      }
      socket.pause();
      socket.unshift(held);
      tlsServer.emit("connection", socket);
    };
    socket.on("data", onData);
  });
}
