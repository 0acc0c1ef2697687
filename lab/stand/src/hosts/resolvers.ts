// The HTTPS side of the two global resolvers, which the client reaches by address: a TCP port 443 that answers, as
// the real ones do on an open network.
import { type HostSpec, webListeners } from "../host.js";

export const resolver1: HostSpec = { key: "resolver1", listeners: webListeners };
export const resolver2: HostSpec = { key: "resolver2", listeners: webListeners };
