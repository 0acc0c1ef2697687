// The QR picture's geometry: dark modules as horizontal runs in one path, the three finder squares drawn apart.
import { encode } from "uqr";

export interface QrShape {
  size: number;
  runs: string;
  finders: ReadonlyArray<readonly [number, number]>;
}

function inFinder(x: number, y: number, n: number): boolean {
  const near = (v: number) => v < 7;
  const far = (v: number) => v >= n - 7;
  return (near(x) && near(y)) || (far(x) && near(y)) || (near(x) && far(y));
}

// Every run of dark modules outside the finders becomes one closed rectangle of height 1.
export function runPath(modules: readonly (readonly boolean[])[]): string {
  const n = modules.length;
  const parts: string[] = [];
  for (let y = 0; y < n; y++) {
    const row = modules[y]!;
    let x = 0;
    while (x < n) {
      if (!row[x] || inFinder(x, y, n)) {
        x++;
        continue;
      }
      const start = x;
      while (x < n && row[x] && !inFinder(x, y, n)) x++;
      const len = x - start;
      parts.push(`M${start} ${y}h${len}v1h${-len}z`);
    }
  }
  return parts.join("");
}

export function qrShape(text: string): QrShape {
  const qr = encode(text, { ecc: "M", border: 0 });
  const n = qr.size;
  return {
    size: n,
    runs: runPath(qr.data),
    finders: [
      [0, 0],
      [n - 7, 0],
      [0, n - 7],
    ],
  };
}

function roundedRect(x: number, y: number, w: number, r: number): string {
  return (
    `M${x + r} ${y}h${w - 2 * r}a${r} ${r} 0 0 1 ${r} ${r}v${w - 2 * r}a${r} ${r} 0 0 1 ${-r} ${r}` +
    `h${-(w - 2 * r)}a${r} ${r} 0 0 1 ${-r} ${-r}v${-(w - 2 * r)}a${r} ${r} 0 0 1 ${r} ${-r}z`
  );
}

// A finder square's ring: the outer 7 x 7 square with the 5 x 5 hole cut by the even-odd rule.
export function finderRing(x: number, y: number): string {
  return roundedRect(x, y, 7, 2) + roundedRect(x + 1, y + 1, 5, 1.2);
}
