// The backend and the pairing service; their API routes go in `routes`.
import { type HostSpec, webListeners } from "../host.js";
import { accountRoutes } from "./account.js";

export const backend: HostSpec = { key: "backend", listeners: webListeners, routes: accountRoutes };
