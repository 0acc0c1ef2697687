#!/usr/bin/env bash
# The per-user proxy natively, end to end, against a scripted service on the control socket:
#   a proxy-mode connection sets the user's proxy; an unclean end leaves the marker and the logon value, and a start
#   with --restore-proxy gives the user's own values back; a disconnect gives them back too.
# Run inside the lab: lab/sealed/run -- lab/desktop/proxy-native.sh   (after the native build)
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="$ROOT/build/${PRESET:-native-asan}/bin"
export ORV_PIPE_DIR=$TMPDIR/pipes LOCALAPPDATA=$TMPDIR/local ORV_REGISTRY_DIR=$TMPDIR/registry
mkdir -p "$ORV_PIPE_DIR" "$LOCALAPPDATA" "$ORV_REGISTRY_DIR"
# The stand-in keeps the user's HKEY_CURRENT_USER as their key under HKEY_USERS (the local system account's, in the
# lab's root, else the Administrators' SID the stand-in gives this process's own user).
hive=$ORV_REGISTRY_DIR/HKU.reg
if [ "$(id -u)" = 0 ]; then sid=S-1-5-18; else sid=S-1-5-32-544; fi
settings="$sid\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"

# The registry stand-in's text form: values as type and hex bytes (strings in UTF-16LE with their terminator).
python3 - "$hive" "$settings" <<'PY'
import sys
hive, key = sys.argv[1:]
sz = lambda s: "1:" + (s + "\0").encode("utf-16-le").hex()
open(hive, "w").write(f"[{key}]\nProxyEnable=4:01000000\nProxyServer={sz('10.0.0.5:3128')}\nProxyOverride={sz('<local>')}\n")
PY
value() {
  python3 - "$hive" "$1" <<'PY'
import sys
hive, name = sys.argv[1:]
for line in open(hive):
    if line.lower().startswith(name.lower() + "="):
        kind, data = line.strip().split("=", 1)[1].split(":", 1)
        raw = bytes.fromhex(data)
        print(raw.decode("utf-16-le").rstrip("\0") if kind in ("1", "2") else int.from_bytes(raw, "little"))
PY
}
state() { echo "ProxyEnable=$(value ProxyEnable) ProxyServer=$(value ProxyServer) ProxyOverride=$(value ProxyOverride) RunOnce=$(value 'Orvanta VPN proxy' | sed 's/.*--/--/') marker=$([ -f "$LOCALAPPDATA/vpn.orvanta.desktop/proxy-owned.json" ] && echo yes || echo no)"; }

# The scripted service: a proxy-mode connection, and a disconnect when $TMPDIR/disconnect appears.
cat >"$TMPDIR/service.mjs" <<'JS'
import { createServer } from "node:net";
import { existsSync } from "node:fs";
const [sock, flag] = process.argv.slice(2);
const on = { state: "connected", mode: "proxy", httpProxy: "127.0.0.1:10809", loggedIn: true, killSwitch: {}, rxBytes: 0, txBytes: 0 };
const off = { ...on, state: "disconnected" };
delete off.httpProxy;
createServer((c) => {
  let buf = "";
  const send = (o) => c.write(JSON.stringify(o) + "\n");
  const timer = setInterval(() => { if (existsSync(flag)) { send({ event: "status", data: off }); clearInterval(timer); } }, 50);
  c.on("close", () => clearInterval(timer));
  c.on("data", (d) => {
    buf += d;
    for (let i; (i = buf.indexOf("\n")) >= 0; ) {
      const r = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      const result = { hello: { service: "0.4.8", os: "windows", proto: 1 }, "settings.get": { mode: "proxy", autostart: false },
        "update.status": { state: "idle" }, status: existsSync(flag) ? off : on }[r.method] ?? {};
      send({ id: r.id, result });
      if (r.method === "subscribe") send({ event: "status", data: existsSync(flag) ? off : on });
    }
  });
}).listen(sock);
JS
node "$TMPDIR/service.mjs" "$ORV_PIPE_DIR/kvelo-vpn.sock" "$TMPDIR/disconnect" &
svc=$!
for _ in $(seq 100); do [ -S "$ORV_PIPE_DIR/kvelo-vpn.sock" ] && break; sleep 0.05; done
waitFor() { for _ in $(seq 200); do [ "$(value ProxyServer)" = "$1" ] && return 0; sleep 0.05; done; return 1; }

echo "before:              $(state)"
"$bin/OrvantaVPN" --hidden >"$TMPDIR/app1.log" 2>&1 &
app=$!
waitFor 127.0.0.1:10809
echo "connected:           $(state)"
kill -9 $app
wait $app 2>/dev/null
echo "after a kill:        $(state)"
"$bin/OrvantaVPN" --restore-proxy
echo "--restore-proxy:     $(state) (exit $?)"

"$bin/OrvantaVPN" --hidden >"$TMPDIR/app2.log" 2>&1 &
app=$!
waitFor 127.0.0.1:10809
echo "connected again:     $(state)"
touch "$TMPDIR/disconnect"
waitFor 10.0.0.5:3128
echo "after a disconnect:  $(state)"
kill $app $svc 2>/dev/null
wait 2>/dev/null
grep -h '^kvelo:' "$TMPDIR"/app*.log | grep -v 'трей' | sort -u || true
