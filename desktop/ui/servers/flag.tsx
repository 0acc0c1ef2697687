// A server's square badge: its country's flag drawn inline, a bolt for the automatic choice, a lock for the own
// proxy and a globe for a country without a drawing.
import type { ReactNode } from "react";
import { Icon } from "../controls/icons";
import { isAutoProfile, type Profile } from "../frame/servers";

type Layer = { x?: number; y?: number; w?: number; h?: number; fill: string };

// Bands on the 24 x 16 field, bottom first; width and height default to the whole field.
const bands: Record<string, readonly Layer[]> = {
  DE: [{ fill: "#000" }, { y: 5.33, h: 5.34, fill: "#DD0000" }, { y: 10.67, h: 5.33, fill: "#FFCE00" }],
  NL: [{ fill: "#fff" }, { h: 5.33, fill: "#AE1C28" }, { y: 10.67, h: 5.33, fill: "#21468B" }],
  PL: [{ fill: "#fff" }, { y: 8, h: 8, fill: "#DC143C" }],
  SE: [{ fill: "#006AA7" }, { x: 7, w: 3.2, fill: "#FECC00" }, { y: 6.4, h: 3.2, fill: "#FECC00" }],
  LT: [{ fill: "#FDB913" }, { y: 5.33, h: 5.34, fill: "#006A44" }, { y: 10.67, h: 5.33, fill: "#C1272D" }],
  CZ: [{ fill: "#fff" }, { y: 8, h: 8, fill: "#D7141A" }],
  MK: [{ fill: "#D20000" }],
  RU: [{ fill: "#fff" }, { y: 5.33, h: 5.34, fill: "#0039A6" }, { y: 10.67, h: 5.33, fill: "#D52B1E" }],
  US: [
    { fill: "#fff" },
    ...[0, 2.46, 4.92, 7.38, 9.85, 12.31, 14.77].map((y) => ({ y, h: 1.23, fill: "#B22234" })),
    { w: 10.4, h: 8.6, fill: "#3C3B6E" },
  ],
  EU: [{ fill: "#003399" }],
  FI: [{ fill: "#fff" }, { x: 6.6, w: 3.4, fill: "#002F6C" }, { y: 6.3, h: 3.4, fill: "#002F6C" }],
  FR: [{ fill: "#fff" }, { w: 8, fill: "#0055A4" }, { x: 16, w: 8, fill: "#EF4135" }],
  EE: [{ fill: "#fff" }, { h: 5.33, fill: "#0072CE" }, { y: 5.33, h: 5.34, fill: "#000" }],
  LV: [{ fill: "#9E3039" }, { y: 6.4, h: 3.2, fill: "#fff" }],
  AT: [{ fill: "#fff" }, { h: 5.33, fill: "#ED2939" }, { y: 10.67, h: 5.33, fill: "#ED2939" }],
};

const usStars: readonly [number, number][] = [
  [2, 2],
  [5.2, 2],
  [8.4, 2],
  [3.6, 4.3],
  [6.8, 4.3],
  [2, 6.6],
  [5.2, 6.6],
  [8.4, 6.6],
];

const euStars = Array.from({ length: 12 }, (_, k): [number, number] => [
  Number((12 + 4.6 * Math.sin((2 * Math.PI * k) / 12)).toFixed(2)),
  Number((8 - 4.6 * Math.cos((2 * Math.PI * k) / 12)).toFixed(2)),
]);

// What bands cannot say: the Czech wedge, the Macedonian sun and the stars.
function marks(code: string): ReactNode {
  const dots = (at: readonly [number, number][], r: number, fill: string) =>
    at.map(([cx, cy]) => <circle key={`${cx},${cy}`} cx={cx} cy={cy} r={r} fill={fill} />);
  if (code === "CZ") return <path d="M0 0 12 8 0 16z" fill="#11457E" />;
  if (code === "US") return dots(usStars, 0.55, "#fff");
  if (code === "EU") return dots(euStars, 0.62, "#FFCC00");
  if (code !== "MK") return null;
  return (
    <>
      <path
        fill="#FFE600"
        d="M12 8 3.2 0H0v2.2zM12 8 20.8 0H24v2.2zM12 8 3.2 16H0v-2.2zM12 8 20.8 16H24v-2.2zM12 8 10.5 0h3zM12 8 10.5 16h3zM12 8 0 6.8v2.4zM12 8 24 6.8v2.4z"
      />
      <circle cx={12} cy={8} r={3.4} fill="#D20000" />
      <circle cx={12} cy={8} r={2.8} fill="#FFE600" />
    </>
  );
}

// The square shows the part of the field that keeps the canton, wedge or cross in sight.
const cropLeft: Record<string, number> = { US: 2, CZ: 2, SE: 2, FI: 2 };

export function ServerFlag({ profile, className }: { profile: Profile | null | undefined; className?: string }) {
  const cls = (extra: string) => ["flag", extra, className].filter(Boolean).join(" ");
  if (profile?.kind === "own")
    return (
      <span className={cls("flag-auto")} aria-hidden="true">
        <Icon name="lock" />
      </span>
    );
  if (!profile || isAutoProfile(profile))
    return (
      <span className={cls("flag-auto")} aria-hidden="true">
        <Icon name="bolt" />
      </span>
    );
  const code = (profile.country ?? "").trim().toUpperCase();
  const layers = bands[code];
  if (!layers)
    return (
      <span className={cls("flag-globe")} aria-hidden="true" title={code || undefined}>
        <Icon name="globe" />
      </span>
    );
  return (
    <span className={cls("")} aria-hidden="true" data-country={code}>
      <svg viewBox={`${cropLeft[code] ?? 4} 0 16 16`} preserveAspectRatio="xMidYMid slice" aria-hidden="true">
        {layers.map((l, i) => (
          <rect key={i} x={l.x ?? 0} y={l.y ?? 0} width={l.w ?? 24} height={l.h ?? 16} fill={l.fill} />
        ))}
        {marks(code)}
      </svg>
    </span>
  );
}
