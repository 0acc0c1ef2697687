// Draws a text as a QR code in vector form, with rounded finder squares in the brand's blue.
import { useMemo } from "react";
import { finderRing, qrShape } from "./qr";

const dark = "#0A0E14";
const centre = "#1B45D6";

export function QrPicture({ text, label }: { text: string; label: string }) {
  const shape = useMemo(() => qrShape(text), [text]);
  const n = shape.size;
  return (
    <svg
      className="qr-picture"
      viewBox={`-1 -1 ${n + 2} ${n + 2}`}
      role="img"
      aria-label={label}
      shapeRendering="crispEdges"
    >
      <path d={shape.runs} fill={dark} />
      {shape.finders.map(([x, y]) => (
        <g key={`${x}-${y}`} shapeRendering="geometricPrecision">
          <path d={finderRing(x, y)} fill={dark} fillRule="evenodd" />
          <rect x={x + 2} y={y + 2} width={3} height={3} rx={0.9} fill={centre} />
        </g>
      ))}
    </svg>
  );
}
