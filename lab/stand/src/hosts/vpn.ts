// The lab's VPN server: SOCKS5 on 1080, whose traffic leaves from the internet side. A subscription of the lab points
// its servers here (and at the blackhole, for a dead one).
import type { HostSpec } from "../host.js";

export const vpn: HostSpec = { key: "vpn", listeners: [{ kind: "socks5", port: 1080 }] };
