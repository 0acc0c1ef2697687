// The page's side of the command bridge: the desktop core's commands and events over one message channel.
//
// Messages are JSON texts. The page sends
//   {"kind":"call","id":N,"cmd":"ipc_call","args":{...}}   a command, answered once by its id
//   {"kind":"window","op":"minimize"|"close"|"drag"}       a window operation, not answered
// and the core answers with
//   {"kind":"reply","id":N,"ok":true,"value":...} or {"kind":"reply","id":N,"ok":false,"error":...}
//   {"kind":"event","event":"svc-event"|"svc-conn"|"app-nav"|"app-cmd-error","payload":...}
// In WebView2 the page posts through window.chrome.webview and hears its "message" event; in the Chromium form it
// posts through the binding __kveloPost and the core delivers by calling __kveloReceive. Both carry the same texts.
import { IpcError, toIpcError } from "./ipc-error";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface ErrorInfo {
  code: string;
  message: string;
  title?: string;
  action?: string;
}

export interface Hello {
  service?: string;
  os?: string;
  proto?: number;
  device?: string;
}

export interface ConnState {
  connected: boolean;
  hello?: Hello;
  mismatch?: boolean;
}

export interface BootInfo {
  version: string;
  platform: string;
  conn: ConnState;
  route?: string;
  cmdError?: ErrorInfo;
  supportHandle?: string;
  tray?: boolean;
  proxyAuto?: boolean;
  minimize?: boolean;
  xdgAutostart?: boolean;
  userUnits?: boolean;
}

export interface ProgramEntry {
  name: string;
  app?: boolean;
  game?: boolean;
  title?: string;
  path?: string;
  [key: string]: unknown;
}

export interface SvcEventPayload {
  event: string;
  data: unknown;
}

export type WindowOp = "minimize" | "close" | "drag";

type Incoming =
  | { kind: "reply"; id: number; ok: boolean; value?: unknown; error?: unknown }
  | { kind: "event"; event: string; payload: unknown };

declare global {
  interface Window {
    chrome?: {
      webview?: {
        postMessage(message: unknown): void;
        addEventListener(type: "message", fn: (e: { data: unknown }) => void): void;
      };
    };
    __kveloPost?: (message: string) => void;
    __kveloReceive?: (message: unknown) => void;
  }
}

// The channel to the core: send a text, hear parsed messages.
export interface Channel {
  send(text: string): void;
  onMessage(fn: (message: unknown) => void): void;
}

export function detectChannel(w: Window = window): Channel | null {
  const webview = w.chrome?.webview;
  if (webview) {
    return {
      send: (text) => webview.postMessage(text),
      onMessage: (fn) => webview.addEventListener("message", (e) => fn(e.data)),
    };
  }
  if (typeof w.__kveloPost === "function") {
    const post = w.__kveloPost;
    return {
      send: (text) => post(text),
      onMessage: (fn) => {
        w.__kveloReceive = fn;
      },
    };
  }
  return null;
}

const noShell = "нет связи с программой";

// Commands and events over a channel. A missing channel fails every command with the shell's error text.
export class Bridge {
  private nextId = 1;
  private readonly pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(private readonly channel: Channel | null) {
    channel?.onMessage((raw) => this.receive(raw));
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    if (!this.channel) return Promise.reject(noShell);
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.channel!.send(JSON.stringify({ kind: "call", id, cmd, args }));
      } catch (e) {
        this.pending.delete(id);
        reject(e instanceof Error ? e.message : String(e));
      }
    });
  }

  window(op: WindowOp): void {
    try {
      this.channel?.send(JSON.stringify({ kind: "window", op }));
    } catch {
      // A window operation that cannot be sent has nothing to undo.
    }
  }

  // The shell's listen: asynchronous, like a registration with the host.
  listen(event: string, fn: (payload: unknown) => void): Promise<() => void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const own = set;
    const entry = (payload: unknown) => fn(payload);
    own.add(entry);
    return Promise.resolve(() => own.delete(entry));
  }

  receive(raw: unknown): void {
    let message: Incoming;
    try {
      message = (typeof raw === "string" ? JSON.parse(raw) : raw) as Incoming;
    } catch {
      return;
    }
    if (!message || typeof message !== "object") return;
    if (message.kind === "reply") {
      const slot = this.pending.get(message.id);
      if (!slot) return;
      this.pending.delete(message.id);
      if (message.ok) slot.resolve(message.value ?? null);
      else slot.reject(message.error);
    } else if (message.kind === "event") {
      for (const fn of [...(this.listeners.get(message.event) ?? [])]) fn(message.payload);
    }
  }
}

// Listens to a shell event with a synchronous stop: a stop before the listen completed removes the listener as soon
// as it does.
export function listenShell(bridge: Bridge, event: string, fn: (payload: unknown) => void): () => void {
  let stopped = false;
  let unlisten: (() => void) | null = null;
  void bridge.listen(event, fn).then((u) => {
    if (stopped) u();
    else unlisten = u;
  });
  return () => {
    stopped = true;
    unlisten?.();
    unlisten = null;
  };
}

export interface ShellTransport {
  call(method: string, params?: unknown): Promise<unknown>;
  onEvent(fn: (p: SvcEventPayload) => void): () => void;
  onConn(fn: (c: ConnState) => void): () => void;
  onNav(fn: (route: string) => void): () => void;
  onCmdError(fn: (e: ErrorInfo) => void): () => void;
  boot(): Promise<BootInfo>;
  conn(): Promise<ConnState>;
  hints(): Record<string, unknown>;
  openLink(kind: string): Promise<void>;
  openLoginLink(): Promise<void>;
  telegramInstalled(): Promise<boolean>;
  openSystem(kind: string): Promise<"ok" | "near" | "no">;
  addTile(): Promise<"added" | "already" | "declined" | "manual" | "no">;
  openRenew(): Promise<void>;
  openCabinet(open: "renew" | "email" | "support"): Promise<void>;
  logError(text: string): Promise<void>;
  pickExe(): Promise<string | null>;
  listPrograms(): Promise<ProgramEntry[]>;
  programIcons(names: string[]): Promise<Record<string, string>>;
  saveReport(text: string, fileName: string): Promise<unknown>;
  shareReport(text: string, fileName: string): Promise<unknown>;
  runDoctorAdmin(action: string): Promise<unknown>;
  minimize(): void;
  close(): void;
  startDrag(): void;
  quit(): void;
}

export function shellTransport(bridge: Bridge): ShellTransport {
  const converted = async <T>(p: Promise<unknown>): Promise<T> => {
    try {
      return (await p) as T;
    } catch (e) {
      throw toIpcError(e);
    }
  };
  return {
    call: (method, params) => converted(bridge.invoke("ipc_call", { method, params: params ?? null })),
    onEvent: (fn) => listenShell(bridge, "svc-event", (p) => fn(p as SvcEventPayload)),
    onConn: (fn) => listenShell(bridge, "svc-conn", (p) => fn(p as ConnState)),
    onNav: (fn) => listenShell(bridge, "app-nav", (p) => fn(String(p))),
    onCmdError: (fn) => listenShell(bridge, "app-cmd-error", (p) => fn(p as ErrorInfo)),
    boot: () => bridge.invoke("app_boot") as Promise<BootInfo>,
    conn: () => bridge.invoke("svc_conn") as Promise<ConnState>,
    hints: () => ({}),
    openLink: async (kind) => {
      await bridge.invoke("open_link", { kind });
    },
    openLoginLink: () => converted(bridge.invoke("open_login_link")),
    telegramInstalled: () =>
      bridge.invoke("telegram_installed").then(
        (v) => v !== false,
        () => true,
      ),
    openSystem: (kind) =>
      bridge.invoke("open_system_screen", { kind }).then(
        (v) => (v === "ok" || v === "near" ? v : "no"),
        () => "no" as const,
      ),
    addTile: () =>
      bridge.invoke("add_tile").then(
        (v) => (v === "added" || v === "already" || v === "declined" || v === "manual" ? v : "no"),
        () => "no" as const,
      ),
    openRenew: () => converted(bridge.invoke("open_renew")),
    openCabinet: (open) => converted(bridge.invoke("open_cabinet", { open })),
    logError: async (text) => {
      await bridge.invoke("window_log", { text });
    },
    pickExe: async () => {
      const v = await bridge.invoke("pick_exe");
      return typeof v === "string" && v !== "" ? v : null;
    },
    listPrograms: () => converted(bridge.invoke("list_programs")),
    programIcons: (names) => bridge.invoke("program_icons", { names }) as Promise<Record<string, string>>,
    saveReport: (text, fileName) => bridge.invoke("save_report", { text, fileName }),
    shareReport: (text, fileName) => bridge.invoke("share_report", { text, fileName }),
    runDoctorAdmin: (action) => converted(bridge.invoke("run_doctor_admin", { action })),
    minimize: () => bridge.window("minimize"),
    close: () => bridge.window("close"),
    startDrag: () => bridge.window("drag"),
    quit: () => {
      void bridge.invoke("app_quit").catch(() => undefined);
    },
  };
}

let transport: ShellTransport | null = null;
let started: Promise<ShellTransport> | null = null;
const handlers = new Map<string, ((data: unknown) => void)[]>();

export function getTransport(): ShellTransport {
  transport ??= shellTransport(new Bridge(detectChannel()));
  return transport;
}

// For tests: a transport over a given bridge, with the fan-out and the start forgotten.
export function setTransportForTest(t: ShellTransport | null): void {
  transport = t;
  started = null;
  handlers.clear();
}

function fanOut(p: SvcEventPayload): void {
  for (const fn of [...(handlers.get(p.event) ?? [])]) {
    try {
      fn(p.data);
    } catch (e) {
      console.error("событие", p.event, e);
    }
  }
}

export function startTransport(): Promise<ShellTransport> {
  started ??= Promise.resolve().then(() => {
    const t = getTransport();
    t.onEvent(fanOut);
    return t;
  });
  return started;
}

export function onSvcEvent(name: string, fn: (data: unknown) => void): () => void {
  const list = handlers.get(name) ?? [];
  list.push(fn);
  handlers.set(name, list);
  return () => {
    const now = handlers.get(name);
    if (!now) return;
    const at = now.indexOf(fn);
    if (at >= 0) now.splice(at, 1);
  };
}

export function svcCall<T = unknown>(method: string, params?: unknown): Promise<T> {
  return getTransport().call(method, params) as Promise<T>;
}

export { IpcError };
