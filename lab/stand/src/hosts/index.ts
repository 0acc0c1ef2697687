// Every lab host. A new host is a file in this folder, an entry in net.json, and a line here.
import type { HostSpec } from "../host.js";
import { backend } from "./backend.js";
import { alert, expired, hang, notYet, plain, reset, sniCut, unknownCa, wrongName } from "./broken.js";
import { mirror1, mirror2 } from "./mirrors.js";
import { panel } from "./panel.js";
import { resolver1, resolver2 } from "./resolvers.js";
import { h1, h2, h2c } from "./transport.js";
import { vpn } from "./vpn.js";
import { web } from "./web.js";

export const hosts: HostSpec[] = [
  web,
  backend,
  panel,
  mirror1,
  mirror2,
  h1,
  h2,
  h2c,
  wrongName,
  unknownCa,
  expired,
  notYet,
  alert,
  plain,
  hang,
  reset,
  sniCut,
  resolver1,
  resolver2,
  vpn,
];
