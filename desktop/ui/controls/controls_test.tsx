import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { FlowBar, Segmented, Toggle, fillWidth } from "./basic";
import { ConfirmDialog, Sheet, type ConfirmSpec } from "./overlays";
import { Icon, iconNames } from "./icons";
import { Swap } from "./presence";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

function render(node: ReactNode): void {
  act(() => root.render(node));
}

function key(el: Element, k: string, shift = false): void {
  act(() => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey: shift, bubbles: true }));
  });
}

function click(el: Element): void {
  act(() => {
    (el as HTMLElement).click();
  });
}

beforeEach(() => {
  // jsdom lays nothing out; every element counts as rendered.
  vi.spyOn(HTMLElement.prototype, "getClientRects").mockReturnValue([{}] as unknown as DOMRectList);
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("small controls", () => {
  it.each([
    [1.7, "100.00%"],
    [-0.2, "0.00%"],
    [0.456, "45.60%"],
  ])("FlowBar %s fills %s", (value, width) => {
    expect(fillWidth(value)).toBe(width);
    render(<FlowBar value={value} />);
    expect(parseFloat(host.querySelector<HTMLElement>(".flow-fill")!.style.width)).toBe(parseFloat(width));
    expect(host.querySelector(".flow-bar.meter")!.getAttribute("aria-hidden")).toBe("true");
  });

  it("puts the segmented thumb on the first option when no value matches, and reports clicks", () => {
    const onChange = vi.fn();
    const options = [
      { value: "a", label: "А" },
      { value: "b", label: "Б" },
      { value: "c", label: "В" },
    ];
    render(<Segmented value="zzz" options={options} onChange={onChange} label="Выбор" />);
    const seg = host.querySelector<HTMLElement>(".seg")!;
    expect([seg.style.getPropertyValue("--n"), seg.style.getPropertyValue("--i")]).toEqual(["3", "0"]);
    click(host.querySelectorAll(".seg-btn")[2]!);
    expect(onChange).toHaveBeenCalledWith("c");
    render(<Segmented value="b" options={options} onChange={onChange} label="Выбор" />);
    expect(seg.style.getPropertyValue("--i")).toBe("1");
  });

  it("toggles to the opposite value as a switch", () => {
    const onChange = vi.fn();
    render(<Toggle on={true} onChange={onChange} label="Автозапуск" />);
    const t = host.querySelector('[role="switch"]')!;
    expect([t.getAttribute("aria-checked"), t.getAttribute("aria-label")]).toEqual(["true", "Автозапуск"]);
    click(t);
    expect(onChange).toHaveBeenCalledWith(false);
  });

  it("has all 35 icons, hidden from assistive technology", () => {
    expect(iconNames).toHaveLength(35);
    render(<Icon name="bolt" />);
    const svg = host.querySelector("svg")!;
    expect([svg.getAttribute("viewBox"), svg.getAttribute("aria-hidden"), svg.getAttribute("focusable")]).toEqual([
      "0 0 24 24",
      "true",
      "false",
    ]);
    expect(svg.innerHTML).not.toBe("");
  });
});

describe("ConfirmDialog", () => {
  function Harness({ spec }: { spec: ConfirmSpec | null }) {
    return <ConfirmDialog spec={spec} onClose={() => render(<Harness spec={null} />)} />;
  }

  it("counts Escape as cancel once and closes", () => {
    const onCancel = vi.fn();
    const onOk = vi.fn();
    render(<Harness spec={{ title: "Выйти?", text: "Текст", ok: "Выйти", onOk, onCancel }} />);
    expect(document.activeElement?.textContent).toBe("Выйти");
    key(host.querySelector(".dialog")!, "Escape");
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(onOk).not.toHaveBeenCalled();
    expect(host.querySelector(".dialog")).toBeNull();
  });

  it("focuses cancel first in a danger dialog, and labels it by default", () => {
    render(<Harness spec={{ title: "Удалить?", text: "", ok: "Удалить", danger: true }} />);
    expect(document.activeElement?.textContent).toBe("Не сейчас");
    expect(host.querySelector(".btn-danger-solid")).not.toBeNull();
  });

  it("ignores backdrop clicks of an unasked dialog for 500 ms", () => {
    vi.useFakeTimers();
    const onCancel = vi.fn();
    render(<Harness spec={{ title: "Обновление", text: "", ok: "Обновить", unasked: true, onCancel }} />);
    click(host.querySelector(".dialog-backdrop")!);
    expect(onCancel).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(500));
    click(host.querySelector(".dialog")!);
    expect(onCancel).not.toHaveBeenCalled();
    click(host.querySelector(".dialog-backdrop")!);
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});

describe("Sheet", () => {
  it("traps Tab inside the panel, both ways, and closes on Escape", () => {
    const onClose = vi.fn();
    render(
      <Sheet open onClose={onClose} title="Серверы">
        <button type="button">первый</button>
        <button type="button">последний</button>
      </Sheet>,
    );
    const panel = host.querySelector<HTMLElement>(".sheet")!;
    expect(panel.getAttribute("aria-label")).toBe("Серверы");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Закрыть");
    const buttons = Array.from(panel.querySelectorAll("button"));
    act(() => buttons[buttons.length - 1]!.focus());
    key(document.activeElement!, "Tab");
    expect(document.activeElement).toBe(buttons[0]);
    key(document.activeElement!, "Tab", true);
    expect(document.activeElement).toBe(buttons[buttons.length - 1]);
    key(panel, "Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes when dragged more than 90 px down, and springs back from less", () => {
    const onClose = vi.fn();
    render(<Sheet open onClose={onClose} title="Серверы" />);
    const head = host.querySelector<HTMLElement>(".sheet-top")!;
    const drag = (dy: number) =>
      act(() => {
        head.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, pointerId: 1, clientY: 100 }));
        head.dispatchEvent(new PointerEvent("pointermove", { bubbles: true, pointerId: 1, clientY: 100 + dy }));
        head.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, pointerId: 1, clientY: 100 + dy }));
      });
    drag(89);
    drag(-50);
    expect(onClose).not.toHaveBeenCalled();
    drag(91);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("Swap", () => {
  it("keeps a leaving layer inert until its exit animation ends, and calls enter with first only once", () => {
    const errors = vi.spyOn(console, "error");
    let finish!: () => void;
    const exit = vi.fn(() => {
      const a = { onfinish: null as null | (() => void), oncancel: null };
      finish = () => a.onfinish?.();
      return a as unknown as Animation;
    });
    const enter = vi.fn();
    const view = (k: string) => (
      <Swap swapKey={k} layerClass="layer" enter={enter} exit={exit}>
        <p>{k}</p>
      </Swap>
    );
    render(view("a"));
    render(view("b"));
    const layers = host.querySelectorAll(".layer");
    expect(Array.from(layers, (l) => [l.textContent, l.hasAttribute("inert")])).toEqual([
      ["a", true],
      ["b", false],
    ]);
    expect(enter.mock.calls.map((c) => c[1])).toEqual([true, false]);
    act(() => finish());
    expect(Array.from(host.querySelectorAll(".layer"), (l) => l.textContent)).toEqual(["b"]);
    expect(errors).not.toHaveBeenCalled();
  });
});
