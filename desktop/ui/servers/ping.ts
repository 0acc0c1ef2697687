// The servers' measured delays: one measurement at a time, of all servers or of one, and their grades.
import { appStore, isBusyState, type PingResult } from "../frame/app-state";
import { singleFlight } from "../frame/flight";
import { Method } from "../frame/names";
import { showToast, toastCallError } from "../frame/toast";
import { svcCall } from "../frame/transport";

export type PingGrade = "good" | "fair" | "poor" | "down";

export function pingGrade(r: PingResult | undefined): PingGrade | null {
  if (!r) return null;
  if (r.ms < 0 || (r.verdict !== undefined && r.verdict !== "ok")) return "down";
  if (r.ms < 150) return "good";
  if (r.ms < 400) return "fair";
  return "poor";
}

function pingResults(value: unknown): PingResult[] {
  const list = (value as { results?: unknown } | null)?.results;
  const raw = Array.isArray(value) ? value : Array.isArray(list) ? list : [];
  return raw.filter(
    (r): r is PingResult =>
      typeof r === "object" &&
      r !== null &&
      typeof (r as PingResult).id === "string" &&
      typeof (r as PingResult).ms === "number",
  );
}

export function pingServers(ids?: string[]): Promise<void | undefined> {
  const one = ids?.length === 1 ? ids[0] : undefined;
  return singleFlight(one ? `ping:${one}` : "ping", async () => {
    if (isBusyState(appStore.get().status)) {
      showToast("Замерим, когда закончится подключение", "info");
      return;
    }
    try {
      const answer = await svcCall(Method.profilesPing, ids ? { ids } : {});
      const results = pingResults(answer);
      const pings = { ...appStore.get().pings };
      for (const r of results) pings[r.id] = r;
      appStore.set({ pings, pingAt: Date.now() });
      if (one && !results.some((r) => r.id === one)) showToast("Этот сервер замерить нельзя", "info");
    } catch (e) {
      toastCallError(e, "Не удалось замерить: ");
    }
  });
}
