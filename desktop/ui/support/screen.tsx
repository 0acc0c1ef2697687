// The support screen: the chat with the support staff, and the ways to the site or Telegram when it cannot be used.
import { useEffect, useLayoutEffect, useRef, type KeyboardEvent } from "react";
import { Spinner } from "../controls/basic";
import { Icon } from "../controls/icons";
import { animate, ease, reducedMotion } from "../controls/motion";
import { useApp } from "../frame/app-state";
import { useBusy } from "../frame/flight";
import { typeset } from "../frame/format";
import { navigate, openExternal } from "../frame/nav";
import { useStore } from "../frame/store";
import { registerScreen } from "../root/screens";
import { TelegramLink } from "../root/states";
import { openSupportOnSite } from "../account/actions";
import {
  counterFrom,
  loadTicket,
  maxMessage,
  sendSupportMessage,
  setDraft,
  startSupportPolling,
  supportStore,
  type SupportMessage,
  type SupportState,
} from "./store";

const nb = "\u00a0";
const months = [
  "января",
  "февраля",
  "марта",
  "апреля",
  "мая",
  "июня",
  "июля",
  "августа",
  "сентября",
  "октября",
  "ноября",
  "декабря",
];

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function dayLabel(at: number, now: number): string {
  const d = new Date(at * 1000);
  if (sameDay(d, new Date(now))) return "Сегодня";
  if (sameDay(d, new Date(now - 86_400_000))) return "Вчера";
  return `${d.getDate()}${nb}${months[d.getMonth()]}`;
}

function clock(at: number): string {
  const d = new Date(at * 1000);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

export type FeedItem =
  | { kind: "day"; key: string; label: string }
  | { kind: "message"; key: string; message: SupportMessage; pending: boolean };

// The ticket's messages, then ours on their way, with a day divider wherever the calendar day changes.
export function feedItems(s: Pick<SupportState, "ticket" | "pending">, now: number): FeedItem[] {
  const items: FeedItem[] = [];
  let last: Date | null = null;
  const all = [
    ...(s.ticket?.messages ?? []).map((m) => ({ m, pending: false })),
    ...s.pending.map((m) => ({ m, pending: true })),
  ];
  for (const { m, pending } of all) {
    const d = new Date(m.at * 1000);
    if (!last || !sameDay(last, d))
      items.push({ kind: "day", key: `day-${m.at}-${items.length}`, label: dayLabel(m.at, now) });
    last = d;
    items.push({ kind: "message", key: `${pending ? "p" : "m"}${m.id}`, message: m, pending });
  }
  return items;
}

function Bubble({ message, pending }: { message: SupportMessage; pending: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: 260, fill: "backwards" });
    if (!reducedMotion())
      animate(el, [{ transform: "translateY(10px) scale(0.96)" }, { transform: "none" }], {
        duration: 560,
        easing: ease.spring,
        fill: "backwards",
      });
  }, []);
  const theirs = message.from === "support";
  return (
    <div ref={ref} className="bubble" data-side={theirs ? "theirs" : "mine"} data-pending={pending || undefined}>
      {theirs && <span className="bubble-name">Поддержка</span>}
      <p className="bubble-text">{message.text}</p>
      <span className="bubble-time">{pending ? "отправляем…" : clock(message.at)}</span>
    </div>
  );
}

function Feed({ items }: { items: FeedItem[] }) {
  const ref = useRef<HTMLDivElement>(null);
  const first = useRef(true);
  useEffect(() => {
    const end = ref.current?.lastElementChild;
    if (!end) return;
    const instant = first.current || reducedMotion();
    first.current = false;
    end.scrollIntoView?.({ block: "end", behavior: instant ? "instant" : "smooth" });
  }, [items.length]);
  return (
    <div ref={ref} className="feed" role="log" aria-live="polite" aria-label="Переписка с поддержкой">
      {items.length === 0 ? (
        <div className="feed-empty">
          <Icon name="send" />
          <p className="feed-empty-title">Напишите, что случилось</p>
          <p className="feed-empty-text">Ответим здесь же. Обычно отвечаем в{nb}течение часа.</p>
        </div>
      ) : (
        items.map((it) =>
          it.kind === "day" ? (
            <div key={it.key} className="feed-day" role="separator">
              {it.label}
            </div>
          ) : (
            <Bubble key={it.key} message={it.message} pending={it.pending} />
          ),
        )
      )}
    </div>
  );
}

function Composer({ draft, sendError }: { draft: string; sendError: string | undefined }) {
  const sending = useBusy("support.send");
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    void sendSupportMessage();
  };
  return (
    <div className="composer">
      {sendError && (
        <p className="composer-error" role="alert">
          {sendError}
        </p>
      )}
      <div className="composer-row">
        <textarea
          className="composer-input"
          rows={1}
          maxLength={maxMessage}
          placeholder="Сообщение"
          aria-label="Сообщение в поддержку"
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={onKey}
        />
        <button
          type="button"
          className="btn btn-primary composer-send"
          aria-label="Отправить"
          disabled={sending || draft.trim() === ""}
          onClick={() => void sendSupportMessage()}
        >
          {sending ? <Spinner /> : <Icon name="send" />}
        </button>
      </div>
      {draft.length > counterFrom && (
        <span className="composer-count">
          {draft.length} / {maxMessage}
        </span>
      )}
    </div>
  );
}

function Fallback({ form, error }: { form: "relogin" | "error"; error?: string | undefined }) {
  const freshLogin = useApp((s) => s.freshLogin);
  const toSite = useBusy("cabinet:support");
  const loading = useBusy("support.get");
  const heading =
    form === "error"
      ? "Чат сейчас не отвечает"
      : freshLogin
        ? "Чат пока недоступен"
        : "Чат заработает после повторного входа";
  return (
    <div className="support-note">
      <Icon name="globe" className="support-note-icon" />
      <h2 className="support-note-title">{heading}</h2>
      <p className="support-note-text">{typeset("Напишите нам на сайте — это работает и без VPN.")}</p>
      {form === "error" && error && <p className="support-note-error">{error}</p>}
      <div className="state-actions">
        <button
          type="button"
          className="btn btn-primary btn-block"
          disabled={toSite}
          onClick={() => void openSupportOnSite()}
        >
          {toSite ? <Spinner /> : <Icon name="globe" />}
          Написать на сайте
        </button>
        {form === "error" ? (
          <button
            type="button"
            className="btn btn-secondary btn-block"
            disabled={loading}
            onClick={() => void loadTicket()}
          >
            <Icon name="refresh" className={loading ? "icon-spin" : undefined} />
            Ещё раз
          </button>
        ) : (
          !freshLogin && (
            <button type="button" className="btn btn-secondary btn-block" onClick={() => navigate("relogin")}>
              <Icon name="refresh" />
              Войти заново
            </button>
          )
        )}
        <TelegramLink />
      </div>
    </div>
  );
}

function SupportScreen() {
  const s = useStore(supportStore, (x) => x);
  useEffect(() => startSupportPolling(), []);
  if (s.blocked) {
    return (
      <div className="support-note">
        <Icon name="alert" className="support-note-icon" data-tone="err" />
        <h2 className="support-note-title">Аккаунт заблокирован</h2>
        <p className="support-note-text">
          Напишите нам в{nb}Telegram{nb}— разберёмся.
        </p>
        <div className="state-actions">
          <button type="button" className="btn btn-primary btn-block" onClick={() => void openExternal("support")}>
            <Icon name="send" />
            Написать в Telegram
          </button>
        </div>
      </div>
    );
  }
  if (s.unavailable) return <Fallback form="relogin" />;
  if (!s.loaded) {
    return (
      <div className="support-wait">
        <Spinner />
        <span>Загружаем переписку</span>
      </div>
    );
  }
  const items = feedItems(s, Date.now());
  if (s.error && (s.ticket?.messages.length ?? 0) === 0 && s.pending.length === 0) {
    return <Fallback form="error" error={s.error} />;
  }
  return (
    <div className="support-chat">
      <Feed items={items} />
      <Composer draft={s.draft} sendError={s.sendError} />
    </div>
  );
}

registerScreen("support", SupportScreen);
