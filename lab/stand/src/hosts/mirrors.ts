// The two update mirrors; besides the usual pair, HTTPS on 8443 speaks HTTP/1.1 only, for a download over that
// protocol.
import { type HostSpec, type Listener, webListeners } from "../host.js";

const listeners: Listener[] = [...webListeners, { kind: "https", port: 8443, alpn: ["http/1.1"] }];

export const mirror1: HostSpec = { key: "mirror1", listeners, routes: [] };
export const mirror2: HostSpec = { key: "mirror2", listeners, routes: [] };
