// The web site and the public probe sites that the client checks the network with.
import { type HostSpec, webListeners } from "../host.js";

export const web: HostSpec = {
  key: "web",
  listeners: [...webListeners, { kind: "https", port: 8443, cert: "web-ip", alpn: ["http/1.1"] }],
};
