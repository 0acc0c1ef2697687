// Where the update shows besides the root: the settings screen's rows and the main screen's result hint.
import { useRef } from "react";
import { Spinner, Toggle } from "../controls/basic";
import { Icon } from "../controls/icons";
import { fadeHintOut } from "../controls/motion";
import type { ConfirmSpec } from "../controls/overlays";
import { useBusy } from "../frame/flight";
import { formatBytes, formatDate, typeset } from "../frame/format";
import {
  ackUpdateResult,
  changeAutoUpdate,
  checkUpdate,
  confirmUpdate,
  useUpdate,
  type UpdateResult,
  type UpdateStatus,
} from "./store";

const trimmed = (v: unknown) => (typeof v === "string" ? v.trim() : "");

export function updateLine(s: UpdateStatus): { title: string; text: string; busy: boolean } {
  const version = trimmed(s.version);
  const size = typeof s.size === "number" && s.size > 0 ? formatBytes(s.size) : "";
  switch (s.state) {
    case "checking":
      return { title: "Проверяем обновления…", text: "", busy: true };
    case "downloading":
      return { title: `Скачиваем версию ${version}`.trim(), text: size, busy: true };
    case "ready": {
      const text =
        (s.attempts ?? 0) >= 2
          ? "Два раза не установилась. Сами больше не поставим, можно попробовать кнопкой."
          : trimmed(s.notes) || size;
      return { title: `Готова версия ${version}`.trim(), text, busy: false };
    }
    case "installing":
      return { title: `Устанавливаем версию ${version}`.trim(), text: "Окно закроется и откроется снова.", busy: true };
    case "error":
      return { title: "Не получилось обновить", text: trimmed(s.error), busy: false };
    default:
      return {
        title: "У вас последняя версия",
        text: typeof s.checkedAt === "number" && s.checkedAt > 0 ? `Проверяли ${formatDate(s.checkedAt)}` : "",
        busy: false,
      };
  }
}

export function UpdateRows({ onConfirm }: { onConfirm: (spec: ConfirmSpec) => void }) {
  const status = useUpdate((u) => u.status);
  const checking = useBusy("update:check");
  const applying = useBusy("update:apply");
  if (!status || status.supported !== true) return null;
  const line = updateLine(status);
  const ready = status.state === "ready";
  const busyState = status.state === "checking" || status.state === "downloading" || status.state === "installing";
  const auto = status.auto === true;
  return (
    <>
      <div className="kv update-line">
        <span className="update-text">
          <span className="kv-value update-title">{line.title}</span>
          {line.text && <span className="kv-key">{typeset(line.text)}</span>}
        </span>
        {line.busy && <Spinner />}
      </div>
      <div className="kv">
        {ready ? (
          <button
            type="button"
            className="btn btn-primary btn-sm"
            disabled={applying}
            onClick={() => confirmUpdate(onConfirm)}
          >
            {applying && <Spinner />}
            Обновить
          </button>
        ) : (
          <button
            type="button"
            className="btn btn-secondary btn-sm"
            disabled={busyState || checking}
            onClick={() => void checkUpdate()}
          >
            <Icon name="refresh" />
            Проверить обновления
          </button>
        )}
      </div>
      <div className="kv update-auto">
        <span className="update-text">
          <span className="kv-value update-title">Устанавливать обновления автоматически</span>
          <span className="kv-key">
            {auto
              ? "Когда VPN выключен и окно закрыто. Если VPN включён всё время, через неделю, пока вы не за компьютером."
              : "Только покажем, что вышла новая версия. Поставите кнопкой."}
          </span>
        </span>
        <Toggle label="Устанавливать обновления автоматически" on={auto} onChange={(on) => void changeAutoUpdate(on)} />
      </div>
    </>
  );
}

export function UpdateResultHint({ result }: { result: UpdateResult }) {
  const ref = useRef<HTMLDivElement>(null);
  const version = trimmed(result.version);
  const title = result.ok ? `Обновлено до версии ${version}` : `Не удалось обновить до ${version}`;
  const notes = trimmed(result.notes);
  const line = result.ok ? (notes.split("\n")[0]?.trim() ?? "") : trimmed(result.message);
  const done = () => fadeHintOut(ref.current, () => void ackUpdateResult(result.id));
  return (
    <div
      ref={ref}
      className="card hint"
      data-kind={result.ok ? "update" : "update-failed"}
      title={(result.ok ? notes : trimmed(result.message)) || undefined}
    >
      <p className="hint-text">
        <b>{title}</b>
        {line && <span> {typeset(line)}</span>}
      </p>
      <div className="hint-actions">
        <button type="button" className="btn btn-secondary btn-sm" onClick={done}>
          Понятно
        </button>
      </div>
    </div>
  );
}
