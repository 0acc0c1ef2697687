// Serves the built page to a Playwright page as the desktop program's Chromium form does: packed files on the
// program's own origin under its content-security policy, and messages through a binding.
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import type { Page } from "playwright-core";
import type { ScriptedCore } from "./core";

export const origin = "http://orvanta.localhost";
const ipcOrigin = "http://ipc.localhost";

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};

export function policy(styleNonce: string): string {
  return (
    "default-src 'self'; script-src 'self'; " +
    `style-src 'self' 'unsafe-inline' 'nonce-${styleNonce}'; img-src 'self' data:; font-src 'self'; ` +
    `connect-src ipc: ${ipcOrigin}`
  );
}

export async function servePage(page: Page, dist: string, core: ScriptedCore): Promise<void> {
  const nonce = "c3R5bGUtbm9uY2U";
  await page.route(`${origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    const path = url.pathname === "/" ? "/index.html" : url.pathname;
    const file = normalize(join(dist, path));
    if (!file.startsWith(normalize(dist))) return route.fulfill({ status: 404 });
    let body: Buffer;
    try {
      body = await readFile(file);
    } catch {
      return route.fulfill({ status: 404 });
    }
    const headers: Record<string, string> = { "content-type": types[extname(file)] ?? "application/octet-stream" };
    if (path === "/index.html") {
      body = Buffer.from(body.toString("utf8").replaceAll("__STYLE_NONCE__", nonce));
      headers["content-security-policy"] = policy(nonce);
    }
    return route.fulfill({ status: 200, headers, body });
  });
  // Anything else the page asks for never leaves the browser.
  await page.route(/^(?!http:\/\/orvanta\.localhost\/)/, (route) => route.abort());
  await page.exposeBinding("__kveloPost", (_source, text: string) => {
    core.receive(text);
  });
  core.attach((message) => {
    void page.evaluate((m) => window.__kveloReceive?.(m), message as never).catch(() => undefined);
  });
}

declare global {
  interface Window {
    __kveloReceive?: (message: unknown) => void;
  }
}
