// The kill switch's sheet: what it blocks in the current mode, and an acknowledgement before it is turned on.
import { useEffect, useState } from "react";
import { Icon, type IconName } from "../controls/icons";
import { Sheet } from "../controls/overlays";
import { useApp } from "../frame/app-state";
import { useFeatures } from "../frame/features";
import { closeKillSwitchSheet, confirmKillSwitch, markKillSwitchRead } from "../frame/settings";
import { registerSheet } from "../root/screens";

const nb = "\u00a0";

interface Point {
  icon: IconName;
  title: string;
  text: string;
}

const noVpn: Point = {
  icon: "shield",
  title: `Нет VPN${nb}— нет интернета`,
  text: "Если VPN отключится сам или сервер не ответит, интернет вернётся, когда VPN подключится или вы нажмёте «Отключить».",
};
const proxyOnly: Point = {
  icon: "window",
  title: `Интернет${nb}— только через прокси`,
  text: "Интернет будет только у программ, которые идут через прокси (браузеры). У остальных, например у игр, его не будет.",
};
const games: Point = {
  icon: "gamepad",
  title: "Игра может вылететь",
  text: "Если во время игры включить или выключить VPN или сменить сервер, игра на несколько секунд потеряет связь.",
};

export function KillSwitchSheet() {
  const f = useFeatures();
  const open = useApp((s) => s.sheet === "killSwitch");
  const read = useApp((s) => s.ksRead);
  const liveMode = useApp((s) => (s.settings?.mode as string | undefined) ?? s.status?.mode ?? "tun");
  // The points stay as they were while the sheet closes.
  const [mode, setMode] = useState(liveMode);
  useEffect(() => {
    if (open) setMode(liveMode);
  }, [open, liveMode]);
  if (!f.killSwitch) return null;
  const points = mode === "proxy" ? [proxyOnly] : f.gamesOnly ? [noVpn, games] : [noVpn];

  return (
    <Sheet open={open} onClose={closeKillSwitchSheet} title="Kill switch">
      <div
        className="ks-body"
        onKeyDown={(e) => {
          if (e.key !== "Enter" || (e.target as HTMLElement).closest("button")) return;
          e.preventDefault();
          confirmKillSwitch();
        }}
      >
        <p className="ks-intro" data-stagger>
          Пока VPN включён, интернет работает только через него.
        </p>
        <ul className="ks-points" data-stagger>
          {points.map((p) => (
            <li key={p.title}>
              <span className="ks-icon" aria-hidden="true">
                <Icon name={p.icon} />
              </span>
              <span>
                <b>{p.title}</b>
                <span className="ks-text">{p.text}</span>
              </span>
            </li>
          ))}
        </ul>
        <label className="ks-read" data-stagger>
          <input
            type="checkbox"
            checked={read}
            data-autofocus
            onChange={(e) => markKillSwitchRead(e.currentTarget.checked)}
          />
          <span>Я прочитал</span>
        </label>
        <div className="ks-actions" data-stagger>
          <button type="button" className="btn btn-primary btn-block" disabled={!read} onClick={confirmKillSwitch}>
            Включить
          </button>
          <button type="button" className="btn btn-secondary btn-block" onClick={closeKillSwitchSheet}>
            Отмена
          </button>
        </div>
      </div>
    </Sheet>
  );
}

registerSheet(KillSwitchSheet);
