import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, initialAppState } from "../frame/app-state";
import { IpcError } from "../frame/ipc-error";
import { setTransportForTest, type ShellTransport } from "../frame/transport";
import { feedItems } from "./screen";
import {
  loadTicket,
  resetSupportForTest,
  sendSupportMessage,
  setDraft,
  startSupportPolling,
  supportStore,
  type SupportMessage,
} from "./store";

interface Pending {
  method: string;
  params: unknown;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}
let pending: Pending[];

function next(method: string): Pending {
  const p = pending.find((x) => x.method === method);
  expect(p, method).toBeDefined();
  pending = pending.filter((x) => x !== p);
  return p!;
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const msg = (id: number, from: string, text: string, at = 1_700_000_000): SupportMessage => ({ id, from, text, at });
const ticket = (...messages: SupportMessage[]) => ({ ticket: { id: 1, status: "open", messages } });

beforeEach(() => {
  vi.useFakeTimers();
  pending = [];
  resetSupportForTest();
  appStore.set({ ...initialAppState(), status: { state: "connected", loggedIn: true } });
  setTransportForTest({
    call: (method: string, params: unknown) =>
      new Promise((resolve, reject) => pending.push({ method, params, resolve, reject })),
  } as unknown as ShellTransport);
});
afterEach(() => {
  resetSupportForTest();
  setTransportForTest(null);
  vi.useRealTimers();
});

describe("sending", () => {
  it("sends nothing for blanks and keeps the draft as typed", async () => {
    setDraft("   ");
    await sendSupportMessage();
    expect(pending).toEqual([]);
    expect(supportStore.get().draft).toBe("   ");
  });

  it("shows the message at once, and takes the service's ticket when it arrives", async () => {
    setDraft("  не работает  ");
    const sent = sendSupportMessage();
    expect(supportStore.get()).toMatchObject({ draft: "", pending: [{ from: "user", text: "не работает" }] });
    const call = next("support.send");
    expect(call.params).toEqual({ text: "не работает" });
    call.resolve(ticket(msg(7, "user", "не работает")));
    await sent;
    expect(supportStore.get()).toMatchObject({ pending: [], loaded: true, ticket: { messages: [{ id: 7 }] } });
  });

  it("does not fail a timed-out send whose text shows up in the reloaded ticket", async () => {
    supportStore.set({ loaded: true, ticket: ticket(msg(1, "user", "не работает")).ticket });
    setDraft("не работает");
    const sent = sendSupportMessage();
    next("support.send").reject(new IpcError("timeout", "Служба долго не отвечает"));
    await flush();
    next("support.get").resolve(ticket(msg(1, "user", "не работает"), msg(2, "user", "не работает")));
    await sent;
    expect(supportStore.get()).toMatchObject({ pending: [], draft: "", sendError: undefined });
  });

  // The poll's read left before the backend stored the message and answers after the send: the message stays, and
  // a send that may not have arrived is judged by a read issued after it.
  it("keeps a sent message when an older poll answers late, and checks a doubtful send with a new read", async () => {
    const old = ticket(msg(1, "user", "привет"));
    supportStore.set({ loaded: true, ticket: old.ticket });
    void loadTicket();
    setDraft("не работает");
    const sent = sendSupportMessage();
    next("support.send").resolve(ticket(msg(1, "user", "привет"), msg(2, "user", "не работает")));
    await sent;
    next("support.get").resolve(old);
    await flush();
    expect(supportStore.get().ticket?.messages.map((m) => m.id)).toEqual([1, 2]);

    void loadTicket();
    setDraft("ещё раз");
    const doubtful = sendSupportMessage();
    next("support.send").reject(new IpcError("timeout", "Служба долго не отвечает"));
    await flush();
    next("support.get").resolve(ticket(msg(1, "user", "привет"), msg(2, "user", "не работает")));
    await flush();
    next("support.get").resolve(
      ticket(msg(1, "user", "привет"), msg(2, "user", "не работает"), msg(3, "user", "ещё раз")),
    );
    await doubtful;
    expect(supportStore.get()).toMatchObject({ pending: [], draft: "", sendError: undefined });
    expect(supportStore.get().ticket?.messages.map((m) => m.id)).toEqual([1, 2, 3]);
  });

  it.each([
    ["a refusal", new IpcError("bad_params", "Напишите сообщение."), "Напишите сообщение.", false],
    ["an unknown method", new IpcError("bad_params", "Неизвестный метод."), "Неизвестный метод.", true],
  ])("puts the text back after %s, unless a new draft was typed", async (_, error, shown, unavailable) => {
    setDraft("первое");
    const sent = sendSupportMessage();
    setDraft("второе");
    next("support.send").reject(error);
    await sent;
    expect(supportStore.get()).toMatchObject({ pending: [], draft: "второе", sendError: shown, unavailable });

    setDraft("третье");
    const again = sendSupportMessage();
    next("support.send").reject(new IpcError("panel_unavailable", "Сервер не отвечает."));
    await flush();
    next("support.get").resolve(ticket());
    await again;
    expect(supportStore.get().draft).toBe("третье");
    expect(supportStore.get().sendError).toMatch(/^Сервер не отвечает\. Сообщение могло не.дойти/);
  });
});

describe("loading", () => {
  it("drops an answer that comes after a sign-out and loads again while the screen is open", async () => {
    const stop = startSupportPolling();
    const first = next("support.get");
    appStore.set({ accountEpoch: 1 });
    first.resolve(ticket(msg(1, "support", "чужое")));
    await flush();
    expect(supportStore.get().ticket).toBeNull();
    next("support.get").resolve({ ticket: null });
    await flush();
    expect(supportStore.get()).toMatchObject({ loaded: true, ticket: null });
    stop();
  });

  it("keeps a loaded chat through a brief service outage, and polls only while shown and calm", async () => {
    const stop = startSupportPolling();
    next("support.get").resolve(ticket(msg(1, "support", "здравствуйте")));
    await flush();
    void loadTicket();
    next("support.get").reject(new IpcError("svc_unavailable", "нет"));
    await flush();
    expect(supportStore.get()).toMatchObject({ error: undefined, ticket: { messages: [{ id: 1 }] } });

    appStore.set({ status: { state: "disconnecting", loggedIn: true } });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(pending).toEqual([]);
    appStore.set({ status: { state: "connected", loggedIn: true } });
    await vi.advanceTimersByTimeAsync(10_000);
    next("support.get").resolve({ ticket: null });
    stop();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(pending).toEqual([]);
  });
});

describe("the feed", () => {
  it("puts one divider before each calendar day, naming today and yesterday", () => {
    const now = new Date(2026, 2, 5, 15, 0).getTime();
    const at = (d: number, h: number) => new Date(2026, 2, d, h).getTime() / 1000;
    const items = feedItems(
      {
        ticket: {
          messages: [msg(1, "user", "a", at(1, 10)), msg(2, "support", "b", at(4, 9)), msg(3, "user", "c", at(5, 9))],
        },
        pending: [msg(-1, "user", "d", at(5, 14))],
      },
      now,
    );
    expect(items.map((i) => (i.kind === "day" ? i.label.replace("\u00a0", " ") : i.message.text))).toEqual([
      "1 марта",
      "a",
      "Вчера",
      "b",
      "Сегодня",
      "c",
      "d",
    ]);
    expect(items.at(-1)).toMatchObject({ pending: true });
  });
});
