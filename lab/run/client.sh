#!/usr/bin/env bash
# The whole client inside the lab, for `./dev run`: the service in its debug mode and the desktop program on the
# Chromium form of the shell, both from build/native. With a display the window is yours to use (its pairing code is
# approved for you by the lab); without one the main road is driven for you and pictures land in build/screenshots/.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="$ROOT/build/native/bin"
shots="$ROOT/build/screenshots"
export ORV_PIPE_DIR=$TMPDIR/pipes LOCALAPPDATA=$TMPDIR/local ORV_REGISTRY_DIR=$TMPDIR/registry
export ORV_SCREENSHOT=$TMPDIR/page.png
mkdir -p "$ORV_PIPE_DIR" "$LOCALAPPDATA" "$ORV_REGISTRY_DIR"
socket="$ORV_PIPE_DIR/kvelo-vpn.sock"

"$bin/kvelo-svc" debug -data "$TMPDIR/data" -socket "$socket" -xray "$bin/xray" >"$TMPDIR/service.log" 2>&1 &
svc=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "run: the service did not start" >&2; cat "$TMPDIR/service.log" >&2; exit 1; }

pidfile=$TMPDIR/app.pid
start_app() {
  "$bin/OrvantaVPN" >"$TMPDIR/app.log" 2>&1 &
  app=$!
  echo $app >"$pidfile.part" && mv "$pidfile.part" "$pidfile"
}

status=0
if [ -n "${DISPLAY:-}" ]; then
  node "$ROOT/lab/run/drive.mjs" approve &
  start_app
  echo "run: the window is up; close it from the tray to end"
  wait $app
else
  node "$ROOT/lab/run/drive.mjs" road "$socket" "$pidfile" "$ORV_SCREENSHOT" "$shots" &
  drive=$!
  # The driver makes its choices first, as a user's earlier visit would have.
  while [ ! -e "$pidfile.ready" ] && kill -0 $drive 2>/dev/null; do sleep 0.1; done
  start_app
  wait $drive
  status=$?
fi
kill $app $svc 2>/dev/null
wait 2>/dev/null
if [ $status -ne 0 ]; then
  echo "run: the service's log:" >&2
  tail -n 30 "$TMPDIR/service.log" >&2
fi
exit $status
