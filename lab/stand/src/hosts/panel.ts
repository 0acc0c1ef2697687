// The subscription panel that serves subscription links.
import { type HostSpec, webListeners } from "../host.js";
import { panelRoutes } from "./account.js";

export const panel: HostSpec = { key: "panel", listeners: webListeners, routes: panelRoutes };
