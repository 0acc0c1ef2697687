// The servers sheet: the subscription's servers in their groups, with measured delays and the current one marked.
import { RenewButton } from "../account/renew-button";
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type PointerEvent as ReactPointerEvent,
} from "react";
import { Spinner } from "../controls/basic";
import { animate, ease, reducedMotion } from "../controls/motion";
import { Icon } from "../controls/icons";
import { Sheet } from "../controls/overlays";
import { appStore, isActiveState, isBusyState, useApp, type Status } from "../frame/app-state";
import { singleFlight, useBusy } from "../frame/flight";
import {
  autoProfile,
  chosenProfileId,
  groupProfiles,
  needsMobileMark,
  profileHint,
  profileLabel,
  profileList,
  withMobileTwins,
  type Profile,
} from "../frame/servers";
import { formatGb } from "../frame/format";
import { mobileAvailable, mobileTrafficUsedUp, packageLeft } from "../route/route";
import { ServerFlag } from "./flag";
import { pingGrade, pingServers } from "./ping";
import { loadProfiles } from "../frame/loaders";
import { registerSheet } from "../root/screens";
import { connectServer, pickServer } from "../main/connect";
import { useFeatures } from "../frame/features";
import { OwnProxySection } from "../ownproxy/sheet";

const nb = "\u00a0";

function refreshProfiles(): Promise<void | undefined> {
  return singleFlight("profilesRefresh", () => loadProfiles(true));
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

// A press held for 500 ms opens the menu; the click that ends it is swallowed so that it does not also pick.
function useLongPress(open: (x: number, y: number) => void) {
  const press = useRef<{ id: number; x: number; y: number; timer: number } | null>(null);
  const swallowUntil = useRef(0);
  const stop = () => {
    if (press.current) clearTimeout(press.current.timer);
    press.current = null;
  };
  return {
    swallows: () => Date.now() < swallowUntil.current,
    handlers: {
      onPointerDown: (e: ReactPointerEvent) => {
        if (!e.isPrimary || e.button !== 0) return;
        stop();
        const { clientX: x, clientY: y, pointerId: id } = e;
        const timer = window.setTimeout(() => {
          press.current = null;
          swallowUntil.current = Number.POSITIVE_INFINITY;
          open(x, y);
        }, longPressMs);
        press.current = { id, x, y, timer };
      },
      onPointerMove: (e: ReactPointerEvent) => {
        const p = press.current;
        if (p && p.id === e.pointerId && Math.hypot(e.clientX - p.x, e.clientY - p.y) > 8) stop();
      },
      onPointerUp: () => {
        stop();
        if (swallowUntil.current === Number.POSITIVE_INFINITY) swallowUntil.current = Date.now() + 120;
      },
      onPointerLeave: stop,
      onPointerCancel: stop,
    },
  };
}

const longPressMs = 500;

function ServerRow(props: { profile: Profile; current: boolean; onMenu: (id: string, x: number, y: number) => void }) {
  const { profile, current } = props;
  const hint = profileHint(profile);
  const mark = needsMobileMark(profile);
  const check = useRef<HTMLSpanElement>(null);
  const wasCurrent = useRef(current);
  const long = useLongPress((x, y) => props.onMenu(profile.id, x, y));
  useLayoutEffect(() => {
    const el = check.current;
    if (current && !wasCurrent.current && el && !reducedMotion())
      animate(el, [{ transform: "scale(0) rotate(-60deg)" }, { transform: "none" }], {
        duration: 620,
        easing: ease.spring,
      });
    wasCurrent.current = current;
  }, [current]);
  return (
    <button
      type="button"
      role="radio"
      aria-checked={current}
      className="server-row"
      data-profile-id={profile.id}
      title={profileLabel(profile)}
      {...long.handlers}
      onClick={() => {
        if (!long.swallows()) void pickServer(profile.id);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        const r = e.currentTarget.getBoundingClientRect();
        const fromKeys = e.clientX === 0 && e.clientY === 0;
        props.onMenu(
          profile.id,
          fromKeys ? r.left + r.width / 2 : e.clientX,
          fromKeys ? r.top + r.height * 0.7 : e.clientY,
        );
      }}
    >
      <ServerFlag profile={profile} />
      <span className="server-row-text">
        <span className="server-row-name">{profileLabel(profile)}</span>
        {(mark || hint) && (
          <span className="server-row-sub">
            {mark && (
              <span className="chip" data-tone="mobile">
                Мобильный интернет
              </span>
            )}
            {hint && <span className="server-row-hint">{hint}</span>}
          </span>
        )}
      </span>
      <PingBadge id={profile.id} />
      <span ref={check} className="server-row-check" aria-hidden="true">
        {current && <Icon name="check" />}
      </span>
    </button>
  );
}

type MenuAt = { id: string; x: number; y: number };

// Flipped to the other side of the point where it would cross the sheet's edge, then kept 8 px inside it.
export function placeMenu(
  at: { x: number; y: number },
  size: { w: number; h: number },
  box: { left: number; top: number; right: number; bottom: number },
): { x: number; y: number; originX: "left" | "right"; originY: "top" | "bottom" } {
  const flipX = at.x + size.w > box.right - 8;
  const flipY = at.y + size.h > box.bottom - 8;
  const x0 = flipX ? at.x - size.w : at.x;
  const y0 = flipY ? at.y - size.h : at.y;
  const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, Math.max(lo, hi)));
  return {
    x: clamp(x0, box.left + 8, box.right - 8 - size.w),
    y: clamp(y0, box.top + 8, box.bottom - 8 - size.h),
    originX: flipX ? "right" : "left",
    originY: flipY ? "bottom" : "top",
  };
}

function ServerMenu(props: { at: MenuAt; profile: Profile; st: Status | null; onClose: (refocus: boolean) => void }) {
  const { at, profile, st } = props;
  const ref = useRef<HTMLDivElement>(null);
  const changing = isBusyState(st);
  const active = isActiveState(st);
  const onIt = active && st?.profileId === profile.id && !st.switching;
  const goingTo =
    (st?.state === "connecting" && st.profileId === profile.id) || (active && st?.switching?.profileId === profile.id);
  const connect = onIt
    ? { label: "Подключено", icon: "check" as const, off: true }
    : goingTo
      ? { label: "Подключаемся", icon: "check" as const, off: true }
      : { label: "Подключиться", icon: "bolt" as const, off: false };
  const pingOff = profile.kind === "auto" || changing;
  const close = props.onClose;

  useLayoutEffect(() => {
    const el = ref.current;
    const sheet = document.querySelector(".sheet:not([inert])");
    if (!el || !sheet) return;
    const p = placeMenu(at, { w: el.offsetWidth, h: el.offsetHeight }, sheet.getBoundingClientRect());
    el.style.left = `${p.x}px`;
    el.style.top = `${p.y}px`;
    el.style.transformOrigin = `${p.originX} ${p.originY}`;
    animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: 140, fill: "backwards" });
    if (!reducedMotion())
      animate(el, [{ transform: "scale(0.9)" }, { transform: "none" }], { duration: 420, easing: ease.spring });
    el.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus({ preventScroll: true });
  }, [at]);

  useEffect(() => {
    const outside = (e: Event) => {
      if (!ref.current?.contains(e.target as Node)) close(false);
    };
    document.addEventListener("pointerdown", outside, true);
    document.addEventListener("contextmenu", outside, true);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      document.removeEventListener("contextmenu", outside, true);
    };
  }, [close]);

  const onKey = (e: ReactKeyboardEvent) => {
    if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      e.stopPropagation();
      close(true);
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const items = Array.from(ref.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? []);
    if (items.length === 0) return;
    const i = items.indexOf(document.activeElement as HTMLButtonElement);
    const next = e.key === "ArrowDown" ? (i + 1) % items.length : (i - 1 + items.length) % items.length;
    items[next]?.focus();
  };

  const label = profileLabel(profile);
  return (
    <div ref={ref} className="server-menu" role="menu" aria-label={label} onKeyDown={onKey}>
      <div className="server-menu-title" aria-hidden="true">
        {label}
      </div>
      <button
        type="button"
        role="menuitem"
        className="server-menu-item"
        disabled={pingOff}
        title={changing ? "Замерим, когда закончится подключение" : "Замерить время соединения с этим сервером"}
        onClick={() => {
          close(true);
          void pingServers([profile.id]);
        }}
      >
        <Icon name="signal" />
        Пинг
      </button>
      <button
        type="button"
        role="menuitem"
        className="server-menu-item"
        disabled={connect.off}
        onClick={() => {
          close(false);
          void connectServer(profile.id);
        }}
      >
        <Icon name={connect.icon} />
        {connect.label}
      </button>
    </div>
  );
}

function MobileHead({ account }: { account: unknown }) {
  const left = packageLeft(account);
  return (
    <div className="server-section server-section-row" data-stagger>
      <span>Мобильный интернет</span>
      {left !== null ? (
        <span className="server-section-aside">осталось {formatGb(left)}</span>
      ) : (
        <span className="chip">отдельный трафик</span>
      )}
    </div>
  );
}

function MobileOffer() {
  return (
    <div className="card server-offer" data-stagger>
      <b>Подключить Мобильный интернет</b>
      <span>Работает, когда мобильная сеть пропускает только российские сайты. Отдельный пакет ГБ.</span>
      <RenewButton label="Подключить" />
    </div>
  );
}

export function ServersSheet() {
  const f = useFeatures();
  const open = useApp((s) => s.sheet === "servers");
  const raw = useApp((s) => s.profiles);
  const st = useApp((s) => s.status);
  const account = useApp((s) => s.account);
  const last = useApp((s) => s.settings?.lastProfileId);
  const busy = useApp((s) => s.profilesBusy);
  const pinging = useBusy("ping");
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const changing = isBusyState(st);
  const list = profileList(raw);
  const loaded = raw !== null && raw !== undefined;
  const groups = groupProfiles(list.profiles);
  const auto = groups.auto.length > 0 ? groups.auto : [autoProfile];
  const current = st?.profileId && st.state !== "disconnected" ? st.profileId : chosenProfileId(last, list);
  const mobile = withMobileTwins(groups.mobile, current, mobileTrafficUsedUp(account));
  const close = () => appStore.set({ sheet: null });
  const closeMenu = useCallback((refocus: boolean) => {
    setMenu((m) => {
      if (m && refocus)
        document.querySelector<HTMLElement>(`.server-row[data-profile-id="${CSS.escape(m.id)}"]`)?.focus();
      return null;
    });
  }, []);
  useEffect(() => {
    if (!open) setMenu(null);
  }, [open]);
  const menuProfile = menu ? [...auto, ...groups.servers, ...mobile].find((p) => p.id === menu.id) : undefined;
  const row = (p: Profile) => (
    <ServerRow key={p.id} profile={p} current={p.id === current} onMenu={(id, x, y) => setMenu({ id, x, y })} />
  );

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
    <Sheet
      open={open}
      onClose={close}
      title="Серверы"
      actions={actions}
      tall
      overlay={menu && menuProfile ? <ServerMenu at={menu} profile={menuProfile} st={st} onClose={closeMenu} /> : null}
    >
      {loaded ? (
        <div className="server-list" role="radiogroup" aria-label="Серверы">
          {auto.map(row)}
          {groups.servers.length > 0 && (
            <>
              <div className="server-section" data-stagger>
                Серверы
              </div>
              {groups.servers.map(row)}
            </>
          )}
          <MobileHead account={account} />
          {mobile.map(row)}
          {mobile.length === 0 && !mobileAvailable(account, raw) ? (
            <MobileOffer />
          ) : (
            <p className="server-note" data-stagger>
              Для мобильной сети, которая пропускает только российские сайты. Трафик{nb}— из пакета ГБ.
            </p>
          )}
          {f.ownProxy && <OwnProxySection currentId={current} />}
          <p className="server-foot">
            Пинг{nb}— время TCP-соединения с сервером напрямую. Один сервер{nb}—{" "}
            {f.phone ? "долгим нажатием" : "правой кнопкой мыши или долгим нажатием"}.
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
