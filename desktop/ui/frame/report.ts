// The interface's own failures: described, masked, kept in a ring and written to the desktop program's log.
import { getTransport } from "./transport";

export interface RecentError {
  at: number;
  text: string;
}

const ringSize = 30;
const maxText = 8000;
const ring: RecentError[] = [];

// Long runs holding both digits and Latin letters are keys or tokens: only their first 4 characters are kept.
export function maskSecrets(text: string): string {
  return text.replace(/[^\s"'(),;]{32,}/gu, (run) =>
    /[0-9]/.test(run) && /[A-Za-z]/.test(run) ? Array.from(run).slice(0, 4).join("") + "…" : run,
  );
}

export function describeError(error: unknown, extra?: string): string {
  let text: string;
  if (error instanceof Error) {
    text = `${error.name}: ${error.message}`;
    if (error.stack) {
      const lines = error.stack.split("\n").slice(1, 9);
      if (lines.length) text += "\n" + lines.join("\n");
    }
  } else if (typeof error === "string") {
    text = error;
  } else {
    try {
      text = JSON.stringify(error) ?? String(error);
    } catch {
      text = String(error);
    }
  }
  if (extra) text += "\n" + extra.trim().split("\n").slice(0, 10).join("\n");
  return text;
}

export function reportError(where: string, error: unknown, extra?: string): string {
  const text = `${where}: ${Array.from(maskSecrets(describeError(error, extra)))
    .slice(0, maxText)
    .join("")}`;
  ring.push({ at: Math.floor(Date.now() / 1000), text });
  while (ring.length > ringSize) ring.shift();
  console.error(text);
  try {
    void getTransport()
      .logError(text)
      .catch(() => undefined);
  } catch {
    // The log is a courtesy; its failure never raises a second error.
  }
  return text;
}

export function recentErrors(): RecentError[] {
  return ring.map((e) => ({ ...e }));
}

let installed = false;

export function installErrorHandlers(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("error", (e) => reportError("ошибка", e.error ?? e.message));
  window.addEventListener("unhandledrejection", (e) => reportError("промис", e.reason));
}
