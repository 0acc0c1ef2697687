// Turns net.json into the files of one run: the address plans of both sides, the internet side's packet rules, the
// client's resolver and hosts files, the list of certificates to issue, and the environment of the command.
//
//   node plan.mjs NET_JSON RUN_FOLDER
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [netPath, run] = process.argv.slice(2);
const net = JSON.parse(readFileSync(netPath, "utf8"));
const put = (rel, lines) => {
  mkdirSync(join(run, rel, ".."), { recursive: true });
  writeFileSync(join(run, rel), lines.join("\n") + "\n");
};

const hosts = Object.entries(net.hosts);
// A resolver that also serves the web (its HTTPS side) is a host too: its address is put up once.
const v4 = [...new Set([net.control.address, ...net.resolvers, ...hosts.map(([, h]) => h.v4)])];
const v6 = hosts.map(([, h]) => h.v6).filter(Boolean);

// The public addresses sit on the internet side's loopback, which makes them local there and reachable from nowhere
// but the veth. IPv6 addresses skip duplicate detection, which would keep them unusable for a second or more.
put("net/internet.ip", [
  "link set lo up",
  ...v4.map((a) => `address add ${a}/32 dev lo`),
  ...v6.map((a) => `address add ${a}/128 dev lo nodad`),
  `address add ${net.internet.address} dev ${net.internet.iface}`,
  `address add ${net.internet.address6} dev ${net.internet.iface} nodad`,
  `link set ${net.internet.iface} up`,
]);

put("net/client.ip", [
  "link set lo up",
  `address add ${net.client.address} dev ${net.client.iface}`,
  `address add ${net.client.address6} dev ${net.client.iface} nodad`,
  `link set ${net.client.iface} up`,
  `route add default via ${net.client.gateway} dev ${net.client.iface}`,
  `route add ::/0 via ${net.client.gateway6} dev ${net.client.iface}`,
]);

// The internet side is the end of the line: whatever the client sends to an address that is not the lab's is counted
// and refused at once, and the blackhole hosts swallow every packet.
const dropped = (net.dropped ?? []).map((key) => net.hosts[key]);
const set = (list) => `{ ${list.join(", ")} }`;
put("net/internet.nft", [
  "table inet lab {",
  "  counter outbound {}",
  "  counter dropped {}",
  "  chain prerouting {",
  "    type filter hook prerouting priority -150; policy accept;",
  `    iifname "${net.internet.iface}" fib daddr type != { local, multicast, broadcast, anycast } \\`,
  `      counter name "outbound" reject with icmpx type admin-prohibited`,
  "  }",
  "  chain input {",
  "    type filter hook input priority 0; policy accept;",
  ...(dropped.length ? [`    ip daddr ${set(dropped.map((h) => h.v4))} counter name "dropped" drop`] : []),
  ...(dropped.some((h) => h.v6)
    ? [`    ip6 daddr ${set(dropped.filter((h) => h.v6).map((h) => h.v6))} counter name "dropped" drop`]
    : []),
  "  }",
  "}",
]);

put("etc/resolv.conf", [...net.resolvConf.map((a) => `nameserver ${a}`), "options timeout:2 attempts:2"]);
put("etc/hosts", ["127.0.0.1 localhost", "::1 localhost ip6-localhost ip6-loopback"]);

// One line for each certificate: file name, issuer, validity (dates or "-"), subject alternative names.
const certLine = (name, spec, fallbackNames, fallbackIps = []) => {
  const names = spec?.names ?? fallbackNames;
  const ips = spec?.ips ?? fallbackIps;
  const san = [...names.map((n) => `DNS:${n}`), ...ips.map((a) => `IP:${a}`)].join(",");
  return [name, spec?.ca ?? "ca", spec?.notBefore ?? "-", spec?.notAfter ?? "-", san].join("\t");
};
put("pki/certs.tsv", [
  ...hosts.map(([key, h]) => certLine(key, h.cert, h.names)),
  ...Object.entries(net.extraCerts ?? {}).map(([key, spec]) => certLine(key, spec, [])),
]);

put("env", [
  `LAB_RUN=${run}`,
  `LAB_NET=${netPath}`,
  `LAB_LOG=${join(run, "log")}`,
  `LAB_PKI=${join(run, "pki")}`,
  `LAB_CA=${join(run, "pki", "ca.pem")}`,
  `LAB_CA_DER=${join(run, "pki", "ca.der")}`,
  `LAB_STRANGER_CA=${join(run, "pki", "stranger.pem")}`,
  `LAB_CLIENT_CERT=${join(run, "pki", "client.pem")}`,
  `LAB_CLIENT_KEY=${join(run, "pki", "client.key")}`,
  `LAB_CONTROL=http://${net.control.address}:${net.control.port}`,
  // A temporary folder of the run's own: Wine keeps its server's socket there, so runs that share a prefix still get
  // a wineserver each, in their own network.
  `TMPDIR=${join(run, "tmp")}`,
]);
