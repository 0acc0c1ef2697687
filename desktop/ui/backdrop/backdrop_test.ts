import { describe, expect, it } from "vitest";
import { rippleAt, waveField } from "./backdrop";
import { liteEffects } from "./effects";
import { edgeFades, wheelKind } from "./scroll";

describe("the intro wave's field", () => {
  it("lays at most 4000 dots from the near row back, and puts the impact at 68 % of the height", () => {
    const f = waveField(420, 304);
    expect(f.count).toBeGreaterThan(500);
    expect(f.count).toBeLessThanOrEqual(4000);
    expect(f.z[0]).toBeCloseTo(0.985);
    expect(f.horizon + f.f / f.impactZ).toBeCloseTo(0.68 * 304);
    // The same seed gives the same field.
    expect(Array.from(waveField(420, 304).phase.slice(0, 5))).toEqual(Array.from(f.phase.slice(0, 5)));
  });

  it("ripples only near the wavefront and not before the impact", () => {
    expect(rippleAt(0.5, 0)).toBe(0);
    expect(rippleAt(2.2 * 0.5, 0.5)).toBeGreaterThan(0);
    expect(rippleAt(2.2 * 0.5 + 4 * 0.3 + 0.01, 0.5)).toBe(0);
    expect(rippleAt(2.2 * 0.5 - 5 * 0.3 - 0.01, 0.5)).toBe(0);
  });
});

describe("scroll edges", () => {
  it.each([
    [0, 1000, 600, { top: 0, bottom: 40 }],
    [10, 1000, 600, { top: 22, bottom: 40 }],
    [390, 1000, 600, { top: 56, bottom: 10 }],
    [0, 601, 600, { top: 0, bottom: 0 }],
  ])("at %d of %d in %d: %j", (top, height, client, fades) => expect(edgeFades(top, height, client)).toEqual(fades));
});

describe("wheel or touchpad", () => {
  it.each([
    [{ deltaMode: 1, deltaY: 3 }, null, "wheel"],
    [{ deltaMode: 0, deltaY: 100 }, null, "wheel"],
    [{ deltaMode: 0, deltaY: 100 }, 80, "touchpad"],
    [{ deltaMode: 0, deltaY: 4.5 }, null, "touchpad"],
    [{ deltaMode: 0, deltaY: 100, wheelDeltaY: -120 }, null, "wheel"],
    [{ deltaMode: 0, deltaY: 100, wheelDeltaY: -100 }, null, "touchpad"],
  ] as const)("%j after a touchpad %j ms ago is a %s", (e, gap, kind) => expect(wheelKind(e, gap)).toBe(kind));
});

describe("lighter effects", () => {
  it.each([
    ["lite", false, true],
    ["full", true, false],
    [undefined, true, true],
    [undefined, false, false],
  ] as const)("choice %j with the page flag %j: %j", (choice, flag, lite) =>
    expect(liteEffects(choice, { fxLite: flag, debugWheel: false })).toBe(lite),
  );
});
