// The subscription panel that serves subscription links.
import { type HostSpec, webListeners } from "../host.js";

export const panel: HostSpec = { key: "panel", listeners: webListeners, routes: [] };
