#!/usr/bin/env bash
# The real page on the real desktop core natively, in headless Chromium, against the service's debug mode:
# prints the core's lines and saves a picture of the page to $LAB_RUN/page.png.
# Run: lab/desktop/page-chromium.sh (it enters the lab itself and keeps the run folder), after `./dev build native`
# or a `./dev test` (the native-asan build), with the page built; PRESET=NAME takes that build.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# The build whose programs are there: the one asked for, else the optimised native one, else the sanitized one.
built_preset() {
  local preset
  for preset in ${PRESET:-native native-asan}; do
    if [ -x "$ROOT/build/$preset/bin/kvelo-svc" ] && [ -x "$ROOT/build/$preset/bin/OrvantaVPN" ]; then
      echo "$preset"
      return 0
    fi
  done
  echo "page-chromium: no native build with kvelo-svc and OrvantaVPN in build/${PRESET:-native or native-asan}: run ./dev build native first" >&2
  return 1
}
# What it needs is installed first, since the lab reaches no package registry; then it runs itself inside the lab.
if [ -z "${LAB_RUN:-}" ]; then
  export ROOT
  for part in "$ROOT"/tools/dev/*.sh; do source "$part"; done
  PRESET=$(built_preset) || exit 1
  export PRESET
  need_lab
  need_apt chromium
  exec "$ROOT/lab/sealed/run" --keep -- "$0" "$@"
fi
[ -n "${PRESET:-}" ] || PRESET=$(built_preset) || exit 1
bin="$ROOT/build/$PRESET/bin"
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
if [ ! -s "$ORV_SCREENSHOT" ]; then
  # The cause is in the programs' own output: shown here, since the lab's own line says only the status.
  echo "page-chromium: the page made no picture in 20 s; the desktop program's and the service's last lines:" >&2
  tail -n 20 "$TMPDIR/app.log" >&2
  tail -n 20 "$TMPDIR/svc.log" >&2
  exit 1
fi
echo "page: $ORV_SCREENSHOT"
