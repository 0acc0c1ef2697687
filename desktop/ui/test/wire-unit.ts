// For the unit tests: every answer and event that a test's transport hands the page is checked against the
// service's own records, and a test that fed one the service could never send fails once it is over.
import { afterEach, expect, vi } from "vitest";
import type { ShellTransport, SvcEventPayload } from "../frame/transport";
import { answerFaults, eventFaults } from "./wire";

const faults: string[] = [];

function checked(t: ShellTransport): ShellTransport {
  return new Proxy(t, {
    get(target, prop, receiver) {
      const v = Reflect.get(target, prop, receiver);
      if (prop === "call") {
        return async (method: string, params?: unknown) => {
          const answer = await target.call(method, params);
          faults.push(...answerFaults(method, answer));
          return answer;
        };
      }
      if (prop === "onEvent") {
        return (fn: (p: SvcEventPayload) => void) =>
          target.onEvent((p) => {
            faults.push(...eventFaults(p.event, p.data));
            fn(p);
          });
      }
      return typeof v === "function" ? v.bind(target) : v;
    },
  });
}

vi.mock("../frame/transport", async (importOriginal) => {
  const mod = await importOriginal<typeof import("../frame/transport")>();
  return { ...mod, setTransportForTest: (t: ShellTransport | null) => mod.setTransportForTest(t && checked(t)) };
});

afterEach(() => {
  const seen = [...new Set(faults)];
  faults.length = 0;
  expect(seen.join("\n"), "records the service never sends").toBe("");
});
