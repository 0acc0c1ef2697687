import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { CrashGuard, CrashTestHint } from "./crash";
import { applyInsets } from "./phone";
import { appStore, initialAppState } from "../frame/app-state";
import { setTransportForTest, type ShellTransport } from "../frame/transport";
import { recentErrors } from "../frame/report";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

function Broken(): never {
  throw new Error("screen broke");
}

describe("CrashGuard", () => {
  it("shows the crash screen for a failed screen, logs it as the screen's failure, and resets on a new screen", () => {
    act(() =>
      root.render(
        <CrashGuard resetKey="settings">
          <Broken />
        </CrashGuard>,
      ),
    );
    expect(host.querySelector(".crash-title")?.textContent).toBe("Что-то пошло не так");
    expect(recentErrors().at(-1)?.text).toMatch(/^экран: Error: screen broke/);

    act(() =>
      root.render(
        <CrashGuard resetKey="main">
          <p>главный</p>
        </CrashGuard>,
      ),
    );
    expect(host.textContent).toBe("главный");
  });

  it("counts a failure without an error object as an unknown error", () => {
    function ThrowsNothing(): never {
      throw undefined;
    }
    act(() =>
      root.render(
        <CrashGuard whole>
          <ThrowsNothing />
        </CrashGuard>,
      ),
    );
    expect(recentErrors().at(-1)?.text).toMatch(/^окно: неизвестная ошибка/);
  });
});

describe("the crash screen on each host", () => {
  afterEach(() => {
    setTransportForTest(null);
    appStore.set(initialAppState());
  });

  it.each([
    ["windows", "Перезапустить окно", "Окно споткнулось."],
    ["android", "Обновить экран", "Приложение споткнулось."],
  ])("on %s it offers %s, and the host's crash hint breaks the screen on purpose", (os, retry, lead) => {
    appStore.set({ os });
    setTransportForTest({ hints: () => ({ crash: true }) } as unknown as ShellTransport);
    act(() =>
      root.render(
        <CrashGuard resetKey="main">
          <CrashTestHint />
        </CrashGuard>,
      ),
    );
    expect(host.querySelector(".btn-primary")?.textContent?.trim()).toBe(retry);
    expect(host.querySelector(".crash-text")?.textContent?.startsWith(lead)).toBe(true);
    expect(recentErrors().at(-1)?.text).toContain("проверка экрана «Что-то пошло не так» (?crash=1)");
  });

  it("renders nothing without the hint", () => {
    setTransportForTest({ hints: () => ({}) } as unknown as ShellTransport);
    act(() => root.render(<CrashTestHint />));
    expect(host.innerHTML).toBe("");
  });
});

describe("the phone host's insets", () => {
  it("clamps each side to 0..400 px in hundredths, and marks the keyboard while it shows", () => {
    const root = document.documentElement;
    applyInsets({ top: 24.456, right: -3, bottom: 900, left: "x", keyboard: true });
    const sides = ["top", "right", "bottom", "left"].map((s) => root.style.getPropertyValue(`--ov-${s}`));
    expect(sides).toEqual(["24.46px", "0px", "400px", "0px"]);
    expect(root.hasAttribute("data-kb")).toBe(true);
    applyInsets(null);
    expect(root.hasAttribute("data-kb")).toBe(false);
    expect(root.style.getPropertyValue("--ov-top")).toBe("0px");
  });
});
