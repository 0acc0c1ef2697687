// A scripted stand-in for the desktop core and the service behind it, answering the page's commands.
//
// It speaks the page's message texts (see desktop/ui/frame/transport.ts), keeps a log of every call, and answers
// ipc_call methods from a script of records or functions. Tests change the script and push events while the page runs.
// Every answer and event is checked against the service's own records; what it could never send is kept in `faults`.

import { answerFaults, eventFaults } from "../../desktop/ui/test/wire";

export interface ErrorInfo {
  code: string;
  message: string;
  title?: string;
  action?: string;
}

export interface ConnState {
  connected: boolean;
  hello?: { service: string; os: string; proto: number; device?: string };
  mismatch?: boolean;
}

// An answer: a record, an error, or silence (the call never resolves, as a hung service).
export type Answer = { value: unknown } | { error: unknown } | { hang: true } | { later: Promise<Answer> };
export type MethodScript = unknown | ((params: unknown, core: ScriptedCore) => Answer);

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  method?: string;
  params?: unknown;
}

export function status(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    state: "disconnected",
    mode: "tunnel",
    killSwitch: { enabled: false, active: false },
    loggedIn: true,
    rxBytes: 0,
    txBytes: 0,
    ...over,
  };
}

export const hello = { service: "0.4.8", os: "windows", proto: 3, device: "DESKTOP-LAB" };

export function errorOf(code: string, message: string): Answer {
  return { error: { code, message } };
}

export class ScriptedCore {
  conn: ConnState = { connected: true, hello };
  // The lab's product, as the desktop program built with it hands it over.
  boot: Record<string, unknown> = { version: "0.4.8", platform: "windows", supportHandle: "@orvanta_lab_support" };
  methods = new Map<string, MethodScript>();
  commands = new Map<string, (args: Record<string, unknown>) => Answer>();
  readonly calls: Call[] = [];
  readonly windowOps: string[] = [];
  // Answers and events that the service could never send, one line each.
  readonly faults: string[] = [];
  private deliver: (message: unknown) => void = () => undefined;

  constructor() {
    this.methods.set("status", status());
    this.methods.set("settings.get", { lastProfileId: "nl-1", killSwitch: false });
    this.methods.set("profiles", { profiles: [] });
    // A signed-in account as the service gives it while the backend answers.
    this.methods.set("account", {
      available: true,
      daysLeft: 24,
      devicesUsed: 2,
      devicesLimit: 5,
      devicesKnown: true,
      active: true,
    });
    this.commands.set("app_boot", () => ({ value: { ...this.boot, conn: this.conn } }));
    this.commands.set("svc_conn", () => ({ value: this.conn }));
    this.commands.set("open_link", (a) =>
      ["site", "bot", "support", "android", "portal"].includes(String(a.kind))
        ? { value: null }
        : { error: "Неизвестная ссылка" },
    );
    this.commands.set("open_renew", () => ({ value: null }));
    this.commands.set("open_cabinet", (a) =>
      ["renew", "email", "support"].includes(String(a.open))
        ? { value: null }
        : errorOf("bad_params", "Неизвестный экран кабинета: нужен «renew», «email» или «support»."),
    );
    this.commands.set("window_log", () => ({ value: null }));
    this.commands.set("app_quit", () => ({ value: null }));
  }

  // Where replies and events go: set by the page's host (a browser binding, a test).
  attach(deliver: (message: unknown) => void): void {
    this.deliver = deliver;
  }

  setStatus(over: Record<string, unknown>): void {
    this.methods.set("status", status(over));
  }

  receive(text: string): void {
    let message: { kind?: string; id?: number; cmd?: string; args?: Record<string, unknown>; op?: string };
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message.kind === "window") {
      this.windowOps.push(String(message.op));
      return;
    }
    if (message.kind !== "call" || typeof message.id !== "number" || typeof message.cmd !== "string") return;
    const args = message.args ?? {};
    const call: Call = { cmd: message.cmd, args };
    if (message.cmd === "ipc_call") {
      call.method = String(args.method);
      call.params = args.params;
    }
    this.calls.push(call);
    this.reply(message.id, this.answer(call), call.method);
  }

  // A later answer is delivered when it settles, as a method that waits for its result.
  private reply(id: number | undefined, answer: Answer, method?: string): void {
    if ("hang" in answer) return;
    if ("later" in answer) {
      void answer.later.then((a) => this.reply(id, a, method));
      return;
    }
    if (method !== undefined && "value" in answer) this.faults.push(...answerFaults(method, answer.value));
    const reply =
      "error" in answer
        ? { kind: "reply", id, ok: false, error: answer.error }
        : { kind: "reply", id, ok: true, value: answer.value };
    this.deliver(reply);
  }

  private answer(call: Call): Answer {
    if (call.cmd === "ipc_call") {
      if (typeof call.args.method !== "string")
        return { error: { code: "bad_params", message: "Неизвестная команда" } };
      if (!this.conn.connected) return errorOf("svc_unavailable", "Служба Orvanta VPN не отвечает");
      const script = this.methods.get(call.args.method);
      if (script === undefined) return errorOf("bad_params", "Неизвестная команда");
      if (typeof script === "function") return (script as (p: unknown, c: ScriptedCore) => Answer)(call.params, this);
      return { value: structuredClone(script) };
    }
    const command = this.commands.get(call.cmd);
    if (!command) return { error: `unknown command ${call.cmd}` };
    return command(call.args);
  }

  event(event: string, payload: unknown): void {
    this.deliver({ kind: "event", event, payload });
  }

  svcEvent(event: string, data: unknown): void {
    this.faults.push(...eventFaults(event, data));
    this.event("svc-event", { event, data });
  }

  setConn(conn: ConnState): void {
    this.conn = conn;
    this.event("svc-conn", conn);
  }

  methodCalls(method: string): Call[] {
    return this.calls.filter((c) => c.method === method);
  }
}
