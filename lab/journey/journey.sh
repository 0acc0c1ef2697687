#!/usr/bin/env bash
# The suite "journey": a new user's whole road through the real page on the real programs, natively in the lab: the
# service in its debug mode and the desktop program on the Chromium form of the shell, from the build tree the suite
# lies in, the page driven as a user drives it (lab/journey/journey.mjs). Pictures of each step and the programs'
# logs land in build/journey/.
#   tests-journey [--gtest_output=xml:FILE] [--gtest_filter=...]   (the filter is taken and ignored: one road)
set -uo pipefail
bin="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)"
export ROOT
xml=""
for arg in "$@"; do
  case "$arg" in --gtest_output=xml:*) xml="${arg#--gtest_output=xml:}" ;; esac
done
if [ -z "${LAB_RUN:-}" ]; then exec "$ROOT/lab/sealed/run" --quiet -- "$0" "$@"; fi

export ORV_PIPE_DIR=$TMPDIR/pipes LOCALAPPDATA=$TMPDIR/local ORV_REGISTRY_DIR=$TMPDIR/registry ORV_DEBUG_PORT=9333
mkdir -p "$ORV_PIPE_DIR" "$LOCALAPPDATA" "$ORV_REGISTRY_DIR"
socket="$ORV_PIPE_DIR/kvelo-vpn.sock"
"$bin/kvelo-svc" debug -data "$TMPDIR/data" -socket "$socket" -xray "$bin/xray" >"$TMPDIR/service.log" 2>&1 &
svc=$!
for _ in $(seq 200); do [ -S "$socket" ] && break; sleep 0.05; done

out="$ROOT/build/journey"
rm -rf "$out"
mkdir -p "$out"
node "$ROOT/lab/journey/journey.mjs" "$socket" "$bin/OrvantaVPN" "$out" "${xml:-$TMPDIR/journey.xml}" "$TMPDIR/app.log"
status=$?
kill $svc 2>/dev/null
wait 2>/dev/null
cp "$TMPDIR/service.log" "$TMPDIR/app.log" "$out/" 2>/dev/null
if [ $status -ne 0 ]; then
  echo "journey: the service's log:" >&2
  tail -n 60 "$TMPDIR/service.log" >&2
  echo "journey: the program's log:" >&2
  tail -n 30 "$TMPDIR/app.log" >&2
fi
exit $status
