// The progress card shared by an ordinary run and the long test: the percent, what stands beside it, the bar and the
// cross-faded step line, with the pane's own controls below.
import type { ReactNode } from "react";
import { FlowBar } from "../controls/basic";
import { animate } from "../controls/motion";
import { Swap } from "../controls/presence";

function enterStep(el: HTMLElement, first: boolean): void {
  if (!first) animate(el, [{ opacity: 0 }, { opacity: 1 }], { duration: 280, fill: "backwards" });
}

function exitStep(el: HTMLElement): Animation | null {
  return animate(el, [{ opacity: 1 }, { opacity: 0 }], { duration: 180, fill: "forwards" });
}

export function ProgressCard(props: { percent: number; aside: ReactNode; step: string; children?: ReactNode }) {
  return (
    <div className="doc-progress card" data-stagger>
      <div className="doc-progress-head">
        <span className="doc-percent">
          {props.percent}
          <small>%</small>
        </span>
        {props.aside}
      </div>
      <FlowBar value={Math.max(0.02, props.percent / 100)} className="progress" />
      <div className="doc-step" aria-live="polite">
        <Swap swapKey={props.step} layerClass="doc-step-layer" enter={enterStep} exit={exitStep}>
          {props.step}
        </Swap>
      </div>
      {props.children}
    </div>
  );
}
