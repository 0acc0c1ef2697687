// The backend and the pairing service; their API routes go in `routes`.
import { type HostSpec, webListeners } from "../host.js";

export const backend: HostSpec = { key: "backend", listeners: webListeners, routes: [] };
