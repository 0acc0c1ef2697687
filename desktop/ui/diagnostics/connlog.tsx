// The connection log: a capture of the VPN's connections for up to 10 minutes, kept by the service 10 more minutes
// and sent with a report only when the user ticks it. The window edits its copy of the status after its own calls;
// the next status from the service replaces it.
import { useEffect, useState } from "react";
import { Spinner } from "../controls/basic";
import { Icon } from "../controls/icons";
import type { ConfirmSpec } from "../controls/overlays";
import { record } from "../frame/account";
import { appStore, isActiveState, useApp, type Status } from "../frame/app-state";
import { currentFeatures } from "../frame/features";
import { singleFlight, useBusy } from "../frame/flight";
import { formatCountdown } from "../frame/format";
import { isWindowHidden } from "../frame/idle";
import { toIpcError } from "../frame/ipc-error";
import { Method } from "../frame/names";
import { showToast } from "../frame/toast";
import { svcCall } from "../frame/transport";

type Capture = { startedAt: number; endsAt: number };
type Kept = { startedAt: number; stoppedAt: number; until: number };

function editStatus(change: (st: Status) => Status): void {
  const st = appStore.get().status;
  if (st) appStore.set({ status: change(st) });
}

function without(st: Status, ...keys: string[]): Status {
  const copy = { ...st };
  for (const k of keys) delete copy[k];
  return copy;
}

const failed = (prefix: string) => (e: unknown) => showToast(`${prefix}${toIpcError(e).message}`, "err");

export function startConnLog(): Promise<void | undefined> {
  return singleFlight(
    "connlog.start",
    async () => {
      try {
        const answer = record(await svcCall(Method.connlogStart, null));
        if (!appStore.get().status?.connLog && typeof answer?.endsAt === "number")
          editStatus((st) => ({
            ...without(st, "connLogKept"),
            connLog: { startedAt: Number(answer.startedAt ?? 0), endsAt: answer.endsAt },
          }));
        showToast(
          answer?.restart === true
            ? "Пишем журнал. VPN переподключается, это несколько секунд"
            : "Пишем журнал соединений",
          "info",
        );
      } catch (e) {
        failed("Журнал не включился: ")(e);
      }
    },
    800,
  );
}

export function deleteConnLog(): Promise<void | undefined> {
  return singleFlight("connlog.stop", async () => {
    try {
      await svcCall(Method.connlogStop, {});
      editStatus((st) => without(st, "connLog", "connLogKept"));
      showToast("Журнал соединений удалён", "ok");
    } catch (e) {
      failed("Не получилось удалить: ")(e);
    }
  });
}

export function finishConnLog(): Promise<void | undefined> {
  return singleFlight("connlog.finish", async () => {
    try {
      const kept = record(record(await svcCall(Method.connlogStop, { keep: true }))?.kept);
      editStatus((st) => ({ ...without(st, "connLog", "connLogKept"), ...(kept ? { connLogKept: kept } : {}) }));
      showToast(kept ? "Журнал записан. Приложите его к отчёту" : "Журнала уже нет", kept ? "ok" : "info");
    } catch (e) {
      failed("Не получилось закончить запись: ")(e);
    }
  });
}

export function askConnLog(status: Status | null, onConfirm: (spec: ConfirmSpec) => void): void {
  if (!isActiveState(status)) {
    if (currentFeatures().phone) showToast("Сначала включите VPN", "info");
    else void startConnLog();
    return;
  }
  onConfirm({
    title: "Записать журнал соединений?",
    text: "VPN переподключится, и связь прервётся на несколько секунд. В режиме Orvanta TUN в журнал попадут соединения всех, кто работает на этом компьютере. Закончить запись можно в любой момент, а через 10 минут она закончится сама. Записанное хранится, пока вы не отправите отчёт, но не дольше 10 минут.",
    ok: "Записать",
    onOk: () => void startConnLog(),
  });
}

export function keptMinutes(kept: Kept): number {
  const span = kept.stoppedAt - kept.startedAt;
  return span < 60 ? 0 : Math.round(span / 60);
}

function captureOf(
  st: Status | null,
): { state: "on"; left: number } | { state: "kept"; kept: Kept } | { state: "off" } {
  const now = Math.floor(Date.now() / 1000);
  const on = record(st?.connLog) as Capture | null;
  if (on && typeof on.endsAt === "number") return { state: "on", left: Math.max(0, on.endsAt - now) };
  const kept = record(st?.connLogKept) as Kept | null;
  if (kept && typeof kept.until === "number") return { state: "kept", kept };
  return { state: "off" };
}

function useSecondTick(on: boolean): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => {
      if (!isWindowHidden()) setTick((n) => n + 1);
    }, 1000);
    return () => clearInterval(t);
  }, [on]);
}

function DeleteButton() {
  const deleting = useBusy("connlog.stop");
  const finishing = useBusy("connlog.finish");
  return (
    <button
      type="button"
      className="btn btn-secondary btn-sm"
      disabled={deleting || finishing}
      onClick={() => void deleteConnLog()}
    >
      {deleting ? <Spinner /> : <Icon name="x" />}
      Удалить
    </button>
  );
}

export function ConnLogCard({ onConfirm, row }: { onConfirm: (spec: ConfirmSpec) => void; row: boolean }) {
  const st = useApp((s) => s.status);
  const starting = useBusy("connlog.start");
  const deleting = useBusy("connlog.stop");
  const finishing = useBusy("connlog.finish");
  const c = captureOf(st);
  useSecondTick(c.state !== "off");

  if (c.state === "off" && row)
    return (
      <button type="button" className="nav-row card doc-row" data-stagger onClick={() => askConnLog(st, onConfirm)}>
        <span className="nav-row-icon">{starting ? <Spinner /> : <Icon name="pulse" />}</span>
        <span className="nav-row-body">
          <span className="nav-row-title">Журнал соединений</span>
          <span className="nav-row-text">До 10 минут. Поможет, если сайты обрываются или не открываются</span>
        </span>
        <Icon name="chevronRight" className="nav-row-chevron" />
      </button>
    );
  if (c.state === "off")
    return (
      <div className="card long-card" data-stagger>
        <b className="send-title">Журнал соединений</b>
        <p className="send-text">
          Запишем до 10 минут, куда шло каждое соединение и почему закрылось: закончить запись можно раньше. Поможет,
          если сайты обрываются или не открываются. Нам журнал уйдёт, только если вы отправите отчёт.
        </p>
        <button
          type="button"
          className="btn btn-secondary btn-block"
          disabled={starting}
          onClick={() => askConnLog(st, onConfirm)}
        >
          {starting ? <Spinner /> : <Icon name="pulse" />}
          Записать до 10 минут
        </button>
      </div>
    );
  if (c.state === "on") {
    const lead = isActiveState(st)
      ? row
        ? "Повторите то, что не работает, нажмите «Закончить запись» и отправьте отчёт."
        : "Повторите то, что не работает, нажмите «Закончить запись», потом «Проверить» и отправьте отчёт."
      : "Журнал пишется, пока включён VPN. Подключитесь и повторите то, что не работает.";
    const left = formatCountdown(c.left);
    return (
      <div className="card long-card" role="status" data-stagger>
        <div className="connlog-head">
          <b className="send-title">Идёт запись журнала</b>
          <span className="connlog-time" aria-label={`Осталось ${left}`}>
            {left}
          </span>
        </div>
        <p className="send-text">{`${lead} Через 10 минут запись закончится сама.`}</p>
        <div className="fix-buttons">
          <button
            type="button"
            className="btn btn-primary btn-sm"
            disabled={deleting || finishing}
            onClick={() => void finishConnLog()}
          >
            {finishing ? <Spinner /> : <Icon name="check" />}
            Закончить запись
          </button>
          <DeleteButton />
        </div>
      </div>
    );
  }
  const minutes = keptMinutes(c.kept);
  const until = formatCountdown(Math.max(0, c.kept.until - Math.floor(Date.now() / 1000)));
  const lead = row
    ? "Его можно приложить к отчёту: «Отправить отчёт нам» → «Приложить журнал соединений»."
    : "Нажмите «Проверить» и отправьте отчёт — журнал можно приложить к нему.";
  return (
    <div className="card long-card" role="status" data-stagger>
      <div className="connlog-head">
        <b className="send-title">
          {minutes === 0 ? "Журнал записан: меньше минуты" : `Журнал записан: ${minutes}\u00a0мин`}
        </b>
        <span className="connlog-time" aria-label={`Удалится через ${until}`}>
          удалится через {until}
        </span>
      </div>
      <p className="send-text">{`${lead} Если отчёт не отправить, журнал удалится, когда время выйдет.`}</p>
      <div className="fix-buttons">
        <DeleteButton />
      </div>
    </div>
  );
}
