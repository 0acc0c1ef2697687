// The user's own proxy as typed: reading a pasted proxy line, and the config that the form's fields make.
import { ProxyWord } from "../frame/names";

export type ProxyType = typeof ProxyWord.socks5 | typeof ProxyWord.http;
export type ProxyRoutes = typeof ProxyWord.none | typeof ProxyWord.server;

export interface ProxyDraft {
  type: ProxyType;
  host: string;
  port: string;
  user: string;
  password: string;
  routes: ProxyRoutes;
  routesProfileId: string;
}

export interface ProxyConfig {
  type: ProxyType;
  host: string;
  port: number;
  user?: string;
  password?: string;
  routes: ProxyRoutes;
  routesProfileId?: string;
}

export interface ProxyInfo {
  configured: boolean;
  type?: string;
  host?: string;
  port?: number;
  user?: string;
  hasPassword?: boolean;
  routes?: string;
  routesProfileId?: string;
  routeChoices?: string[];
}

export interface ParsedLine {
  host: string;
  port?: string;
  user?: string;
  password?: string;
  type?: ProxyType;
}

export type LineResult = null | { refused: string; host: string } | { line: ParsedLine };

const schemes: Record<string, ProxyType | { refused: string }> = {
  socks5: ProxyWord.socks5,
  socks5h: ProxyWord.socks5,
  socks: ProxyWord.socks5,
  http: ProxyWord.http,
  https: { refused: "HTTPS-прокси не подходит: нужен SOCKS5 или HTTP-прокси." },
  socks4: { refused: "SOCKS4 не подходит: нужен SOCKS5 или HTTP-прокси." },
  socks4a: { refused: "SOCKS4 не подходит: нужен SOCKS5 или HTTP-прокси." },
};
const otherScheme = "Это не строка SOCKS5 или HTTP-прокси.";

const schemeAtStart = /^([a-z][a-z0-9+.-]*):\/\//i;
const portText = /^\d{1,5}$/;
const hostName = /^[a-z0-9._-]+$/i;
const bracketed = /^(\[[^\]]*\])(?::(\d{1,5}))?$/;
const bracketedWithPort = /^\[[^\]]*\]:\d{1,5}$/;
const plainWithPort = /^([^:]*):(\d{1,5})$/;

export function startsWithScheme(text: string): boolean {
  return schemeAtStart.test(text.trim());
}

function decoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function looksLikeHostName(text: string): boolean {
  return hostName.test(text) && (text.includes(".") || text.toLowerCase().includes("localhost"));
}

function splitHostPort(text: string): { host: string; port?: string } {
  const b = bracketed.exec(text);
  if (b) return b[2] === undefined ? { host: b[1]! } : { host: b[1]!, port: b[2] };
  const p = plainWithPort.exec(text);
  if (p) return { host: p[1]!, port: p[2] };
  return { host: text };
}

function withCredentials(rest: string, type: ProxyType | undefined): ParsedLine {
  const at = rest.lastIndexOf("@");
  const line: ParsedLine = { host: "" };
  if (at >= 0) {
    const credentials = rest.slice(0, at);
    const colon = credentials.indexOf(":");
    line.user = decoded(colon >= 0 ? credentials.slice(0, colon) : credentials);
    if (colon >= 0) line.password = decoded(credentials.slice(colon + 1));
  }
  const address = (at >= 0 ? rest.slice(at + 1) : rest).split(/[/?#]/, 1)[0]!;
  Object.assign(line, splitHostPort(address));
  if (type) line.type = type;
  return line;
}

function fromParts(text: string): ParsedLine | null {
  const parts = text.split(":");
  const [first = "", second = "", third = "", fourth = ""] = parts;
  if (parts.length === 2 && portText.test(second)) return { host: first, port: second };
  const hostFirst = { host: first, port: second, user: third, password: parts.slice(3).join(":") };
  if (parts.length >= 4 && portText.test(second) && looksLikeHostName(first)) return hostFirst;
  if (parts.length === 4 && portText.test(fourth) && looksLikeHostName(third))
    return { host: third, port: fourth, user: first, password: second };
  if (parts.length >= 4 && portText.test(second)) return hostFirst;
  if (bracketedWithPort.test(text)) return splitHostPort(text);
  return null;
}

function readsHostFirst(text: string): boolean {
  const [first = "", second = "", ...more] = text.split(":");
  return more.length >= 2 && portText.test(second) && looksLikeHostName(first);
}

// What follows the last "@" is an address with a port, as login:password@address:port ends.
function endsWithAddress(text: string): boolean {
  const { host, port } = splitHostPort(text.slice(text.lastIndexOf("@") + 1).split(/[/?#]/, 1)[0]!);
  return port !== undefined && (looksLikeHostName(host) || host.startsWith("["));
}

// None for text that is not a proxy line, a refusal for a scheme we cannot use, else the parts the line gives.
export function parseProxyLine(text: string): LineResult {
  let rest = text.trim();
  if (!rest) return null;
  let type: ProxyType | undefined;
  const scheme = schemeAtStart.exec(rest);
  if (scheme) {
    const meaning = schemes[scheme[1]!.toLowerCase()] ?? { refused: otherScheme };
    if (typeof meaning === "object") return { refused: meaning.refused, host: text };
    type = meaning;
    rest = rest.slice(scheme[0].length);
  }
  if (type) return { line: withCredentials(rest, type) };
  if (rest.includes("@")) {
    // A password may hold "@", and ":" and digits after it: a line that reads whole as address:port:login:password
    // (1.2.3.4:1080:user:P@ss:123) is one, not an address "ss" with port 123. Where an address and its port follow
    // the "@" (ivan.petrov:2024:Secret@5.6.7.8:3128) the line is login:password@address:port.
    const whole = fromParts(rest);
    if (whole?.user !== undefined && readsHostFirst(rest) && !endsWithAddress(rest)) return { line: whole };
    // host:port:user:p@ss is no address "ss" without a port either.
    const credentials = withCredentials(rest, undefined);
    const parts = credentials.port === undefined ? fromParts(rest) : null;
    return { line: parts?.user !== undefined ? parts : credentials };
  }
  const line = fromParts(rest);
  return line ? { line } : null;
}

export function hostError(host: string): string | null {
  const r = parseProxyLine(host);
  return r && "refused" in r ? r.refused : null;
}

// The fields a pasted text sets: a line fills what it gives, anything else is the address as typed.
export function applyPastedLine(draft: ProxyDraft, text: string): Partial<ProxyDraft> {
  const r = parseProxyLine(text);
  if (!r || "refused" in r) return { host: text };
  const { line } = r;
  const edit: Partial<ProxyDraft> = { host: line.host };
  if (line.port !== undefined) edit.port = line.port;
  if (line.user !== undefined) edit.user = line.user;
  if (line.password !== undefined) edit.password = line.password;
  if (line.type && line.type !== draft.type) edit.type = line.type;
  return edit;
}

export function buildProxyConfig(draft: ProxyDraft): ProxyConfig {
  const r = parseProxyLine(draft.host);
  const line = r && "line" in r ? r.line : null;
  const portField = (line?.port ?? draft.port).trim();
  const port = /^\d+$/.test(portField) ? Number(portField) : 0;
  const user = (line?.user ?? draft.user).trim();
  const password = line?.password ?? draft.password;
  const config: ProxyConfig = {
    type: line?.type ?? draft.type,
    host: (line?.host ?? draft.host).trim(),
    port,
    routes: draft.routes,
  };
  if (user) config.user = user;
  if (password) config.password = password;
  if (draft.routes === ProxyWord.server) config.routesProfileId = draft.routesProfileId;
  return config;
}

export function hostKey(host: string | undefined): string {
  return (host ?? "").trim().toLowerCase().replace(/\.$/, "");
}

// The same proxy and user as stored: an empty password then keeps the stored one, as the service does too.
export function keepsStoredPassword(draft: ProxyDraft, info: ProxyInfo | null): boolean {
  if (!info?.configured || !info.hasPassword) return false;
  const c = buildProxyConfig(draft);
  return (
    c.user !== undefined &&
    c.type === info.type &&
    hostKey(c.host) === hostKey(info.host) &&
    c.port === info.port &&
    c.user === (info.user ?? "")
  );
}

export function isLocalProxy(draft: ProxyDraft): boolean {
  const host = hostKey(buildProxyConfig(draft).host);
  return host === "localhost" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

export function draftFromInfo(info: ProxyInfo | null): ProxyDraft {
  const choices = Array.isArray(info?.routeChoices) ? info.routeChoices : [];
  const stored = typeof info?.routesProfileId === "string" ? info.routesProfileId : "";
  return {
    type: info?.type === ProxyWord.http ? ProxyWord.http : ProxyWord.socks5,
    host: typeof info?.host === "string" ? info.host : "",
    port: typeof info?.port === "number" && info.port > 0 ? String(info.port) : "",
    user: typeof info?.user === "string" ? info.user : "",
    password: "",
    routes: info?.routes === ProxyWord.server ? ProxyWord.server : ProxyWord.none,
    routesProfileId: choices.includes(stored) ? stored : "",
  };
}

// Ready to test: an address, a port, and no refused scheme.
export function isTestable(draft: ProxyDraft): boolean {
  const c = buildProxyConfig(draft);
  return c.host !== "" && (c.port > 0 || draft.port.trim() !== "") && hostError(draft.host) === null;
}
