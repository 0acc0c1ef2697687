// What every lab web host does with a request: read it, record it, then answer from a script, its routes or the
// generic routes.
import type { State } from "./state.js";
import { Exchange, type Request, type Response } from "./exchange.js";
import { log } from "./log.js";
import { genericRoutes, matchRoute, type Route } from "./routes.js";

const kMaxBody = 64 << 20;
const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

function readBody(req: Request): Promise<Buffer> {
  return new Promise((done, fail) => {
    const chunks: Buffer[] = [];
    let size = 0;
    req.on("data", (chunk: Buffer) => {
      size += chunk.length;
      if (size <= kMaxBody) chunks.push(chunk);
    });
    req.on("end", () => done(Buffer.concat(chunks)));
    req.on("error", fail);
  });
}

async function answerScript(ex: Exchange, state: State): Promise<boolean> {
  const rule = state.takeHttpScript(ex.host, ex.method, ex.path);
  if (!rule) return false;
  if (rule.delayMs) await sleep(rule.delayMs);
  const body = rule.bodyBase64 !== undefined ? Buffer.from(rule.bodyBase64, "base64") : Buffer.from(rule.body ?? "");
  const headers = { ...(rule.headers ?? {}) };
  let status = rule.status ?? 200;
  if (rule.redirect !== undefined) {
    headers.location = rule.redirect;
    if (status < 300 || status > 399) status = 302;
  }
  const named = Object.keys(headers).map((h) => h.toLowerCase());
  if (!named.includes("content-length") && !named.includes("transfer-encoding")) {
    headers["content-length"] = String(body.length);
  }
  ex.head(status, headers);
  if (rule.cutAfter === undefined || rule.cutAfter >= body.length) {
    ex.end(body);
    return true;
  }
  ex.flush();
  if (rule.cutAfter > 0) await ex.write(body.subarray(0, rule.cutAfter));
  ex.cut();
  return true;
}

// The sign-in page of the captive portal that a test makes of the client's network.
const kPortalLogin = "http://login.portal.test/";

// A captive portal that has not let the client in answers plain HTTP itself, whatever the host.
function answerPortal(ex: Exchange, state: State, scheme: "http" | "https"): boolean {
  if (scheme !== "http" || !state.network.captive) return false;
  ex.head(302, { location: kPortalLogin, "content-length": "0" });
  ex.end();
  return true;
}

// The request listener of one host's servers.
export function serveHttp(state: State, routes: Route[], scheme: "http" | "https", port: number) {
  const all = [...routes, ...genericRoutes];
  return (req: Request, res: Response): void => {
    const handle = async () => {
      const body = await readBody(req);
      const ex = new Exchange(req, res, body, scheme, port);
      state.record(
        {
          host: ex.host,
          port,
          scheme,
          protocol: ex.protocol,
          method: ex.method,
          path: ex.url,
          headers: ex.headers(),
          peer: `${req.socket.remoteAddress}:${req.socket.remotePort}`,
        },
        body,
      );
      if (answerPortal(ex, state, scheme) || (await answerScript(ex, state))) return;
      const found = matchRoute(all, ex.method, ex.path);
      if (found) return found.route.handler(ex, found.params);
      ex.json(404, { error: "no such path", path: ex.path });
    };
    handle().catch((err: Error) => {
      log("http.error", { url: req.url, error: err.stack ?? err.message });
      if (!res.headersSent) {
        res.statusCode = 500;
        res.end();
      } else {
        res.destroy();
      }
    });
  };
}
