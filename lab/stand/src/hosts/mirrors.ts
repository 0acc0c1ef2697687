// The two update mirrors.
import { type HostSpec, webListeners } from "../host.js";

export const mirror1: HostSpec = { key: "mirror1", listeners: webListeners, routes: [] };
export const mirror2: HostSpec = { key: "mirror2", listeners: webListeners, routes: [] };
