#!/usr/bin/env bash
# The real page on the real desktop core natively, in headless Chromium, against the service's debug mode:
# prints the core's lines and saves a picture of the page to $LAB_RUN/page.png.
# Run: lab/desktop/page-chromium.sh (it enters the lab itself and keeps the run folder)   (after the native build, ui built)
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# What it needs is installed first, since the lab reaches no package registry; then it runs itself inside the lab.
if [ -z "${LAB_RUN:-}" ]; then
  export ROOT
  for part in "$ROOT"/tools/dev/*.sh; do source "$part"; done
  need_lab
  need_apt chromium
  exec "$ROOT/lab/sealed/run" --keep -- "$0" "$@"
fi
bin="$ROOT/build/${PRESET:-native-asan}/bin"
export ORV_PIPE_DIR=$TMPDIR/pipes LOCALAPPDATA=$TMPDIR/local ORV_REGISTRY_DIR=$TMPDIR/registry
export ORV_SCREENSHOT=$LAB_RUN/page.png
mkdir -p "$ORV_PIPE_DIR" "$LOCALAPPDATA" "$ORV_REGISTRY_DIR"
"$bin/kvelo-svc" debug -data "$TMPDIR/data" -socket "$ORV_PIPE_DIR/kvelo-vpn.sock" >"$TMPDIR/svc.log" 2>&1 &
svc=$!
for _ in $(seq 100); do [ -S "$ORV_PIPE_DIR/kvelo-vpn.sock" ] && break; sleep 0.05; done
"$bin/OrvantaVPN" >"$TMPDIR/app.log" 2>&1 &
app=$!
for _ in $(seq 200); do [ -s "$ORV_SCREENSHOT" ] && break; sleep 0.1; done
grep '^kvelo:' "$TMPDIR/app.log"
kill $app $svc 2>/dev/null
wait
[ -s "$ORV_SCREENSHOT" ] && echo "page: $ORV_SCREENSHOT"
