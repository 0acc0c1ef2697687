// The report's send card and the save button of the report view.
import { useState } from "react";
import { Spinner } from "../controls/basic";
import { Icon } from "../controls/icons";
import { useApp } from "../frame/app-state";
import { useFeatures } from "../frame/features";
import { useBusy } from "../frame/flight";
import { navigate } from "../frame/nav";
import { useStore } from "../frame/store";
import { saveReportFile, submitReport } from "./report";
import { diagStore } from "./store";

const nb = "\u00a0";

export function SaveButton() {
  const saving = useBusy("doctor.save");
  const share = useFeatures().reportFile;
  return (
    <button type="button" className="btn btn-secondary" disabled={saving} onClick={() => void saveReportFile(share)}>
      {saving ? <Spinner /> : <Icon name={share ? "send" : "save"} />}
      {share ? "Поделиться" : "Сохранить"}
    </button>
  );
}

function formText(long: boolean, lite: boolean, saves: boolean): string {
  const first = lite
    ? "В отчёте нет вашего адреса и имён сетей. К нему приложен журнал событий за сутки: подключения, смена сети и серверов, обрывы."
    : "В отчёте нет вашего адреса, имён сетей и имени пользователя Windows.";
  const provider = long ? " Есть название провайдера и адреса узлов на пути до серверов." : "";
  const look = saves ? " Посмотреть его можно: кнопка «Сохранить» ниже." : "";
  return `${first}${provider} Отчёт привязан к вашему аккаунту, чтобы мы могли ответить.${look}`;
}

export function SendCard({ prominent, long }: { prominent: boolean; long: boolean }) {
  const f = useFeatures();
  const sent = useStore(diagStore, (s) => s.sent);
  const st = useApp((s) => s.status);
  const [open, setOpen] = useState(false);
  const [comment, setComment] = useState("");
  const [consent, setConsent] = useState(false);
  const [withLog, setWithLog] = useState(true);
  const sending = sent.phase === "sending";
  const capture = Boolean(st?.connLog || st?.connLogKept);

  if (sent.phase === "failed" && (sent.code === "no_token" || sent.code === "blocked")) {
    const blocked = sent.code === "blocked";
    const text = f.doctorLite
      ? blocked
        ? "Аккаунт заблокирован, поэтому из приложения отчёт не уйдёт. Напишите в поддержку в Telegram."
        : "Из приложения отправить можно после повторного входа. Пока напишите нам в поддержку: на сайте или в Telegram."
      : blocked
        ? "Аккаунт заблокирован, поэтому из приложения отчёт не уйдёт. Сохраните его файлом и пришлите в поддержку в Telegram."
        : `Из приложения отправить можно после повторного входа. Пока сохраните отчёт файлом и пришлите его нам на сайте${nb}— в нём нет вашего адреса, имён сетей и имени пользователя Windows.`;
    return (
      <div className="card send-card" data-stagger>
        <b className="send-title">Отправить отчёт нам</b>
        <p className="send-text">{text}</p>
        {!blocked && (
          <button type="button" className="btn btn-primary btn-sm" onClick={() => navigate("relogin")}>
            Войти заново
          </button>
        )}
      </div>
    );
  }
  if (sent.phase === "sent") {
    const head = sent.connLog ? "Вместе с журналом соединений. " : "";
    const number = sent.id ? ` · номер ${sent.id}` : "";
    return (
      <div className="card send-card send-done" role="status" data-stagger>
        <span className="doc-badge" data-tone="ok" aria-hidden="true">
          <Icon name="check" />
        </span>
        <div className="send-body">
          <b className="send-title">Отправлено</b>
          <p className="send-text">{`${head}Спасибо, посмотрим. Если понадобится, напишем в чате поддержки${number}`}</p>
        </div>
      </div>
    );
  }
  if (!open) {
    return (
      <div className={prominent ? "card send-card" : "send-closed"} data-stagger>
        {prominent && <p className="send-text">Посмотрим замеры и подскажем, что делать на вашей сети.</p>}
        <button
          type="button"
          className={prominent ? "btn btn-primary btn-lg btn-block" : "btn btn-primary btn-block"}
          onClick={() => setOpen(true)}
        >
          <Icon name="send" />
          Отправить отчёт нам
        </button>
      </div>
    );
  }
  const saves = !f.doctorLite || f.reportFile;
  return (
    <form
      className="card send-card send-form"
      data-stagger
      onSubmit={(e) => {
        e.preventDefault();
        void submitReport(comment, consent, withLog && capture);
      }}
    >
      <b className="send-title">Отправить отчёт нам</b>
      <p className="send-text">{formText(long, f.doctorLite, saves)}</p>
      <p className="send-text">
        Если отчёт поможет нам разобраться с новой проблемой, мы отблагодарим: продлим подписку или пополним баланс.
        Решаем вручную, можем написать вам в поддержку.
      </p>
      <textarea
        className="composer-input send-comment"
        rows={3}
        maxLength={1000}
        placeholder="Что не работает, если хотите рассказать. Например: не открывается YouTube через Германию"
        aria-label="Комментарий к отчёту"
        value={comment}
        disabled={sending}
        onChange={(e) => setComment(e.target.value)}
      />
      <label className="send-check">
        <input type="checkbox" checked={consent} disabled={sending} onChange={(e) => setConsent(e.target.checked)} />
        Разрешаю отправить этот отчёт
      </label>
      {capture && (
        <>
          <label className="send-check">
            <input
              type="checkbox"
              checked={withLog}
              disabled={sending}
              onChange={(e) => setWithLog(e.target.checked)}
            />
            Приложить журнал соединений
          </label>
          <p className="send-note">
            {f.phone
              ? "В журнале видно, какие сайты открывали приложения телефона за время записи. Адресов и ссылок в нём нет."
              : "В журнале видно, какие сайты открывались за время записи. Адресов вашего компьютера и домашней сети в нём нет. В режиме Orvanta TUN в нём и соединения всех, кто работает на этом компьютере."}
          </p>
        </>
      )}
      {sent.phase === "failed" && <p className="fix-error">{sent.error || "Не отправилось"}</p>}
      <div className="send-buttons">
        <button type="submit" className="btn btn-primary" disabled={sending || !consent}>
          {sending ? <Spinner /> : <Icon name="send" />}
          {sending ? "Отправляем" : sent.phase === "failed" ? "Отправить ещё раз" : "Отправить"}
        </button>
        <button
          type="button"
          className="btn btn-secondary"
          disabled={sending}
          onClick={() => {
            setConsent(false);
            setOpen(false);
          }}
        >
          Не надо
        </button>
      </div>
    </form>
  );
}
