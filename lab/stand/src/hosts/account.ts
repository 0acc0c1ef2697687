// The backend's account API, the pairing service and the subscription panel, as stand-ins that keep state: a
// pairing session is approved as a user would approve it on the pairing page, a token reads its account, and the
// panel serves the subscription a test seeded. Scripted answers still come first, for statuses, headers, delays,
// cut bodies and redirects.
//
// Tests seed and reset them under /lab/ on their own hosts.
import { createHash, randomBytes } from "node:crypto";

import type { Exchange, Headers } from "../exchange.js";
import type { Route } from "../routes.js";

interface Pairing {
  id: string;
  secret: string;
  code: string;
  expiresAt: number; // ms
  state: "waiting" | "approved" | "denied";
  subUrl?: string;
  token?: string; // empty while the site holds the token back (client_token_retry)
  tokenLater?: string;
}

interface AccountState {
  account: Record<string, unknown>; // the answer's members beside ok
  signedOut: boolean;
  rev: number;
  ticket?: { id: number; status: string; messages: { id: number; from: string; text: string; at: string }[] };
  reports: unknown[];
  // The games channel: the servers the backend hands out (absent: the channel is off for the account), and the
  // device key the client registered for them.
  awg?: { servers: Record<string, unknown>[]; key?: string };
}

interface Subscription {
  body: string;
  headers: Headers;
}

const pairings = new Map<string, Pairing>();
const accounts = new Map<string, AccountState>();
const subscriptions = new Map<string, Subscription>();
const kPairLifeMs = 600_000;

function reset(): void {
  pairings.clear();
  accounts.clear();
  subscriptions.clear();
}

function body(ex: Exchange): Record<string, unknown> {
  try {
    const v = JSON.parse(ex.body.toString("utf8") || "{}");
    return typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const subKey = (link: string): string => createHash("sha256").update(link.trim()).digest("hex").slice(0, 12);

// The account a request's bearer token names, or the refusal already sent.
function accountOf(ex: Exchange): AccountState | undefined {
  const auth = str(ex.headers()["authorization"]);
  const state = accounts.get(auth.replace(/^Bearer /, ""));
  if (!state) ex.json(401, { ok: false, error: "unauthorized" });
  else if (state.signedOut) ex.json(401, { ok: false, error: "signed_out" });
  return state && !state.signedOut ? state : undefined;
}

function withAccount(handler: (ex: Exchange, a: AccountState) => void): Route["handler"] {
  return (ex) => {
    const a = accountOf(ex);
    if (a) handler(ex, a);
  };
}

const cabinetLink = (ex: Exchange) =>
  ex.json(200, { ok: true, url: `https://www.orvanta.test/cabinet/${randomBytes(6).toString("hex")}`, expiresIn: 300 });

const api = "/client/v1";

// "/awg" as the backend answers it: the device's key and the servers issued for it, or no key yet.
function awgAnswer(ex: Exchange, awg: NonNullable<AccountState["awg"]>): void {
  if (!awg.key) return ex.json(200, { ok: true, hasKey: false });
  ex.json(200, { ok: true, hasKey: true, publicKey: awg.key, servers: awg.servers });
}

// The games channel's calls; without servers seeded for the account the channel is off there ("not_found").
function withGames(handler: (ex: Exchange, awg: NonNullable<AccountState["awg"]>) => void): Route["handler"] {
  return withAccount((ex, a) => {
    if (!a.awg) return ex.json(404, { ok: false, error: "not_found" });
    handler(ex, a.awg);
  });
}

export const accountRoutes: Route[] = [
  // Pairing: a session, its polls, and the pairing page where the user says yes or no.
  {
    method: "POST",
    path: "/pair/api/new",
    handler: (ex) => {
      const p: Pairing = {
        id: randomBytes(9).toString("base64url"),
        secret: randomBytes(16).toString("hex"),
        code: String(1000 + Math.floor(Math.random() * 9000)),
        expiresAt: Date.now() + kPairLifeMs,
        state: "waiting",
      };
      pairings.set(p.id, p);
      ex.json(200, { ok: true, id: p.id, code: p.code, secret: p.secret, url: "", expires_in: kPairLifeMs / 1000 });
    },
  },
  {
    method: "POST",
    path: "/pair/api/state",
    handler: (ex) => {
      const req = body(ex);
      const p = pairings.get(str(req["id"]));
      if (!p || p.expiresAt < Date.now()) return ex.json(404, { ok: false, error: "not_found" });
      if (!("secret" in req)) return ex.json(200, { ok: true, bot: "orvanta_lab_bot" });
      if (str(req["secret"]) !== p.secret) return ex.json(403, { ok: false, error: "forbidden" });
      const expires_in = Math.max(0, Math.floor((p.expiresAt - Date.now()) / 1000));
      if (p.state !== "approved") return ex.json(200, { ok: true, state: p.state, expires_in });
      const answer = { ok: true, state: "approved", sub_url: p.subUrl, client_token: p.token ?? "" };
      if (!p.token && p.tokenLater) {
        p.token = p.tokenLater; // the next poll gets it
        return ex.json(200, { ...answer, client_token_retry: true });
      }
      return ex.json(200, answer);
    },
  },
  {
    method: "GET",
    path: "/lab/pair/waiting",
    handler: (ex) => {
      // The codes that wait for the user's answer, oldest first: what a pairing page would show as pending.
      const now = Date.now();
      const codes = [...pairings.values()].filter((p) => p.state === "waiting" && p.expiresAt > now).map((p) => p.code);
      ex.json(200, { ok: true, codes });
    },
  },
  {
    method: "POST",
    path: "/lab/pair/decide",
    handler: (ex) => {
      // {code, approve, subUrl, token, tokenLater}: the user's answer on the pairing page.
      const req = body(ex);
      const p = [...pairings.values()].find((s) => s.code === str(req["code"]));
      if (!p) return ex.json(404, { ok: false, error: "no such code" });
      p.state = req["approve"] === false ? "denied" : "approved";
      p.subUrl = str(req["subUrl"]);
      if (req["tokenLater"] === true) p.tokenLater = str(req["token"]);
      else p.token = str(req["token"]);
      ex.json(200, { ok: true });
    },
  },
  {
    method: "POST",
    path: "/lab/accounts",
    handler: (ex) => {
      // {token, account}: what "/account" answers for that token.
      const req = body(ex);
      const account = (req["account"] ?? {}) as Record<string, unknown>;
      accounts.set(str(req["token"]), { account, signedOut: false, rev: 1, reports: [] });
      ex.json(200, { ok: true });
    },
  },
  {
    method: "POST",
    path: "/lab/awg",
    handler: (ex) => {
      // {token, servers}: the games servers "/awg" hands out for the account's device key.
      const req = body(ex);
      const a = accounts.get(str(req["token"]));
      if (!a) return ex.json(404, { ok: false, error: "no such account" });
      const servers = Array.isArray(req["servers"]) ? (req["servers"] as Record<string, unknown>[]) : [];
      a.awg = { ...a.awg, servers };
      ex.json(200, { ok: true });
    },
  },
  { method: "POST", path: "/lab/reset", handler: (ex) => (reset(), ex.json(200, { ok: true })) },
  { method: "GET", path: "/lab/accounts/:token", handler: (ex, { token }) => ex.json(200, accounts.get(token!) ?? {}) },

  // The account API.
  { method: "GET", path: `${api}/account`, handler: withAccount((ex, a) => ex.json(200, { ok: true, ...a.account })) },
  {
    method: "POST",
    path: `${api}/device-name`,
    handler: withAccount((ex, a) => {
      a.account = { ...a.account, deviceName: str(body(ex)["name"]) };
      ex.json(200, { ok: true, deviceName: a.account["deviceName"] });
    }),
  },
  { method: "POST", path: `${api}/cabinet-link`, handler: withAccount(cabinetLink) },
  { method: "POST", path: `${api}/renew-link`, handler: withAccount(cabinetLink) },
  {
    method: "GET",
    path: `${api}/support`,
    handler: withAccount((ex, a) => ex.json(200, { ok: true, ticket: a.ticket ?? null })),
  },
  {
    method: "POST",
    path: `${api}/support`,
    handler: withAccount((ex, a) => {
      const ticket = a.ticket ?? { id: 1, status: "open", messages: [] };
      const at = new Date().toISOString();
      ticket.messages.push({ id: ticket.messages.length + 1, from: "user", text: str(body(ex)["text"]), at });
      a.ticket = ticket;
      ex.json(200, { ok: true, ticket });
    }),
  },
  {
    method: "POST",
    path: `${api}/report`,
    handler: withAccount((ex, a) => {
      a.reports.push(body(ex));
      ex.json(200, { ok: true, id: `R-${a.reports.length}` });
    }),
  },
  {
    method: "GET",
    path: `${api}/rev`,
    handler: (ex) => {
      const auth = str(ex.headers()["authorization"]).replace(/^Bearer /, "");
      const a = accounts.get(auth);
      if (!a) return ex.json(200, { rev: 0 });
      const link = str(a.account["subUrl"]);
      ex.json(200, { rev: a.rev, urgent: false, signedOut: a.signedOut, sub: { key: link ? subKey(link) : null } });
    },
  },
  { method: "GET", path: `${api}/awg`, handler: withGames(awgAnswer) },
  {
    method: "POST",
    path: `${api}/awg`,
    handler: withGames((ex, awg) => {
      const key = str(body(ex)["publicKey"]);
      if (Buffer.from(key, "base64").length !== 32) return ex.json(400, { ok: false, error: "bad_request" });
      awg.key = key;
      awgAnswer(ex, awg);
    }),
  },
  {
    method: "DELETE",
    path: `${api}/awg`,
    handler: withGames((ex, awg) => {
      const revoked = awg.key ? 1 : 0;
      delete awg.key;
      ex.json(200, { ok: true, revoked, applied: true });
    }),
  },
  {
    method: "POST",
    path: `${api}/logout`,
    handler: withAccount((ex, a) => {
      a.signedOut = true;
      ex.json(200, { ok: true });
    }),
  },
];

export const panelRoutes: Route[] = [
  {
    method: "POST",
    path: "/lab/subs",
    handler: (ex) => {
      // {path, body, headers}: what a GET of that path answers.
      const req = body(ex);
      subscriptions.set(str(req["path"]), { body: str(req["body"]), headers: (req["headers"] ?? {}) as Headers });
      ex.json(200, { ok: true });
    },
  },
  { method: "POST", path: "/lab/reset", handler: (ex) => (reset(), ex.json(200, { ok: true })) },
  {
    method: "GET",
    path: "/s/:id",
    handler: (ex) => {
      const s = subscriptions.get(ex.path);
      if (!s) return ex.json(404, { error: "no such subscription" });
      const payload = Buffer.from(s.body);
      ex.head(200, { "content-type": "application/json", "content-length": String(payload.length), ...s.headers });
      ex.end(payload);
    },
  },
];
