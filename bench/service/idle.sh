#!/usr/bin/env bash
# The shipped service's cost at rest, as `./dev run` starts it: the native kvelo-svc in its debug mode with the real
# wiring (control channel, logs, kill switch, games bridge, doctor host, updater, HTTP clients, network watcher),
# logged in by a pairing code that the lab approves and connected in proxy mode through the lab's core. Then, idle:
#   kvelo_svc.idle_rss_mb       its resident memory;
#   kvelo_svc.idle_anon_mb      the part of it that is its own, not its code's pages;
#   kvelo_svc.idle_cpu_percent  its processor time over 70 s of wall time, which hold two or three of the session's
#                               health checks (every 30 s): every thread's, the short-lived tasks' that ended in
#                               the window included (the account re-reads, fetches, lookups and checks).
# Run inside the lab (./dev bench service); prints one "key value" line for each figure.
set -uo pipefail
bin="$(cd "$(dirname "$0")" && pwd)"
[ -n "${LAB_RUN:-}" ] || { echo "bench-service: run inside the lab (./dev bench service)" >&2; exit 2; }

export ORV_PIPE_DIR=$TMPDIR/pipes LOCALAPPDATA=$TMPDIR/local ORV_REGISTRY_DIR=$TMPDIR/registry
mkdir -p "$ORV_PIPE_DIR" "$LOCALAPPDATA" "$ORV_REGISTRY_DIR"
socket="$ORV_PIPE_DIR/kvelo-vpn.sock"
"$bin/kvelo-svc" debug -data "$TMPDIR/data" -socket "$socket" -xray "$bin/xray" >"$TMPDIR/service.log" 2>&1 &
svc=$!
trap 'kill $svc 2>/dev/null; wait 2>/dev/null' EXIT

fail() {
  echo "bench-service: $*" >&2
  tail -n 30 "$TMPDIR/service.log" >&2
  exit 1
}
call() { "$bin/pipecall" "$@" 2>/dev/null; }
stand() { curl -sS --cacert "$LAB_CA" -m 30 -H 'content-type: application/json' "$@" >/dev/null; }
member() { python3 -c 'import json,sys; print(json.loads(sys.stdin.read()).get(sys.argv[1], ""))' "$1" 2>/dev/null; }
# until SECONDS COMMAND...: runs COMMAND every tenth of a second until it succeeds.
until_true() {
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
state_is() { [ "$(call status | member state)" = "$1" ]; }

until_true 20 test -S "$socket" || fail "the service did not start"

# A user logged in by pairing code, whose subscription holds one server, connected in proxy mode.
token=$(printf '5eed%.0s' $(seq 16))
link="https://panel.orvanta.test/s/bench?t=idle"
servers='[{"remarks":"Lab","outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"vpn.orvanta.test","port":1080}]}}]}]'
stand -d "{\"token\":\"$token\",\"account\":{\"daysLeft\":30,\"subUrl\":\"$link\"}}" https://api.orvanta.test/lab/accounts ||
  fail "the lab's backend took no account"
stand -d "$(python3 -c 'import json,sys; print(json.dumps({"path": "/s/bench", "body": sys.argv[1]}))' "$servers")" \
  https://panel.orvanta.test/lab/subs || fail "the lab's panel took no subscription"
code=$(call login.start | member code)
[ -n "$code" ] || fail "no pairing code"
stand -d "{\"code\":\"$code\",\"approve\":true,\"subUrl\":\"$link\",\"token\":\"$token\"}" \
  https://pair.orvanta.test/lab/pair/decide || fail "the pairing was not approved"
until_true 30 eval '[ "$(call login.poll | member state)" = approved ]' || fail "the login did not end"
call connect '{"profileId":"auto","mode":"proxy"}' >/dev/null
until_true 60 state_is connected || fail "not connected: $(call status)"

# At rest: the start's own work (the first account read, the subscription, the health checks) is over first.
sleep 5
# The process's own user and system time in clock ticks: the kernel adds a thread's time to its process when the
# thread ends, so the task threads that live for one fetch or check are counted, as a sum over the live threads'
# times would not. Over 70 s the ticks' 10 ms are fine enough.
cpu_ticks() { sed 's/^.*) //' "/proc/$svc/stat" | awk '{print $12 + $13}'; }
status_mb() { awk -v key="$1:" '$1 == key {printf "%.1f", $2 / 1024}' "/proc/$svc/status"; }
window=70
cpu0=$(cpu_ticks)
wall0=$(date +%s%N)
sleep "$window"
cpu1=$(cpu_ticks)
wall1=$(date +%s%N)
state_is connected || fail "the VPN went down at rest: $(call status)"
echo "kvelo_svc.idle_rss_mb $(status_mb VmRSS)"
echo "kvelo_svc.idle_anon_mb $(status_mb RssAnon)"
echo "kvelo_svc.idle_cpu_percent $(awk -v c="$((cpu1 - cpu0))" -v hz="$(getconf CLK_TCK)" -v w="$((wall1 - wall0))" \
  'BEGIN {printf "%.3f", c / hz * 1e9 / w * 100}')"
call disconnect >/dev/null
