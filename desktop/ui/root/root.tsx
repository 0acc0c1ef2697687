// The root view: screen selection, title bar, the shared dialog, banner and toast, and the window edge.
import { useEffect, useMemo, useState } from "react";
import { ConfirmDialog, PendingBar, Toast, type ConfirmSpec } from "../controls/overlays";
import { Swap } from "../controls/presence";
import { animate, ease, reducedMotion, staggerIn } from "../controls/motion";
import { connectionHeld, subscriptionEnd } from "../frame/account";
import { appStore, useApp } from "../frame/app-state";
import { isMobileProfile, profileList, shownProfile } from "../frame/servers";
import { useGamesEdge } from "../games/views";
import { requestReconnect } from "../route/route";
import { featuresFor, hostOs } from "../frame/features";
import { setConnectionChanging, startIdleWatch } from "../frame/idle";
import { CrashGuard, CrashScreen } from "./crash";
import { screenView, sheetViews } from "./screens";
import { screenFailure, useChunksLoaded, usePrefetch, useShownScreen, watchSheetChunks } from "./chunks";
import { noInputs, selectScreen, type ScreenName } from "./select";
import { MustUpdateState, SplashState, UnavailableState, UpdatingState } from "./states";
import { TitleBar } from "./titlebar";
import { Backdrop, type BackdropTone } from "../backdrop/backdrop";
import { scrollEdges, wheelScroll } from "../backdrop/scroll";
import { WheelDebug } from "./wheel-debug";
import {
  isInstalling,
  isUpdateRequired,
  shouldOfferUpdate,
  updateOffer,
  useUpdate,
  watchUpdates,
} from "../update/store";
import { diagStore } from "../diagnostics/store";
import { useStore } from "../frame/store";
import { linkStore } from "../login/link";

const fullWindow: ReadonlySet<ScreenName> = new Set(["splash", "unavailable", "updating", "mustUpdate"]);

let lastScreen: ScreenName | null = null;

function enterScreen(el: HTMLElement, first: boolean): void {
  const children = Array.from(el.firstElementChild?.children ?? []);
  const reduced = reducedMotion();
  const fromSplash = lastScreen === "splash";
  if (first) {
    staggerIn(children, { y: reduced ? undefined : 14, step: 50, dur: 760 });
    return;
  }
  animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: 340, delay: 40, fill: "backwards" });
  if (!fromSplash && !reduced) {
    const dir = appStore.get().navDir;
    animate(el, [{ transform: `translateX(${36 * dir}px)` }, { transform: "none" }], {
      duration: 760,
      delay: 40,
      easing: ease.spring,
      fill: "backwards",
    });
  }
  staggerIn(
    children.filter((c) => !c.hasAttribute("data-late")),
    { y: reduced ? undefined : 12, delay: 80, step: 40, dur: 680 },
  );
  if (fromSplash) {
    staggerIn(
      children.filter((c) => c.hasAttribute("data-late")),
      { y: reduced ? undefined : 22, delay: 780, step: 70, dur: 860, fadeDur: 520 },
    );
  }
}

function exitScreen(el: HTMLElement): Animation | null {
  const reduced = reducedMotion();
  const splash = el.querySelector('[data-state="splash"]') !== null;
  const dir = appStore.get().navDir;
  const lite = document.documentElement.classList.contains("fx-lite");
  const to = reduced ? "none" : splash ? "scale(1.05)" : `translateX(${-28 * dir}px)${lite ? "" : " scale(0.985)"}`;
  return animate(
    el,
    [
      { opacity: 1, transform: "none" },
      { opacity: 0, transform: to },
    ],
    {
      duration: 260,
      fill: "forwards",
    },
  );
}

function EmptyScreen() {
  return <div className="screen-empty" />;
}

// A screen whose script could not be loaded fails as a screen does: the crash screen tells it.
function FailedScreen(props: { error: unknown }): never {
  throw props.error;
}

export function Root() {
  const state = useApp((s) => s);
  const f = useMemo(() => featuresFor(hostOs(state)), [state]);
  const update = useUpdate((u) => u.status);
  const diagBusy = useStore(diagStore, (d) => d.phase === "running" || d.phase === "loading");
  const chosen = selectScreen(state, f, {
    ...noInputs,
    installing: isInstalling(update),
    mustUpdate: isUpdateRequired(update),
    subscriptionEnd: subscriptionEnd(state) !== null,
    connectionHeld: connectionHeld(state.status),
  });
  const screen = useShownScreen(chosen);
  usePrefetch(screen);
  useChunksLoaded();
  const [dialog, setDialog] = useState<ConfirmSpec | null>(null);

  useEffect(() => {
    startIdleWatch();
    scrollEdges();
    wheelScroll();
    const stopSheets = watchSheetChunks();
    const stopUpdates = watchUpdates();
    return () => {
      stopSheets();
      stopUpdates();
    };
  }, []);
  useEffect(() => {
    lastScreen = screen;
  }, [screen]);

  const st = state.status;
  const changing =
    !!st?.loggedIn &&
    !state.connLost &&
    !state.justApproved &&
    (st.state === "connecting" || st.state === "reconnecting" || st.state === "disconnecting");
  useEffect(() => setConnectionChanging(changing), [changing]);

  useEffect(() => {
    if (!st?.loggedIn || (f.update && isInstalling(update))) setDialog(null);
  }, [st?.loggedIn, f.update, update]);

  const linkOpen = useStore(linkStore, (l) => l.phase !== null);
  useEffect(() => {
    if (linkOpen) setDialog(null);
  }, [linkOpen]);
  const overlay = state.sheet !== null || dialog !== null || linkOpen;
  // The offer of a downloaded version waits for a quiet main screen: no overlay, no connection change, no diagnosis.
  const offerDue =
    f.update &&
    shouldOfferUpdate(update) &&
    (screen === "main" || screen === "ended") &&
    !overlay &&
    !changing &&
    !diagBusy;
  useEffect(() => {
    if (!offerDue) return;
    const t = setTimeout(() => setDialog(updateOffer()), 900);
    return () => clearTimeout(t);
  }, [offerDue]);
  const pending = !!st?.settingsPending && !!st.loggedIn && (screen === "main" || screen === "settings") && !overlay;
  const gamesEdge = useGamesEdge();
  // Without a route in the status, a session on a mobile-network server is on the mobile route.
  const mobile =
    !!st?.loggedIn &&
    (st.state === "connecting" || st.state === "connected" || st.state === "reconnecting") &&
    (st.route === "mobile" ||
      (!st.route && isMobileProfile(shownProfile(st, state.settings?.lastProfileId, profileList(state.profiles)))));

  const up =
    !!st?.loggedIn &&
    !state.connLost &&
    !state.justApproved &&
    (st.state === "connecting" || st.state === "connected" || st.state === "reconnecting");
  let tone: BackdropTone = "idle";
  if (st?.loggedIn && screen !== "ended") {
    if (st.state === "connected") tone = "ok";
    else if (st.state === "reconnecting" && st.restartFor !== "games") tone = "warn";
    else if (st.state === "error") tone = "err";
  }

  let body;
  if (screen === "splash") body = <SplashState />;
  else if (screen === "unavailable") body = <UnavailableState />;
  else if (screen === "updating") body = <UpdatingState version={update?.version ?? null} />;
  else if (screen === "mustUpdate") body = <MustUpdateState />;
  else {
    const failure = screenFailure(screen);
    const View = screenView(screen) ?? EmptyScreen;
    body = (
      <CrashGuard resetKey={screen}>
        {failure !== undefined ? <FailedScreen error={failure} /> : <View confirm={setDialog} />}
      </CrashGuard>
    );
  }

  return (
    <div
      className="app"
      data-route={mobile ? "mobile" : undefined}
      data-games={gamesEdge || undefined}
      data-pending={pending || undefined}
      data-screen={screen}
    >
      <Backdrop up={up} tone={tone} warm={mobile} start={screen !== "splash"} />
      {/* The title bar comes first in the Tab order, as it stands first on the window; its layer keeps it on top. */}
      <div className="titlebar-wrap" inert={overlay}>
        <TitleBar screen={screen} />
      </div>
      <div className="screens" inert={overlay}>
        <Swap swapKey={screen} layerClass="screen-layer" enter={enterScreen} exit={exitScreen}>
          {/* A scroller is no Tab stop of its own: its controls are, and the focus scrolls it to them. */}
          <div className={fullWindow.has(screen) ? "screen screen-state" : "screen"} data-screen={screen} tabIndex={-1}>
            {body}
          </div>
        </Swap>
      </div>
      {sheetViews().map((SheetView, i) => (
        <SheetView key={i} />
      ))}
      <ConfirmDialog spec={dialog} onClose={() => setDialog(null)} />
      <PendingBar
        shown={pending}
        text="Применится после переподключения"
        action="Переподключить сейчас"
        onAction={() => void requestReconnect()}
      />
      <Toast toast={state.toast} />
      <div className="window-edge" aria-hidden="true" />
      <WheelDebug />
    </div>
  );
}

// The whole window's guard: a failure of the root shows the crash screen with a plain title bar.
export function WholeWindow() {
  return (
    <CrashGuard
      whole
      fallback={(text) => (
        <div className="app">
          <div className="titlebar-wrap">
            <TitleBar screen="main" plain />
          </div>
          <div className="screens">
            <div className="screen-layer">
              <div className="screen">
                <CrashScreen text={text} />
              </div>
            </div>
          </div>
        </div>
      )}
    >
      <Root />
    </CrashGuard>
  );
}
