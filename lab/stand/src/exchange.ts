// One HTTP request and its response, the same over HTTP/1.1 and HTTP/2, so that routes need not know which.
import type http from "node:http";
import http2 from "node:http2";
import type net from "node:net";

export type Request = http.IncomingMessage | http2.Http2ServerRequest;
export type Response = http.ServerResponse | http2.Http2ServerResponse;
export type Headers = Record<string, string | string[]>;

// HTTP/2 refuses the headers that belong to one connection.
const kConnectionHeaders = new Set(["connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"]);

export class Exchange {
  readonly method: string;
  readonly path: string; // without the query
  readonly query: URLSearchParams;
  readonly host: string; // lower case, without the port
  readonly protocol: "http/1.1" | "h2";

  constructor(
    readonly req: Request,
    readonly res: Response,
    readonly body: Buffer,
    readonly scheme: "http" | "https",
    readonly port: number,
  ) {
    const url = new URL(req.url ?? "/", "http://x");
    this.method = (req.method ?? "GET").toUpperCase();
    this.path = url.pathname;
    this.query = url.searchParams;
    this.protocol = req.httpVersionMajor === 2 ? "h2" : "http/1.1";
    const authority = (this.protocol === "h2" ? req.headers[":authority"] : undefined) ?? req.headers.host ?? "";
    this.host = String(authority)
      .toLowerCase()
      .replace(/:\d+$/, "")
      .replace(/^\[(.*)\]$/, "$1");
  }

  get url(): string {
    return this.req.url ?? "/";
  }

  headers(): Headers {
    const out: Headers = {};
    for (const [name, value] of Object.entries(this.req.headers)) {
      if (value !== undefined && !name.startsWith(":")) out[name] = value;
    }
    return out;
  }

  head(status: number, headers: Headers = {}): void {
    const kept: Headers = {};
    for (const [name, value] of Object.entries(headers)) {
      if (this.protocol === "h2" && kConnectionHeaders.has(name.toLowerCase())) continue;
      kept[name] = value;
    }
    (this.res as http.ServerResponse).writeHead(status, kept);
  }

  // Sends the headers now. HTTP/2 already sent them in head().
  flush(): void {
    if (this.protocol === "http/1.1") (this.res as http.ServerResponse).flushHeaders();
  }

  // Resolves once the chunk is handed to the connection, which also paces a long body.
  write(chunk: Buffer | string): Promise<void> {
    return new Promise((done) => {
      (this.res as http.ServerResponse).write(chunk, () => done());
    });
  }

  end(chunk?: Buffer | string): void {
    if (chunk === undefined) this.res.end();
    else (this.res as http.ServerResponse).end(chunk);
  }

  json(status: number, value: unknown, headers: Headers = {}): void {
    const body = Buffer.from(JSON.stringify(value, null, 2) + "\n");
    this.head(status, { "content-type": "application/json", "content-length": String(body.length), ...headers });
    this.end(body);
  }

  trailers(trailers: Headers): void {
    this.res.addTrailers(trailers);
  }

  // Ends the response short of its Content-Length, after every byte written so far has reached the client: HTTP/2
  // resets the stream with NO_ERROR before any END_STREAM (what a server that gives up on an answer sends, and what
  // a client must not take for the body's end), HTTP/1.1 closes the connection. An END_STREAM short of the length
  // would prove nothing: the client's HTTP/2 library refuses that itself.
  cut(): void {
    if (this.protocol === "h2") {
      (this.req as http2.Http2ServerRequest).stream.close(http2.constants.NGHTTP2_NO_ERROR);
    } else {
      this.req.socket.end();
    }
  }

  // Breaks the exchange mid-way: HTTP/2 resets the stream, HTTP/1.1 resets the TCP connection.
  reset(): void {
    if (this.protocol === "h2") {
      (this.req as http2.Http2ServerRequest).stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
      return;
    }
    resetSocket(this.req.socket);
  }

  get closed(): boolean {
    return this.req.socket?.destroyed ?? true;
  }
}

// A TCP reset where the socket is a plain one; a TLS socket carries its TCP socket underneath.
export function resetSocket(socket: net.Socket): void {
  const tcp = ((socket as unknown as { _parent?: net.Socket })._parent ?? socket) as net.Socket;
  try {
    tcp.resetAndDestroy();
  } catch {
    socket.destroy();
  }
}
