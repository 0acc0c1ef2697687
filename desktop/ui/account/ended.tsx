// The subscription-ended screen: what ended, until when the grace lasts, and the ways to renew.
import { Spinner } from "../controls/basic";
import { Icon, type IconName } from "../controls/icons";
import { checkRenewal, record, subscriptionEnd, type SubscriptionEnd } from "../frame/account";
import { useApp, type AppState } from "../frame/app-state";
import { useBusy } from "../frame/flight";
import { formatBytes, formatDate, typeset } from "../frame/format";
import { navigate } from "../frame/nav";
import { SplashMark } from "../root/states";
import { registerScreen } from "../root/screens";
import { connectServer } from "../main/connect";
import { renewSubscription } from "./actions";

const nb = "\u00a0";

export interface EndedTexts {
  title: string;
  when: string;
  text: string;
}

function seconds(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null;
}

function trafficText(expiry: Record<string, unknown>, account: Record<string, unknown> | null): string {
  const total = account?.available === true ? record(account.graceTraffic)?.totalBytes : undefined;
  const used =
    typeof total === "number" && total > 0
      ? `${formatBytes(total)} на${nb}льготные дни израсходован`
      : `трафик на${nb}льготные дни израсходован`;
  const until = seconds(expiry.graceUntil);
  return (
    `Подписка закончилась, и ${used}. Продлите её` +
    (until !== null ? ` до ${formatDate(until)}` : "") +
    `${nb}— серверы вернутся сами, входить заново не${nb}нужно.`
  );
}

export function endedTexts(kind: SubscriptionEnd | null, s: Pick<AppState, "status" | "account">): EndedTexts {
  const expiry = record(s.status?.expiry) ?? {};
  const endedAt = seconds(expiry.endedAt);
  const when = endedAt !== null ? `Закончилась ${formatDate(endedAt)}` : "";
  if (kind === "wait") {
    return {
      title: "Подписка закончилась",
      when,
      text: `Подключаем льготные серверы${nb}— это занимает до минуты. Пока ждём, сайты открываются без VPN.`,
    };
  }
  if (kind === "traffic") {
    return { title: "Льготный трафик закончился", when, text: trafficText(expiry, record(s.account)) };
  }
  return {
    title: "Подписка закончилась",
    when,
    text: "Серверы отключены. Продлите подписку — приложение само получит новые серверы, входить заново не нужно.",
  };
}

function BusyButton(props: { busy: boolean; icon: IconName; label: string; primary?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className={`btn btn-block ${props.primary ? "btn-primary btn-lg" : "btn-secondary"}`}
      disabled={props.busy}
      aria-busy={props.busy || undefined}
      onClick={props.onClick}
    >
      {props.busy ? <Spinner /> : <Icon name={props.icon} />}
      {props.label}
    </button>
  );
}

function EndedScreen() {
  const state = useApp((s) => s);
  const renewing = useBusy("renew");
  const checking = useBusy("renew:check");
  const kind = subscriptionEnd(state);
  const t = endedTexts(kind, state);
  const ownProxy = record(state.profiles)?.ownProxy != null;
  return (
    <div className="state ended" data-state="ended" data-kind={kind ?? "ended"}>
      <SplashMark dim={kind !== "wait"} />
      <h1 className="state-title">{t.title}</h1>
      {t.when && <p className="ended-when">{t.when}</p>}
      <p className="state-text">{typeset(t.text)}</p>
      <div className="state-actions">
        <BusyButton busy={renewing} icon="calendar" label="Продлить" primary onClick={() => void renewSubscription()} />
        <BusyButton
          busy={checking}
          icon="refresh"
          label={`Я продлил${nb}— проверить`}
          onClick={() => void checkRenewal()}
        />
        <BusyButton busy={false} icon="send" label="Написать в поддержку" onClick={() => navigate("support")} />
        {ownProxy && (
          <button type="button" className="link-quiet" onClick={() => void connectServer("own")}>
            Подключить свой прокси
          </button>
        )}
      </div>
    </div>
  );
}

registerScreen("ended", EndedScreen);
