// The lab's internet: starts every stand-in on the internet side, then tells the runner it is ready.
//
//   node main.js --net net.json --run RUN_FOLDER
import { writeFileSync } from "node:fs";
import { parseArgs } from "node:util";

import { loadNet, runPaths } from "./config.js";
import { startControl } from "./control.js";
import { startDns } from "./dns.js";
import { hosts } from "./hosts/index.js";
import { startHost } from "./listeners.js";
import { log, openLog } from "./log.js";
import { State } from "./state.js";

async function main(): Promise<void> {
  const { values } = parseArgs({ options: { net: { type: "string" }, run: { type: "string" } } });
  if (!values.net || !values.run) throw new Error("usage: main.js --net net.json --run RUN_FOLDER");
  const net = loadNet(values.net);
  const paths = runPaths(values.run);
  openLog(paths.log);
  const started = Date.now();
  const state = new State();
  await Promise.all([
    startControl(state, net.control.address, net.control.port),
    startDns(net, state),
    ...hosts.map((spec) => startHost(spec, net, state, paths)),
  ]);
  log("ready", { ms: Date.now() - started });
  writeFileSync(paths.ready, "ready\n");
}

main().catch((err: Error) => {
  log("fatal", { error: err.stack ?? err.message });
  process.stderr.write(`stand: ${err.stack ?? err.message}\n`);
  process.exit(1);
});
