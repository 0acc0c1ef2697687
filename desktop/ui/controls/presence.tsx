// Keyed cross-fades, presence of closing elements and focus trapping.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";

interface Layer {
  key: string;
  children: ReactNode;
  leaving: boolean;
}

// Shows children in a layer; a new key adds a layer on top while the old ones leave with exit's animation.
export function Swap(props: {
  swapKey: string;
  children: ReactNode;
  layerClass: string;
  enter?: (el: HTMLElement, first: boolean) => void;
  exit?: (el: HTMLElement) => Animation | null | undefined;
}) {
  const [layers, setLayers] = useState<Layer[]>([{ key: props.swapKey, children: props.children, leaving: false }]);
  const first = useRef(true);
  const current = layers.find((l) => !l.leaving);
  if (current && current.key === props.swapKey && current.children !== props.children) {
    setLayers(layers.map((l) => (l === current ? { ...l, children: props.children } : l)));
  } else if (!current || current.key !== props.swapKey) {
    setLayers([
      ...layers.filter((l) => l.key !== props.swapKey).map((l) => ({ ...l, leaving: true })),
      { key: props.swapKey, children: props.children, leaving: false },
    ]);
  }
  const done = (key: string) => setLayers((ls) => ls.filter((l) => !(l.key === key && l.leaving)));
  return (
    <>
      {layers.map((l) => (
        <SwapLayer
          key={l.key}
          className={props.layerClass}
          leaving={l.leaving}
          onEnter={(el) => {
            props.enter?.(el, first.current);
            first.current = false;
          }}
          onExit={props.exit}
          onGone={() => done(l.key)}
        >
          {l.children}
        </SwapLayer>
      ))}
    </>
  );
}

function SwapLayer(props: {
  className: string;
  leaving: boolean;
  children: ReactNode;
  onEnter: (el: HTMLElement) => void;
  onExit?: ((el: HTMLElement) => Animation | null | undefined) | undefined;
  onGone: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (ref.current) props.onEnter(ref.current);
    // Runs once per layer.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (!props.leaving || !ref.current) return;
    const a = props.onExit?.(ref.current);
    if (!a) {
      props.onGone();
      return;
    }
    a.onfinish = a.oncancel = () => props.onGone();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.leaving]);
  return (
    <div ref={ref} className={props.className} inert={props.leaving} aria-hidden={props.leaving || undefined}>
      {props.children}
    </div>
  );
}

export interface Resume {
  transform: string;
  opacity: string;
}

// Keeps a closing element mounted until its exit animations settle; a reopening cancels them and records where
// each element was, so that the next entrance continues from there.
export function usePresence(open: boolean): {
  mounted: boolean;
  track: (animations: (Animation | null)[]) => void;
  resume: RefObject<Map<Element, Resume> | null>;
} {
  const [mounted, setMounted] = useState(open);
  const running = useRef<Animation[]>([]);
  const resume = useRef<Map<Element, Resume> | null>(null);
  if (open && !mounted) setMounted(true);
  useLayoutEffect(() => {
    if (!open || running.current.length === 0) return;
    const map = new Map<Element, Resume>();
    for (const a of running.current) {
      const target = (a.effect as KeyframeEffect | null)?.target;
      if (target) {
        const cs = getComputedStyle(target);
        map.set(target, { transform: cs.transform, opacity: cs.opacity });
      }
    }
    resume.current = map;
    const list = running.current;
    running.current = [];
    for (const a of list) a.cancel();
  }, [open]);
  const track = (animations: (Animation | null)[]) => {
    const list = animations.filter((a): a is Animation => a !== null);
    running.current = list;
    if (list.length === 0) {
      setMounted(false);
      return;
    }
    void Promise.allSettled(list.map((a) => a.finished)).then(() => {
      if (running.current === list) {
        running.current = [];
        setMounted(false);
      }
    });
  };
  return { mounted: mounted || open, track, resume };
}

const focusable =
  'button:not([disabled]), a[href], input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(focusable)).filter(
    (el) => el.getClientRects().length > 0 && !el.closest("[inert]"),
  );
}

export function useFocusTrap(
  active: boolean,
  container: RefObject<HTMLElement | null>,
  initial?: () => HTMLElement | null,
) {
  useEffect(() => {
    const box = container.current;
    if (!active || !box) return;
    const before = document.activeElement as HTMLElement | null;
    const outside = !!before && before !== document.body && !box.contains(before);
    const start = outside || !before || before === document.body ? (initial?.() ?? box) : box;
    start.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      const list = focusableIn(box);
      e.preventDefault();
      if (list.length === 0) {
        box.focus({ preventScroll: true });
        return;
      }
      const at = list.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at < 0 || at === list.length - 1 ? 0 : at + 1;
      list[next]!.focus({ preventScroll: true });
    };
    box.addEventListener("keydown", onKey);
    return () => {
      box.removeEventListener("keydown", onKey);
      const now = document.activeElement;
      if (outside && before?.isConnected && (!now || now === document.body || box.contains(now))) {
        before.focus({ preventScroll: true });
      }
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active]);
}
