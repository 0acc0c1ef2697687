// The long network test as the rest of the window sees it: whether one runs, and stopping it from anywhere.
import { appStore } from "../frame/app-state";
import { record } from "../frame/account";
import { singleFlight } from "../frame/flight";
import { ErrCode, Method } from "../frame/names";
import { toastCallError } from "../frame/toast";
import { svcCall } from "../frame/transport";

async function runningLongTest(): Promise<string | null> {
  const answer = record(await svcCall(Method.doctorCurrent, {}));
  return answer?.running === true && typeof answer.reportId === "string" && answer.reportId ? answer.reportId : null;
}

function clearLongRunningError(): void {
  if (appStore.get().cmdError?.code === ErrCode.longRunning) appStore.set({ cmdError: null });
}

// The main screen's card asks this until the test is over; its error then goes.
export async function checkLongRunning(): Promise<void> {
  try {
    if ((await runningLongTest()) === null) clearLongRunningError();
  } catch {
    // The next tick asks again.
  }
}

export function stopRunningLongTest(): Promise<void | undefined> {
  return singleFlight("doctor.stop", async () => {
    const target = await runningLongTest().catch(() => null);
    appStore.set({ cmdError: null });
    if (!target) return;
    try {
      await svcCall(Method.doctorCancel, { reportId: target });
    } catch (e) {
      toastCallError(e);
    }
  });
}
