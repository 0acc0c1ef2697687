// One line of JSON for each event, appended to the run's log folder.
import { appendFileSync } from "node:fs";
import { join } from "node:path";

let file = "";

export function openLog(folder: string): void {
  file = join(folder, "stand.log");
}

export function log(event: string, fields: Record<string, unknown> = {}): void {
  const line = JSON.stringify({ time: new Date().toISOString(), event, ...fields }) + "\n";
  if (file) appendFileSync(file, line);
  else process.stderr.write(line);
}
