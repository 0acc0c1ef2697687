// The servers sheet: the subscription's servers in their groups, with measured delays and the current one marked.
import { Spinner } from "../controls/basic";
import { Icon } from "../controls/icons";
import { Sheet } from "../controls/overlays";
import { appStore, isBusyState, useApp, type PingResult } from "../frame/app-state";
import { singleFlight, useBusy } from "../frame/flight";
import { Method } from "../frame/names";
import {
  autoProfile,
  chosenProfileId,
  cleanServerName,
  groupProfiles,
  profileList,
  type Profile,
} from "../frame/servers";
import { showToast, toastCallError } from "../frame/toast";
import { svcCall } from "../frame/transport";
import { registerSheet } from "../root/screens";
import { pickServer } from "../main/connect";
import { useFeatures } from "../frame/features";
import { OwnProxySection } from "../ownproxy/sheet";

const nb = "\u00a0";

export type PingGrade = "good" | "fair" | "poor" | "down";

export function pingGrade(r: PingResult | undefined): PingGrade | null {
  if (!r) return null;
  if (r.ms < 0 || (r.verdict !== undefined && r.verdict !== "ok")) return "down";
  if (r.ms < 150) return "good";
  if (r.ms < 400) return "fair";
  return "poor";
}

function pingResults(value: unknown): PingResult[] {
  const list = (value as { results?: unknown } | null)?.results;
  const raw = Array.isArray(value) ? value : Array.isArray(list) ? list : [];
  return raw.filter(
    (r): r is PingResult =>
      typeof r === "object" &&
      r !== null &&
      typeof (r as PingResult).id === "string" &&
      typeof (r as PingResult).ms === "number",
  );
}

export function pingServers(ids?: string[]): Promise<void | undefined> {
  const one = ids?.length === 1 ? ids[0] : undefined;
  return singleFlight(one ? `ping:${one}` : "ping", async () => {
    if (isBusyState(appStore.get().status)) {
      showToast("Замерим, когда закончится подключение", "info");
      return;
    }
    try {
      const answer = await svcCall(Method.profilesPing, ids ? { ids } : {});
      const results = pingResults(answer);
      const pings = { ...appStore.get().pings };
      for (const r of results) pings[r.id] = r;
      appStore.set({ pings, pingAt: Date.now() });
      if (one && !results.some((r) => r.id === one)) showToast("Этот сервер замерить нельзя", "info");
    } catch (e) {
      toastCallError(e, "Не удалось замерить: ");
    }
  });
}

function refreshProfiles(): Promise<void | undefined> {
  return singleFlight("profilesRefresh", async () => {
    appStore.set({ profilesBusy: true });
    try {
      const profiles = await svcCall(Method.profilesRefresh, null);
      appStore.set({ profiles });
    } catch (e) {
      toastCallError(e, "Не удалось обновить список: ");
    } finally {
      appStore.set({ profilesBusy: false });
    }
  });
}

function PingBadge({ id }: { id: string }) {
  const result = useApp((s) => s.pings[id]);
  const ownBusy = useBusy(`ping:${id}`);
  const allBusy = useBusy("ping");
  const grade = pingGrade(result);
  if (ownBusy || (!grade && allBusy))
    return <span className="ping-badge" data-grade="wait" role="img" aria-label="Замеряем" />;
  if (!grade || !result) return null;
  let text = `${Math.round(result.ms)}${nb}мс`;
  let tip = "Время TCP-соединения с сервером напрямую";
  if (grade === "down" && result.verdict === "error") {
    text = "не проверить";
    tip = "Проверить не удалось: соединение запретил сам компьютер (фаервол, антивирус) или нет сети";
  } else if (grade === "down") {
    text = "нет связи";
    tip = "Сервер не ответил из вашей сети";
  }
  return (
    <span className="ping-badge" data-grade={grade} title={tip}>
      {text}
    </span>
  );
}

function ServerRow({ profile, current }: { profile: Profile; current: boolean }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={current}
      className="server-row"
      data-profile-id={profile.id}
      onClick={() => void pickServer(profile.id)}
    >
      <span className="server-mark" aria-hidden="true">
        {profile.country ? (
          profile.country.slice(0, 2).toUpperCase()
        ) : (
          <Icon name={profile.kind === "auto" ? "bolt" : "globe"} />
        )}
      </span>
      <span className="server-row-name">{cleanServerName(profile.name)}</span>
      <PingBadge id={profile.id} />
      <span className="server-row-check" aria-hidden="true">
        {current && <Icon name="check" />}
      </span>
    </button>
  );
}

export function ServersSheet() {
  const f = useFeatures();
  const open = useApp((s) => s.sheet === "servers");
  const raw = useApp((s) => s.profiles);
  const st = useApp((s) => s.status);
  const last = useApp((s) => s.settings?.lastProfileId);
  const busy = useApp((s) => s.profilesBusy);
  const pinging = useBusy("ping");
  const changing = isBusyState(st);
  const list = profileList(raw);
  const loaded = raw !== null && raw !== undefined;
  const groups = groupProfiles(list.profiles);
  const auto = groups.auto.length > 0 ? groups.auto : [autoProfile];
  const current = st?.profileId && st.state !== "disconnected" ? st.profileId : chosenProfileId(last, list);
  const close = () => appStore.set({ sheet: null });

  const actions = (
    <>
      <button
        type="button"
        className="btn btn-secondary btn-sm"
        aria-label="Пинг серверов"
        title={changing ? "Замерим, когда закончится подключение" : "Замерить время соединения с каждым сервером"}
        disabled={pinging || !loaded || changing}
        onClick={() => void pingServers()}
      >
        {pinging ? <Spinner /> : <Icon name="signal" />}
        Пинг
      </button>
      <button
        type="button"
        className="icon-btn"
        aria-label="Обновить список"
        title="Обновить список"
        disabled={busy || changing}
        onClick={() => void refreshProfiles()}
      >
        <Icon name="refresh" className={busy ? "spin" : undefined} />
      </button>
    </>
  );

  return (
    <Sheet open={open} onClose={close} title="Серверы" actions={actions} tall>
      {loaded ? (
        <div className="server-list" role="radiogroup" aria-label="Серверы">
          {auto.map((p) => (
            <ServerRow key={p.id} profile={p} current={p.id === current} />
          ))}
          {groups.servers.length > 0 && (
            <>
              <div className="server-section" data-stagger>
                Серверы
              </div>
              {groups.servers.map((p) => (
                <ServerRow key={p.id} profile={p} current={p.id === current} />
              ))}
            </>
          )}
          {groups.mobile.length > 0 && (
            <>
              <div className="server-section" data-stagger>
                Мобильный интернет
              </div>
              {groups.mobile.map((p) => (
                <ServerRow key={p.id} profile={p} current={p.id === current} />
              ))}
            </>
          )}
          {f.ownProxy && <OwnProxySection currentId={current} />}
          <p className="server-foot">
            Пинг{nb}— время TCP-соединения с сервером напрямую. Один сервер{nb}— правой кнопкой мыши или долгим
            нажатием.
          </p>
        </div>
      ) : (
        <div className="server-wait">
          <Spinner />
          <span>Загружаем список</span>
        </div>
      )}
    </Sheet>
  );
}

registerSheet(ServersSheet);
