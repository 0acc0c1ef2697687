// The diagnostics screen: the start pane, the progress of a run, and the report with its findings, repairs and
// check groups.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Spinner, Toggle } from "../controls/basic";
import { Icon, type IconName } from "../controls/icons";
import { animate, ease, reducedMotion, staggerIn } from "../controls/motion";
import type { ConfirmSpec } from "../controls/overlays";
import { Swap } from "../controls/presence";
import { connectionHeld } from "../frame/account";
import { useApp } from "../frame/app-state";
import { useFeatures } from "../frame/features";
import { useBusy } from "../frame/flight";
import { typeset } from "../frame/format";
import { openSheet } from "../frame/nav";
import { useStore } from "../frame/store";
import { getTransport } from "../frame/transport";
import { registerScreen, type ScreenProps } from "../root/screens";
import { pingServers } from "../servers/ping";
import { SaveButton, SendCard } from "./send";
import { ProgressCard } from "./progress";
import { ConnLogCard } from "./connlog";
import { ackLongReport, longSummaryLine, startLongTest } from "./long";
import { LongProgressPane, LongTestCard, LongTestRow, VpnOffNote } from "./long-views";
import {
  diagStore,
  findingText,
  groupChecks,
  isSoft,
  mergeFindings,
  needsElevation,
  runElevated,
  runFix,
  setDeep,
  startDiagnosis,
  summaryText,
  undoFix,
  verdictOf,
  type Check,
  type CheckGroup,
  type DiagState,
  type FixState,
  type MergedFinding,
  type Report,
} from "./store";

const nb = "\u00a0";
const foldAt = 170;

function Hero({ busy }: { busy: boolean }) {
  return (
    <div className="doc-hero" data-busy={busy || undefined} aria-hidden="true" data-stagger>
      <i className="doc-ring" />
      <i className="doc-ring" />
      <i className="doc-ring" />
      <span className="doc-core">
        <Icon name="stethoscope" />
      </span>
    </div>
  );
}

// A long text shows three lines and opens on request.
function Folded({ text, className }: { text: string; className: string }) {
  const [open, setOpen] = useState(false);
  if (text.length <= foldAt) return <p className={className}>{text}</p>;
  return (
    <div className="doc-fold">
      <p className={className} data-folded={!open || undefined}>
        {text}
      </p>
      <button type="button" className="link-quiet doc-fold-btn" onClick={() => setOpen(!open)}>
        {open ? "Свернуть" : "Подробнее"}
      </button>
    </div>
  );
}

function PingRow() {
  const pinging = useBusy("ping");
  return (
    <button
      type="button"
      className="nav-row card doc-row"
      data-stagger
      onClick={() => {
        openSheet("servers");
        void pingServers();
      }}
    >
      <span className="nav-row-icon">{pinging ? <Spinner /> : <Icon name="signal" />}</span>
      <span className="nav-row-body">
        <span className="nav-row-title">Пинг серверов</span>
        <span className="nav-row-text">Сколько миллисекунд до каждого сервера из вашей сети</span>
      </span>
      <Icon name="chevronRight" className="nav-row-chevron" />
    </button>
  );
}

const lookList: readonly [IconName, string][] = [
  ["globe", "Есть ли интернет без VPN"],
  ["window", "Прокси, DNS и маршруты, которые оставили другие программы"],
  ["shield", "Фильтры и брандмауэр"],
  ["signal", "Доходим ли до наших серверов из вашей сети"],
];
const lookListLite: readonly [IconName, string][] = [
  ["globe", "Есть ли интернет без VPN: Wi-Fi или мобильная сеть"],
  ["signal", "Доходим ли до наших серверов из вашей сети"],
  ["shield", "Возит ли данные включённый VPN"],
  ["window", "Подписка, аккаунт и список серверов"],
];

function StartPane({ error, confirm }: { error?: string | undefined; confirm: (spec: ConfirmSpec) => void }) {
  const f = useFeatures();
  const deep = useStore(diagStore, (s) => s.deep);
  const failed = error !== undefined;
  return (
    <div className="doc-pane">
      <Hero busy={false} />
      <h1 className="doc-title" data-stagger>
        {failed ? "Не получилось проверить" : "Проверим, что мешает"}
      </h1>
      <p className="doc-text" data-stagger>
        {typeset(
          failed
            ? error
            : f.doctorLite
              ? "Сеть, подписка и связь с нашими серверами. Ничего не меняем, пока вы сами не нажмёте кнопку."
              : "Сеть, настройки Windows и связь с нашими серверами. Ничего не меняем без вашего согласия.",
        )}
      </p>
      {!f.doctorLite && (
        <div className="card set-row doc-deep" data-stagger>
          <div className="set-row-body">
            <span className="set-row-title">Подробная проверка</span>
            <span className="set-row-text">Дольше: каждый сервер проверим настоящим подключением</span>
          </div>
          <Toggle label="Подробная проверка" on={deep} onChange={setDeep} />
        </div>
      )}
      <button
        type="button"
        className="btn btn-primary btn-lg btn-block"
        data-stagger
        onClick={() => void startDiagnosis()}
      >
        <Icon name={failed ? "refresh" : "pulse"} />
        {failed ? "Попробовать ещё раз" : "Проверить"}
      </button>
      <ul className="doc-looks" data-stagger>
        {(f.doctorLite ? lookListLite : lookList).map(([icon, text]) => (
          <li key={text}>
            <Icon name={icon} />
            {text}
          </li>
        ))}
      </ul>
      {f.longCheck && <LongTestCard />}
      {f.connLog && <ConnLogCard onConfirm={confirm} row={false} />}
      <PingRow />
    </div>
  );
}

function PassedItem({ text }: { text: string }) {
  const ref = useRef<HTMLLIElement>(null);
  useLayoutEffect(() => {
    if (!ref.current) return;
    animate(ref.current, [{ opacity: 0 }, { opacity: 1 }], { duration: 300, fill: "backwards" });
    if (!reducedMotion())
      animate(ref.current, [{ transform: "translateY(6px)" }, { transform: "none" }], {
        duration: 520,
        easing: ease.spring,
      });
  }, []);
  return (
    <li ref={ref}>
      <Icon name="check" />
      {text}
    </li>
  );
}

function ProgressPane({ s }: { s: DiagState }) {
  const loading = s.phase === "loading";
  const { done, total, current } = s.progress;
  const percent = loading ? 100 : total > 0 ? Math.round((done / total) * 100) : 0;
  const step = loading ? "Собираем отчёт" : done > 0 ? "Проверяем систему и сеть" : current || "Начинаем проверку";
  return (
    <div className="doc-pane">
      <Hero busy />
      <ProgressCard
        percent={percent}
        step={step}
        aside={<span className="doc-count">{total > 0 ? `${Math.min(done, total)} из ${total}` : "Начинаем"}</span>}
      />
      {s.passed.length > 0 && (
        <ul className="doc-passed" aria-label="Проверено" data-stagger>
          {s.passed.slice(-5).map((p) => (
            <PassedItem key={p} text={p} />
          ))}
        </ul>
      )}
      <p className="doc-foot" data-stagger>
        Обычно это занимает до минуты. Окно можно закрыть{nb}— проверка продолжится.
      </p>
    </div>
  );
}

const riskyText = {
  "vpn.service.stop": `Служба остановится и не будет запускаться вместе с Windows. Саму программу можно снова запустить в любой момент. Мы сохраним, как было,${nb}— это можно отменить.`,
  // A removed device cannot be brought back, so this one promises no undo.
  "adapters.ghost.remove": `Удалённый адаптер вернуть нельзя: эту починку не${nb}отменить. Программа, которой он нужен, поставит его снова.`,
  other: `Это серьёзное изменение сети. Мы сохраним, как было,${nb}— его можно будет отменить. Может понадобиться перезагрузка компьютера.`,
};

function DoneMark({ state }: { state: FixState }) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    if (!ref.current) return;
    animate(ref.current, [{ opacity: 0 }, { opacity: 1 }], { duration: 240, fill: "backwards" });
    if (!reducedMotion())
      animate(ref.current, [{ transform: "scale(0.6)" }, { transform: "none" }], {
        duration: 620,
        easing: ease.spring,
      });
  }, []);
  const message = state.message && state.message !== "Готово" ? state.message : "Исправлено";
  return (
    <span ref={ref} className="fix-done">
      <Icon name="check" />
      {message}
    </span>
  );
}

function ElevatedPanel({ finding, state }: { finding: MergedFinding; state: FixState }) {
  const starting = useBusy(`admin:${finding.fix?.action ?? ""}`) || state.admin === "starting";
  const line =
    state.admin === "starting"
      ? "Ответьте в окне Windows: разрешить «Zuzeroу» вносить изменения."
      : state.admin === "declined"
        ? "Права не выданы: в окне Windows выбрали «Нет». Ничего не меняли."
        : state.admin === "started"
          ? "«Zuzero» открыт в отдельном окне. Подтвердите там починку, а когда он закончит, проверьте ещё раз."
          : "Нужны права администратора. «Zuzero» откроется в своём окне, проверит сеть ещё раз и спросит, чинить ли.";
  return (
    <div className="fix-admin">
      <p className="fix-note">{line}</p>
      <div className="fix-buttons">
        {state.admin === "started" ? (
          <>
            <button type="button" className="btn btn-primary btn-sm" onClick={() => void startDiagnosis()}>
              <Icon name="refresh" />
              Проверить ещё раз
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => void runElevated(finding)}>
              <Icon name="shield" />
              Запустить снова
            </button>
          </>
        ) : (
          <>
            <button
              type="button"
              className="btn btn-danger btn-sm"
              disabled={starting}
              onClick={() => void runElevated(finding)}
            >
              {starting ? <Spinner /> : <Icon name="shield" />}
              Запустить от имени администратора
            </button>
            <span className="chip" data-tone="warn">
              может понадобиться перезагрузка
            </span>
          </>
        )}
      </div>
      {state.adminError && <p className="fix-error">{state.adminError}</p>}
    </div>
  );
}

const systemScreenPrefix = "sys.open.";
// The repairs the service makes itself, in the reduced diagnostics.
const serviceFixIcons: Record<string, IconName> = {
  "vpn.reconnect": "refresh",
  "server.best": "signal",
  "vpn.prepare": "lock",
  "sub.refresh": "refresh",
};

// A repair that only the user can make in the phone's settings: the host opens the screen, the finding says what to do.
function SystemScreenFix({ title, screen }: { title: string; screen: string }) {
  const [outcome, setOutcome] = useState<"ok" | "near" | "no" | null>(null);
  const [busy, setBusy] = useState(false);
  const open = async () => {
    setBusy(true);
    setOutcome(await getTransport().openSystem(screen));
    setBusy(false);
  };
  return (
    <div className="fix-area">
      <div className="fix-buttons">
        <button type="button" className="btn btn-primary btn-sm" disabled={busy} onClick={() => void open()}>
          {busy ? <Spinner /> : <Icon name="gear" />}
          {title}
        </button>
      </div>
      {outcome === "near" && (
        <p className="fix-note">
          {typeset("Этого экрана нет на вашем телефоне — открыли ближайший. Дальше — как написано выше.")}
        </p>
      )}
      {outcome === "no" && (
        <p className="fix-error">{typeset("Не получилось открыть настройки — откройте их сами, как написано выше.")}</p>
      )}
    </div>
  );
}

function FixArea({ finding, confirm }: { finding: MergedFinding; confirm: (spec: ConfirmSpec) => void }) {
  const fix = finding.fix!;
  const phone = useFeatures().phone;
  if (phone && fix.action.startsWith(systemScreenPrefix))
    return <SystemScreenFix title={fix.title} screen={fix.action.slice(systemScreenPrefix.length)} />;
  return <ServiceFix finding={finding} fix={fix} confirm={confirm} />;
}

function ServiceFix({
  finding,
  fix,
  confirm,
}: {
  finding: MergedFinding;
  fix: NonNullable<MergedFinding["fix"]>;
  confirm: (spec: ConfirmSpec) => void;
}) {
  const state = useStore(diagStore, (s) => s.fixes[fix.action]);
  const undoing = state?.phase === "undoing";
  if (state && (state.phase === "done" || undoing)) {
    return (
      <div className="fix-area">
        <DoneMark state={state} />
        {state.fixId && (
          <button
            type="button"
            className="btn btn-ghost btn-sm"
            disabled={undoing}
            onClick={() => void undoFix(fix.action)}
          >
            {undoing ? <Spinner /> : <Icon name="undo" />}
            Отменить
          </button>
        )}
      </div>
    );
  }
  if (needsElevation(finding, state)) return <ElevatedPanel finding={finding} state={state!} />;
  const running = state?.phase === "running";
  const title = state?.phase === "undone" ? `${fix.title} снова` : fix.title;
  const press = () => {
    if (!fix.risky) return void runFix(finding);
    confirm({
      title: `${fix.title}?`,
      text:
        fix.action === "vpn.service.stop" || fix.action === "adapters.ghost.remove"
          ? riskyText[fix.action]
          : riskyText.other,
      ok: fix.title,
      danger: true,
      onOk: () => void runFix(finding),
    });
  };
  return (
    <div className="fix-area">
      <div className="fix-buttons">
        <button
          type="button"
          className={fix.risky ? "btn btn-danger btn-sm" : "btn btn-primary btn-sm"}
          disabled={running}
          onClick={press}
        >
          {running ? <Spinner /> : <Icon name={serviceFixIcons[fix.action] ?? "check"} />}
          {title}
        </button>
        {fix.risky && fix.action !== "vpn.service.stop" && (
          <span className="chip" data-tone="warn">
            может понадобиться перезагрузка
          </span>
        )}
      </div>
      {state?.phase === "failed" && <p className="fix-error">{state.message}</p>}
      {state?.phase === "undone" && <p className="fix-note">Вернули как было</p>}
    </div>
  );
}

function FindingCard({ finding, confirm }: { finding: MergedFinding; confirm: (spec: ConfirmSpec) => void }) {
  const sev = finding.severity === "critical" || finding.severity === "warn" || finding.severity === "info";
  const tone = sev ? finding.severity! : "info";
  return (
    <article className="card finding" data-sev={tone}>
      <div className="card-head">
        <span className={`sev ${tone}`} aria-hidden="true">
          <Icon name={tone === "info" ? "info" : "alert"} />
        </span>
        <h3 className="finding-title">{findingText(finding.title)}</h3>
      </div>
      {finding.detail && <Folded text={typeset(findingText(finding.detail))} className="finding-detail" />}
      {finding.also.map((t, i) => (
        <p key={i} className="finding-also">
          {findingText(t)}
        </p>
      ))}
      {finding.fix && <FixArea finding={finding} confirm={confirm} />}
    </article>
  );
}

function checkIcon(c: Check): IconName {
  if (c.ok === true) return "check";
  if (c.ok === false && !isSoft(c)) return "x";
  if (c.ok === false) return "info";
  return "question";
}

function Group({ group }: { group: CheckGroup }) {
  const [open, setOpen] = useState(false);
  const list = useRef<HTMLUListElement>(null);
  useLayoutEffect(() => {
    if (open && list.current)
      staggerIn(Array.from(list.current.children), {
        y: reducedMotion() ? undefined : 6,
        step: 30,
        dur: 520,
        fadeDur: 300,
      });
  }, [open]);
  const count =
    group.bad > 0
      ? { icon: "x" as const, n: group.bad, tone: "bad" }
      : group.unknown > 0
        ? { icon: "question" as const, n: group.unknown, tone: "unknown" }
        : { icon: "check" as const, n: group.checks.length, tone: "ok" };
  return (
    <div className="card check-group">
      <button type="button" className="check-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="check-group-title">{group.title}</span>
        <span className="check-count" data-tone={count.tone}>
          <Icon name={count.icon} />
          {count.n}
        </span>
        <Icon name="chevronDown" className="check-chevron" data-open={open || undefined} />
      </button>
      {open && (
        <ul ref={list} className="check-list">
          {group.checks.map((c) => (
            <li key={c.id} className="check-row" data-icon={checkIcon(c)}>
              <Icon name={checkIcon(c)} />
              <span className="check-body">
                <span className="check-title">{findingText(c.title ?? c.id)}</span>
                {c.detail && <span className="check-detail">{typeset(findingText(c.detail))}</span>}
              </span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const verdictTitles = { ok: "Всё в порядке", warn: "Есть что поправить", err: "Нашли проблему" } as const;

function summaryLook(report: Report, verdict: "ok" | "warn" | "err"): { look: string; icon: IconName; title: string } {
  const status = report.long?.status;
  const soft = report.findings
    .filter((f) => f.severity === "warn")
    .every((f) => f.id === "sys.battery" || f.id === "sys.vendor");
  const infoLook =
    report.long !== undefined &&
    ((verdict === "ok" && (status === "canceled" || status === "watchdog")) || (verdict === "warn" && soft));
  const look = infoLook ? "info" : verdict;
  const icon: IconName = infoLook ? "info" : verdict === "ok" ? "check" : "alert";
  const title =
    report.long !== undefined
      ? status === "canceled"
        ? "Проверка остановлена"
        : status === "watchdog"
          ? "Проверка не уложилась в срок"
          : "Проверка закончена"
      : verdictTitles[verdict];
  return { look, icon, title };
}

function twoDigits(n: number): string {
  return String(n).padStart(2, "0");
}

function ReportView({ s, confirm }: { s: DiagState; confirm: (spec: ConfirmSpec) => void }) {
  const report = s.report!;
  const status = useApp((a) => a.status);
  const verdict = verdictOf(report);
  const { look, icon, title } = summaryLook(report, verdict);
  const findings = mergeFindings(report.findings);
  const groups = groupChecks(report);
  const okCount = report.checks.filter((c) => c.ok === true).length;
  const vpnNow = connectionHeld(status);
  const isLong = report.long !== undefined;
  const showVpnLine = !isLong && s.reportVpn !== undefined && s.reportVpn !== vpnNow && !s.vpnGate && !s.vpnTurnedOff;
  const at = report.createdAt !== undefined ? new Date(report.createdAt * 1000) : null;
  const f = useFeatures();
  const saves = !f.doctorLite || f.reportFile;
  const longRows = isLong && Array.isArray(report.long?.rows) && report.long.rows.length > 0;
  const longLine = isLong ? longSummaryLine(report.long) : null;
  const again = () => void (isLong ? startLongTest() : startDiagnosis());
  useEffect(() => {
    if (isLong) ackLongReport(report.id);
  }, [isLong, report.id]);
  return (
    <div className="doc-pane doc-report">
      <div className="card doc-summary" data-tone={look} data-stagger>
        <div className="doc-summary-head">
          <span className="doc-badge" data-tone={look} aria-hidden="true">
            <Icon name={icon} />
          </span>
          <h1 className="doc-summary-title">{title}</h1>
        </div>
        {report.summary && <Folded text={typeset(summaryText(report.summary))} className="doc-summary-text" />}
        {showVpnLine && at && (
          <p className="doc-vpn-line">
            {`Проверка была ${s.reportVpn ? "при включённом" : "при выключенном"} VPN, ${twoDigits(at.getHours())}:${twoDigits(at.getMinutes())}. Сейчас он ${vpnNow ? "включён" : "выключен"}${nb}— нажмите «Ещё раз», чтобы проверить заново.`}
          </p>
        )}
      </div>
      {s.newVersion && s.newVersion.reportId === s.reportId && (
        <div className="card doc-new" data-stagger>
          <b>Есть новая версия проверки</b>
          <span>{`Она может найти больше${isLong ? ". Проверка снова займёт 10–15 минут" : ""}.`}</span>
          <button type="button" className="btn btn-primary btn-sm" onClick={again}>
            Проверить новой версией
          </button>
        </div>
      )}
      {isLong && <VpnOffNote />}
      {isLong && longRows && <SendCard prominent long />}
      {findings.length > 0 && (
        <section className="set-section" aria-label="Что нашли" data-stagger>
          <h2 className="set-label">Что нашли</h2>
          {findings.map((f) => (
            <FindingCard key={f.id} finding={f} confirm={confirm} />
          ))}
        </section>
      )}
      {isLong && longLine && (
        <p className="doc-long-line" data-stagger>
          {longLine}
        </p>
      )}
      {groups.length > 0 && (
        <section className="set-section" aria-label={isLong ? "Обычная часть проверки" : "Что проверили"} data-stagger>
          <h2 className="set-label set-label-row">
            <span>{isLong ? "Обычная часть проверки" : "Что проверили"}</span>
            <span className="set-label-aside">{`${okCount} из ${report.checks.length} в порядке`}</span>
          </h2>
          {groups.map((g) => (
            <Group key={g.id} group={g} />
          ))}
        </section>
      )}
      {(!isLong || (!longRows && (findings.length > 0 || groups.length > 0))) && (
        <SendCard prominent={false} long={isLong} />
      )}
      <div className={saves ? "doc-buttons" : "doc-buttons doc-buttons-one"} data-stagger>
        <button type="button" className="btn btn-secondary" onClick={again}>
          <Icon name="refresh" />
          Ещё раз
        </button>
        {saves && <SaveButton />}
      </div>
      <PingRow />
      {!isLong && f.longCheck && <LongTestRow />}
      {f.connLog && <ConnLogCard onConfirm={confirm} row />}
    </div>
  );
}

function paneKey(s: DiagState): string {
  if (s.phase === "done" && s.report) return "done";
  if (s.phase === "running" || s.phase === "loading") return "busy";
  return s.phase;
}

function enterPane(el: HTMLElement, first: boolean): void {
  const children = Array.from(el.querySelectorAll("[data-stagger]"));
  const reduced = reducedMotion();
  if (first) {
    staggerIn(children, { y: reduced ? undefined : 12, delay: 60, step: 45 });
    return;
  }
  animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: 360, delay: 80, fill: "backwards" });
  if (!reduced)
    animate(el, [{ transform: "translateY(18px)" }, { transform: "none" }], {
      duration: 720,
      delay: 80,
      easing: ease.spring,
      fill: "backwards",
    });
  staggerIn(children, { y: reduced ? undefined : 18, delay: 120, step: 45 });
}

function exitPane(el: HTMLElement): Animation | null {
  return animate(el, [{ opacity: 1 }, { opacity: 0, transform: reducedMotion() ? "none" : "translateY(-10px)" }], {
    duration: 220,
    fill: "forwards",
  });
}

function DiagnosticsScreen({ confirm }: ScreenProps) {
  const s = useStore(diagStore, (x) => x);
  const key = paneKey(s);
  let pane;
  if (key === "done") pane = <ReportView s={s} confirm={confirm} />;
  else if (key === "busy" && s.long) pane = <LongProgressPane s={s} hero={<Hero busy />} />;
  else if (key === "busy") pane = <ProgressPane s={s} />;
  else pane = <StartPane error={s.phase === "error" ? s.error : undefined} confirm={confirm} />;
  return (
    <div className="doc-panes">
      <Swap swapKey={key} layerClass="doc-pane-layer" enter={enterPane} exit={exitPane}>
        {pane}
      </Swap>
    </div>
  );
}

registerScreen("doctor", DiagnosticsScreen);
