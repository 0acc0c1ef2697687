// The support chat's state: the account's one ticket, messages on their way, and the composer's draft.
import { appStore, isBusyState } from "../frame/app-state";
import { singleFlight } from "../frame/flight";
import { isWindowHidden, onHiddenChange } from "../frame/idle";
import { toIpcError, type IpcError } from "../frame/ipc-error";
import { ErrCode, Method } from "../frame/names";
import { createStore } from "../frame/store";
import { svcCall } from "../frame/transport";

export interface SupportMessage {
  id: number | string;
  from: string;
  text: string;
  at: number;
}

export interface SupportTicket {
  id?: unknown;
  status?: unknown;
  messages: SupportMessage[];
}

export interface SupportState {
  ticket: SupportTicket | null;
  loaded: boolean;
  error?: string;
  unavailable: boolean;
  blocked: boolean;
  pending: SupportMessage[];
  draft: string;
  sendError?: string;
}

export const maxMessage = 2000;
export const counterFrom = 1800;
export const pollMs = 10_000;

function initial(): SupportState {
  return { ticket: null, loaded: false, unavailable: false, blocked: false, pending: [], draft: "" };
}

export const supportStore = createStore<SupportState>(initial());

// No conversation survives a sign-out into another account.
let seenEpoch = appStore.get().accountEpoch;
appStore.subscribe(() => {
  const epoch = appStore.get().accountEpoch;
  if (epoch === seenEpoch) return;
  seenEpoch = epoch;
  supportStore.set(initial());
});

// A ticket as the service sends it; odd members are dropped rather than shown.
function ticketOf(v: unknown): SupportTicket | null {
  if (typeof v !== "object" || v === null) return null;
  const t = v as Record<string, unknown>;
  const list = Array.isArray(t.messages) ? t.messages : [];
  const messages = list.flatMap((m): SupportMessage[] => {
    if (typeof m !== "object" || m === null) return [];
    const r = m as Record<string, unknown>;
    if (typeof r.text !== "string") return [];
    const id = typeof r.id === "number" || typeof r.id === "string" ? r.id : r.text;
    return [{ id, from: typeof r.from === "string" ? r.from : "", text: r.text, at: Number(r.at) || 0 }];
  });
  return { id: t.id, status: t.status, messages };
}

// The chat cannot be used without a new sign-in, or the service does not know it.
export function isUnavailable(e: IpcError): boolean {
  return e.code === "no_token" || (e.code === "bad_params" && e.message.toLowerCase().includes("неизвестн"));
}

let mounted = 0;

let reloadWanted = false;

// Reads and sends are not ordered by the service: a read issued before a sent message was stored may answer after the
// send's newer ticket. Each read notes how many tickets sends had stored when it was issued and is dropped when a send
// stored one since; a check after a send asks with a read issued after it.
let readsIssued = 0;
let storedBySends = 0;

// An answer for an account that signed out meanwhile is dropped; an open screen then asks again for the new one.
export function loadTicket(): Promise<void | undefined> {
  return singleFlight("support.get", readTicket).then(() => {
    if (!reloadWanted) return;
    reloadWanted = false;
    if (mounted > 0) return loadTicket();
  });
}

async function readTicket(): Promise<void> {
  const epoch = appStore.get().accountEpoch;
  readsIssued += 1;
  const sends = storedBySends;
  let answer: unknown;
  try {
    answer = await svcCall(Method.supportGet, null);
  } catch (thrown) {
    if (appStore.get().accountEpoch !== epoch) return reloadIfShown();
    const e = toIpcError(thrown);
    if (e.code === ErrCode.svcUnavailable && supportStore.get().loaded) return;
    supportStore.set({
      loaded: true,
      error: e.message,
      unavailable: isUnavailable(e),
      blocked: e.code === "blocked",
    });
    return;
  }
  if (appStore.get().accountEpoch !== epoch) return reloadIfShown();
  if (storedBySends !== sends) return;
  const ticket = ticketOf((answer as { ticket?: unknown } | null)?.ticket);
  supportStore.set({ ticket, loaded: true, error: undefined, unavailable: false, blocked: false });
}

// The ticket as a read issued from now on gives it: a read already on its way may predate what was just sent.
async function loadTicketAfter(): Promise<void> {
  const before = readsIssued;
  await loadTicket();
  if (readsIssued > before) return;
  await loadTicket();
}

function reloadIfShown(): void {
  reloadWanted = true;
}

let interval: ReturnType<typeof setInterval> | null = null;
let unhide: (() => void) | null = null;

function tick(): void {
  if (!isBusyState(appStore.get().status)) void loadTicket();
}

function startInterval(): void {
  if (interval === null) interval = setInterval(tick, pollMs);
}

function stopInterval(): void {
  if (interval !== null) clearInterval(interval);
  interval = null;
}

export function startSupportPolling(): () => void {
  mounted += 1;
  if (mounted === 1) {
    unhide = onHiddenChange((hidden) => {
      if (hidden) return stopInterval();
      void loadTicket();
      startInterval();
    });
  }
  void loadTicket();
  if (!isWindowHidden()) startInterval();
  return () => {
    mounted -= 1;
    if (mounted > 0) return;
    stopInterval();
    unhide?.();
    unhide = null;
  };
}

export function setDraft(text: string): void {
  supportStore.set({ draft: text.slice(0, maxMessage), sendError: undefined });
}

const uncertain: ReadonlySet<string> = new Set([ErrCode.timeout, ErrCode.panelUnavailable, ErrCode.svcUnavailable]);
let lastPendingId = 0;

// A message that may have arrived although the answer did not: it is in the reloaded ticket as a new one of ours.
async function arrived(text: string, known: ReadonlySet<SupportMessage["id"]>, epoch: number): Promise<boolean | null> {
  await loadTicketAfter();
  if (appStore.get().accountEpoch !== epoch) return null;
  const messages = supportStore.get().ticket?.messages ?? [];
  return messages.some((m) => m.from !== "support" && !known.has(m.id) && m.text.trim() === text);
}

export function sendSupportMessage(given?: string): Promise<void | undefined> {
  return singleFlight("support.send", async () => {
    const s = supportStore.get();
    const text = (given ?? s.draft).trim();
    if (text === "") return;
    if (text.length > maxMessage) {
      supportStore.set({ sendError: `Слишком длинно: не больше ${maxMessage} символов` });
      return;
    }
    const epoch = appStore.get().accountEpoch;
    const known = new Set((s.ticket?.messages ?? []).map((m) => m.id));
    lastPendingId -= 1;
    const mine: SupportMessage = { id: lastPendingId, from: "user", text, at: Math.floor(Date.now() / 1000) };
    supportStore.set({ pending: [...s.pending, mine], draft: "", sendError: undefined });
    const unpend = () => supportStore.set((c) => ({ pending: c.pending.filter((m) => m !== mine) }));

    let answer: unknown;
    try {
      answer = await svcCall(Method.supportSend, { text });
    } catch (thrown) {
      if (appStore.get().accountEpoch !== epoch) return;
      const e = toIpcError(thrown);
      const unsure = uncertain.has(e.code);
      if (unsure) {
        const found = await arrived(text, known, epoch);
        if (found === null) return;
        if (found) return unpend();
      }
      unpend();
      const now = supportStore.get();
      supportStore.set({
        draft: now.draft === "" ? text : now.draft,
        sendError: unsure
          ? `${e.message} Сообщение могло не\u00a0дойти\u00a0— проверьте переписку, прежде чем отправлять снова.`
          : e.message,
        unavailable: now.unavailable || isUnavailable(e),
        blocked: now.blocked || e.code === "blocked",
      });
      return;
    }
    if (appStore.get().accountEpoch !== epoch) return;
    unpend();
    const ticket = ticketOf((answer as { ticket?: unknown } | null)?.ticket);
    if (ticket) {
      storedBySends += 1;
      supportStore.set({ ticket, loaded: true, error: undefined });
    } else await loadTicketAfter();
  });
}

// For tests: a fresh store and no polling.
export function resetSupportForTest(): void {
  stopInterval();
  unhide?.();
  unhide = null;
  mounted = 0;
  reloadWanted = false;
  readsIssued = 0;
  storedBySends = 0;
  supportStore.set(initial());
}
