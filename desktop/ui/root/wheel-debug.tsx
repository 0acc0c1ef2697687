// A small box at the bottom left that lists the last wheel events, shown only when the host page asks for it.
import { useEffect, useState } from "react";
import { pageFlags } from "../backdrop/effects";
import { onWheelNote, type WheelNote } from "../backdrop/scroll";

export function WheelDebug() {
  const [on] = useState(() => pageFlags().debugWheel);
  const [notes, setNotes] = useState<WheelNote[]>([]);
  useEffect(() => {
    if (!on) return;
    onWheelNote((n) => setNotes((old) => [n, ...old].slice(0, 5)));
    return () => onWheelNote(null);
  }, [on]);
  if (!on) return null;
  return (
    <div className="wheel-debug" aria-hidden="true">
      <div>колесо: OV_DEBUG_WHEEL=1 — покрутите колесо над окном</div>
      {notes.map((n, i) => (
        <div key={i}>
          {`${n.deltaY} ${n.deltaMode} ${n.wheelDeltaY ?? "—"} ${n.cancelable ? "да" : "нет"} ${n.kind} ${n.gapMs} мс`}
        </div>
      ))}
    </div>
  );
}
