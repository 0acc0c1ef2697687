// The web site and the public probe sites that the client checks the network with. Each probe answers as its site
// does on an open network; a test makes a captive or broken network by scripting these paths.
import type { Exchange } from "../exchange.js";
import { type HostSpec, webListeners } from "../host.js";
import { bytes, type Route } from "../routes.js";

const text =
  (body: string, type = "text/plain") =>
  (ex: Exchange) => {
    ex.head(200, { "content-type": type, "content-length": String(Buffer.byteLength(body)) });
    ex.end(body);
  };

const noContent = (ex: Exchange) => {
  ex.head(204, { "content-length": "0" });
  ex.end();
};

// The content network's trace page: key=value lines, the time stamp in Unix seconds with a fraction.
const trace = (ex: Exchange) =>
  text(`fl=1lab\nh=www.cloudflare.com\nip=10.77.0.2\nts=${(Date.now() / 1000).toFixed(3)}\nvisit_scheme=https\nloc=RU\n`)(ex);

const kSuccessPage = "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>\n";

const routes: Route[] = [
  { path: "/generate_204", handler: noContent },
  { path: "/cdn-cgi/trace", handler: trace },
  // The content network's speed test: ?bytes=n of the generated pattern.
  { path: "/__down", handler: (ex: Exchange) => bytes(ex, { n: ex.query.get("bytes") ?? "" }) },
  { path: "/connecttest.txt", handler: text("Microsoft Connect Test") },
  { path: "/ncsi.txt", handler: text("Microsoft NCSI") },
  { path: "/hotspot-detect.html", handler: text(kSuccessPage, "text/html") },
  { path: "/", handler: text("<!doctype html><title>Orvanta</title><p>Orvanta lab web site\n", "text/html") },
];

export const web: HostSpec = {
  key: "web",
  listeners: [...webListeners, { kind: "https", port: 8443, cert: "web-ip", alpn: ["http/1.1"] }],
  routes,
};
