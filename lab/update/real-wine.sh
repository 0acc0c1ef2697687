#!/usr/bin/env bash
# The client update on the real system under Wine: the service installed in Program Files under Wine's service
# manager at the lab's version, the next build published on the lab's mirrors with a signed manifest inside the
# stand-in installer, and the update applied from the stand-in window. Installers that fail, hang, leave no
# components.json or install a service that does not start must each leave the folder byte for byte as it was with the
# old service answering; the good one must bring up the new version with the VPN back, the window relaunched and the
# result shown until it is acknowledged.
#
#   lab/update/real-wine.sh [--gtest_output=xml:FILE] [--gtest_filter=SUBSTRING]   (after ./dev build windows)
#
# Outside a run it starts one for itself. It writes the same XML report as our GoogleTest programs.
set -uo pipefail

here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
ROOT="$(cd "$here/../.." && pwd)"
export ROOT
xml="" filter=""
for arg in "$@"; do
  case "$arg" in
    --gtest_output=xml:*) xml="${arg#--gtest_output=xml:}" ;;
    --gtest_filter=*) filter="${arg#--gtest_filter=}" ;;
  esac
done
if [ -z "${LAB_RUN:-}" ]; then exec "$ROOT/lab/sealed/run" --quiet -- "$0" "$@"; fi
# shellcheck source=/dev/null
for part in "$ROOT"/tools/dev/*.sh; do source "$part"; done
source "$ROOT/lab/tests/checks.sh"

bin="$ROOT/build/windows/bin"
keys="$ROOT/lab/keys"
old=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$ROOT/config/lab.json")
new=0.5.0
wine_begin
drive="$(wine_prefix_dir)/drive_c"
dir="$drive/Program Files/Orvanta VPN"
service_data="$drive/users/Public/OrvantaVPN"
window_log="$drive/users/Public/orv-window.log"
uninstall='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta VPN'
# The installers and manifests of the run, in the build tree (they are large), removed at the end.
work="$ROOT/build/windows/update-wine"
rm -rf "$work"
mkdir -p "$work"

# Console programs write to a file: one whose output is a pipe can hang up the whole run.
win() { wine_console "$work/win.out" "$@"; }
call() { win "$bin/pipecall.exe" "$@"; }
window() { win "$dir/OrvantaVPN.exe" "$@"; }
stand() { curl -sS --cacert "$LAB_CA" -m 30 -H 'content-type: application/json' "$@"; }
member() { python3 -c 'import json,sys; v=eval("json.loads(sys.stdin.read())"+sys.argv[1]); print(v if isinstance(v,str) else json.dumps(v))' "$1" 2>/dev/null; }
# until SECONDS COMMAND...: runs COMMAND every half second until it succeeds.
until_true() {
  local limit=$(($1 * 2))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
service_names() { [ "$(call hello | member "['service']")" = "$1" ]; }
state_is() { [ "$(call status | member "['state']")" = "$1" ]; }
has_result() { call update.status | grep -q '"result"'; }
# Every file of the install folder with its SHA-256, by path.
snapshot() { (cd "$dir" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

# --- the installed client at the lab's version -------------------------------------------------------------------

strip_to() { x86_64-w64-mingw32-strip -o "$2" "$1"; }

install_old() {
  win "$dir/kvelo-svc.exe" stop >/dev/null 2>&1
  win "$bin/kvelo-svc.exe" uninstall -purge >/dev/null 2>&1
  until_true 30 eval '! call hello >/dev/null' || return 1
  rm -rf "$dir" "$service_data" "$window_log"
  mkdir -p "$dir"
  strip_to "$bin/kvelo-svc.exe" "$dir/kvelo-svc.exe"
  strip_to "$bin/xray.exe" "$dir/xray.exe"
  strip_to "$bin/orv-window.exe" "$dir/OrvantaVPN.exe"
  cp "$bin/fwpuclnt.dll" "$dir/"
  wine_in_prefix wine reg add "$uninstall" /v DisplayVersion /d "$old" /f /reg:64 >/dev/null 2>&1
  # The service manager starts the service without the run's library choice: the lab's filtering platform is named
  # for the program in the prefix's registry instead.
  wine_in_prefix wine reg add 'HKCU\Software\Wine\AppDefaults\kvelo-svc.exe\DllOverrides' /v fwpuclnt \
    /d native,builtin /f >/dev/null 2>&1
  win "$dir/kvelo-svc.exe" install >/dev/null && win "$dir/kvelo-svc.exe" start >/dev/null &&
    until_true 30 service_names "$old"
}

# A user logged in by pairing code and connected in proxy mode.
token=$(printf '5eed%.0s' $(seq 16))
link="https://panel.orvanta.test/s/lab-update?t=wine"
servers='[{"remarks":"Lab","outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"vpn.orvanta.test","port":1080}]}}]}]'
log_in_and_connect() {
  stand -d "{\"token\":\"$token\",\"account\":{\"daysLeft\":30,\"subUrl\":\"$link\"}}" \
    https://api.orvanta.test/lab/accounts >/dev/null
  stand -d "$(python3 -c 'import json,sys; print(json.dumps({"path": "/s/lab-update", "body": sys.argv[1]}))' "$servers")" \
    https://panel.orvanta.test/lab/subs >/dev/null
  local code
  code=$(call login.start | member "['code']")
  stand -d "{\"code\":\"$code\",\"approve\":true,\"subUrl\":\"$link\",\"token\":\"$token\"}" \
    https://pair.orvanta.test/lab/pair/decide >/dev/null
  until_true 20 eval '[ "$(call login.poll | member "[\"state\"]")" = approved ]' || return 1
  call connect '{"profileId":"auto","mode":"proxy"}' >/dev/null
  until_true 60 state_is connected
}

# --- the next version on the mirrors -----------------------------------------------------------------------------

# installer NAME BEHAVIOUR SERVICE [VERSION]: the stand-in installer of the next version (or VERSION), with the given
# service program.
installer() {
  local out="$work/$1" behaviour="$2" service="$3" version="${4:-$new}"
  strip_to "$service" "$work/payload-kvelo-svc.exe"
  strip_to "$bin/xray.exe" "$work/payload-xray.exe"
  strip_to "$bin/orv-window.exe" "$work/payload-window.exe"
  strip_to "$bin/orv-setup.exe" "$out"
  python3 - "$out" "$version" "$behaviour" "$work/payload-kvelo-svc.exe:kvelo-svc.exe" "$work/payload-xray.exe:xray.exe" \
    "$work/payload-window.exe:OrvantaVPN.exe" "$bin/fwpuclnt.dll:fwpuclnt.dll" <<'PY'
import struct, sys
out, version, behaviour, *files = sys.argv[1:]
header = f"version {version}\nbehaviour {behaviour}\n"
body = b""
for pair in files:
    src, name = pair.split(":")
    data = open(src, "rb").read()
    header += f"file {len(data)} {name}\n"
    body += data
payload = header.encode() + b"\n" + body
with open(out, "ab") as f:
    f.write(payload + struct.pack("<Q", len(payload)) + b"ORVSETUP")
PY
  rm -f "$work"/payload-*.exe
}

seq_no=$(date +%s)
# publish INSTALLER [VERSION [ROLLOUT]]: a signed manifest naming it as the next version (or VERSION) for ROLLOUT
# per cent of the clients (all by default), on both mirrors.
publish() {
  local file="$work/$1" version="${2:-$new}" rollout="${3:-100}"
  local name="OrvantaVPN-$version-setup.exe"
  seq_no=$((seq_no + 1))
  python3 - "$file" "$name" "$version" "$seq_no" "$rollout" >"$work/manifest.json" <<'PY'
import hashlib, json, os, sys
file, name, version, seq, rollout = sys.argv[1:]
data = open(file, "rb").read()
print(json.dumps({"kind": "client", "seq": int(seq), "notAfter": "2090-01-01T00:00:00Z", "entries": [
    {"version": version, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data), "path": name,
     "rollout": int(rollout), "notes": "Лабораторная сборка."}]}, separators=(",", ":")), end="")
PY
  openssl pkeyutl -sign -rawin -inkey "$keys/update-1.pem" -in "$work/manifest.json" -out "$work/manifest.json.sig"
  curl -sS -m 5 -X POST "$LAB_CONTROL/reset" >/dev/null
  local mirror part
  for mirror in mirror1 mirror2; do
    for part in manifest.json:"$work/manifest.json" manifest.json.sig:"$work/manifest.json.sig" "$name:$file"; do
      python3 -c 'import base64,json,sys; print(json.dumps({"host": sys.argv[1], "path": "/client/update/" + sys.argv[2],
        "bodyBase64": base64.b64encode(open(sys.argv[3], "rb").read()).decode()}))' \
        "$mirror.orvanta.test" "${part%%:*}" "${part#*:}" >"$work/script.json"
      curl -sS -m 30 -X POST --data-binary @"$work/script.json" "$LAB_CONTROL/http/scripts" >/dev/null || return 1
    done
  done
}

# ready INSTALLER [VERSION]: the window starts a check, and the service downloads the published installer.
ready() {
  local want
  want=$(sha256sum <"$work/$1" | cut -c1-64)
  window check >/dev/null || return 1
  until_true 120 downloaded "$want" "${2:-$new}"
}
downloaded() {
  [ "$(sha256sum 2>/dev/null <"$service_data/update/OrvantaVPN-$2-setup.exe" | cut -c1-64)" = "$1" ] &&
    [ "$(call update.status | member "['state']")" = ready ]
}

# Whether the install result is there. Wine's service manager now and then refuses the runner's one start of the old
# service ("Service request timeout"); the runner then reports the roll-back failed and leaves the guard task armed,
# whose start Wine's scheduler never runs: the run starts the service as that task would.
settled() {
  has_result && return 0
  local runlog="$service_data/update/last-run.log"
  if grep -q "прежняя версия не отвечает" "$runlog" 2>/dev/null && grep -q "исполнитель закончил" "$runlog" &&
    ! call hello >/dev/null; then
    echo "the runner's start of the old service failed; started as the guard task would"
    win "$dir/kvelo-svc.exe" start >/dev/null 2>&1
  fi
  return 1
}

# apply INSTALLER [VERSION]: the stand-in window applies the published version and stays connected until the service
# goes; then the install result appears.
apply() {
  ready "$1" "${2:-$new}" || { note_failure "$1 never became ready: $(call update.status)"; return 1; }
  wine_in_prefix wine "$dir/OrvantaVPN.exe" apply >"$work/apply.out" 2>&1 &
  local pid=$!
  if ! until_true 400 settled; then
    note_failure "no install result: apply said $(tr -d '\r' <"$work/apply.out"); status $(call update.status)"
    kill "$pid" 2>/dev/null
    return 1
  fi
  wait "$pid" 2>/dev/null
  call update.status | member "['result']" >"$work/result.json"
}
result() { member "$1" <"$work/result.json"; }

# The first file of the install folder that components.json does not list with its SHA-256, or that the list names
# and the folder lacks; empty when they agree.
components_problem() {
  python3 - "$dir" <<'PY'
import hashlib, json, os, sys
root = sys.argv[1]
listed = {c["file"].replace("\\", "/"): c["sha256"].lower()
          for c in json.load(open(os.path.join(root, "components.json")))["components"]}
found = {os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
         for d, _, fs in os.walk(root) for f in fs} - {"components.json"}
for rel in sorted(found | set(listed)):
    path = os.path.join(root, rel)
    if rel not in listed or not os.path.exists(path) or hashlib.sha256(open(path, "rb").read()).hexdigest() != listed[rel]:
        print(rel)
        break
PY
}

# --- the cases ---------------------------------------------------------------------------------------------------

# Each bad installer leaves the folder byte for byte as it was and the old service answering.
case_bad_installers_leave_the_old_version_whole() {
  install_old || { note_failure "the old version did not come up: $(call hello)"; return; }
  local before
  before=$(snapshot)
  strip_to "$bin/orv-setup.exe" "$work/dead-service.exe"
  # Each has a version of its own: one that failed twice is not downloaded again. Only the list's check needs the
  # service to name the target. "dead-service" carries a program whose own registration fails; "no-start" registers
  # the next build and then leaves a program in its place that the service manager cannot start.
  local row name behaviour service version
  for row in "fails:fail:$bin/kvelo-svc-next.exe:0.4.9" "no-list:nolist:$bin/kvelo-svc-next.exe:$new" \
    "dead-service:ok:$work/dead-service.exe:0.4.10" "no-start:nostart:$bin/kvelo-svc-next.exe:0.4.12" \
    "hangs:hang:$bin/kvelo-svc-next.exe:0.4.11"; do
    IFS=: read -r name behaviour service version <<<"$row"
    echo "--- the installer that $name"
    installer "$name.exe" "$behaviour" "$service" "$version"
    publish "$name.exe" "$version" || { note_failure "$name: not published"; continue; }
    apply "$name.exe" "$version" || continue
    cat "$work/result.json"
    echo
    expect_eq "$(result "['ok']")" "false" "$name: ok"
    expect_match "$(result "['message']")" "." "$name: a message"
    until_true 60 service_names "$old" || note_failure "$name: the old service does not answer: $(call hello)"
    expect_eq "$(snapshot)" "$before" "$name: the install folder"
    window ack "$(result "['id']")" >/dev/null
    if has_result; then note_failure "$name: the result stays after its acknowledgement"; fi
    grep -v '^$' "$service_data/update/last-run.log"
  done
}

# The runner killed at each of its steps in turn, and the service started as the guard task would start it: the
# next start ends with the old or the new version whole, and a result that says which.
case_runner_killed_at_each_step() {
  installer slow.exe slow "$bin/kvelo-svc-next.exe"
  local step
  for step in "исполнитель запущен" "текущие файлы скопированы" "установщик запущен" "установщик закончил" \
    "новая версия работает"; do
    echo "--- killed after: $step"
    install_old || { note_failure "$step: the old version did not come up: $(call hello)"; return; }
    local before
    before=$(snapshot)
    publish slow.exe || { note_failure "$step: not published"; continue; }
    ready slow.exe || { note_failure "$step: never ready: $(call update.status)"; continue; }
    wine_in_prefix wine "$dir/OrvantaVPN.exe" apply >"$work/apply.out" 2>&1 &
    local window=$! runlog="$service_data/update/last-run.log"
    if ! until_true 120 grep -q "$step" "$runlog"; then
      note_failure "$step: never logged: $(cat "$runlog" 2>/dev/null)"
      kill "$window" 2>/dev/null
      continue
    fi
    local id pid
    id=$(grep -o 'job=[0-9a-f]*' "$runlog" | head -1 | cut -d= -f2)
    pid=$(pgrep -f "kvelo-svc-$id.exe" | head -1)
    [ -n "$pid" ] && kill -9 "$pid"
    echo "runner $pid killed"
    until_true 30 eval '! pgrep -f "kvelo-svc-$id.exe" >/dev/null'
    win "$dir/kvelo-svc.exe" start >/dev/null 2>&1
    if ! until_true 400 eval 'has_result && ! pgrep -f "kvelo-svc-$id.exe" >/dev/null'; then
      note_failure "$step: no result after the next start: $(call update.status)"
      continue
    fi
    # Killed before the stop, the service and the window it answers stay up.
    kill "$window" 2>/dev/null
    wait "$window" 2>/dev/null
    call update.status | member "['result']" >"$work/result.json"
    cat "$work/result.json"
    echo
    local version
    version=$(call hello | member "['service']")
    case "$version" in
      "$old")
        expect_eq "$(snapshot)" "$before" "$step: the old install folder"
        expect_eq "$(result "['ok']")" "false" "$step: ok with the old version"
        ;;
      "$new")
        expect_eq "$(components_problem)" "" "$step: the new install folder"
        expect_eq "$(result "['ok']")" "true" "$step: ok with the new version"
        ;;
      *) note_failure "$step: no version answers: $(call hello)" ;;
    esac
    window ack "$(result "['id']")" >/dev/null
    grep -v '^$' "$runlog"
  done
}

# A version published for none of the clients: a check finds it and the client stays idle, downloading nothing.
case_a_client_outside_the_rollout_stays_idle() {
  install_old || { note_failure "the old version did not come up: $(call hello)"; return; }
  installer good.exe ok "$bin/kvelo-svc-next.exe"
  publish good.exe "$new" 0 || { note_failure "not published"; return; }
  window check >/dev/null || { note_failure "the check was refused: $(cat "$work/win.out")"; return; }
  until_true 60 eval '[ -n "$(call update.status | member "[\"checkedAt\"]")" ]' ||
    note_failure "the check never ended: $(call update.status)"
  call update.status
  echo
  expect_eq "$(call update.status | member "['state']")" "idle" "the state after the check"
  expect_eq "$(call update.status | member ".get('version', '')")" "" "a version offered"
  expect_eq "$(ls "$service_data/update" 2>/dev/null | grep -c 'setup.exe')" "0" "installers downloaded"
}

# The runner is a copy of the service program under a name of its own, started by the service: the program-named
# library choice of install_old does not reach it. For the firewall hold the lab's filtering platform stands where
# the system's lies, chosen for every program of the prefix, until the run ends.
system_filters="$(wine_prefix_dir)/drive_c/windows/system32/fwpuclnt.dll"
lab_filters_for_everyone() {
  [ -e "$system_filters.wine" ] || cp "$system_filters" "$system_filters.wine"
  cp "$bin/fwpuclnt.dll" "$system_filters"
  wine_in_prefix wine reg add 'HKCU\Software\Wine\DllOverrides' /v fwpuclnt /d native,builtin /f >/dev/null 2>&1
}
wine_filters_again() {
  [ -e "$system_filters.wine" ] && mv -f "$system_filters.wine" "$system_filters"
  wine_in_prefix wine reg delete 'HKCU\Software\Wine\DllOverrides' /v fwpuclnt /f >/dev/null 2>&1
}

# 0.4.8 to 0.5.0 with the VPN and its kill switch on: the firewall holds while the service is down, the new version
# answers, the VPN is back, the window is relaunched, and the result shows until it is acknowledged.
case_update_with_the_vpn_on() {
  install_old || { note_failure "the old version did not come up: $(call hello)"; return; }
  log_in_and_connect || { note_failure "not connected: $(call status)"; return; }
  call settings.set '{"killSwitch":true}' >/dev/null
  lab_filters_for_everyone
  installer good.exe ok "$bin/kvelo-svc-next.exe"
  publish good.exe || { note_failure "not published"; wine_filters_again; return; }
  apply good.exe || { wine_filters_again; return; }
  wine_filters_again
  cat "$work/result.json"
  local runlog="$service_data/update/last-run.log"
  grep -q "фильтры удержаны на время установки" "$runlog" || note_failure "no firewall hold: $(cat "$runlog")"
  if grep -q "служба не поставила фильтры вовремя" "$runlog"; then note_failure "the new service took no filters over"; fi
  expect_eq "$(result "['ok']")" "true" "ok"
  expect_eq "$(result "['version']")" "$new" "result version"
  until_true 30 service_names "$new" || note_failure "hello does not name $new: $(call hello)"
  until_true 60 state_is connected || note_failure "the VPN is not back: $(call status)"
  until_true 30 test -s "$window_log" || note_failure "the window was not relaunched"
  cat "$window_log" 2>/dev/null
  has_result || note_failure "the result went before its acknowledgement"
  has_result || note_failure "the result went at a second look"
  window ack "$(result "['id']")" >/dev/null || note_failure "ack refused: $(cat "$work/win.out")"
  if has_result; then note_failure "the result stays after its acknowledgement"; fi
  expect_eq "$(call settings.get | member "['killSwitch']")" "true" "the kill switch after the update"
  call settings.set '{"killSwitch":false}' >/dev/null
  call disconnect >/dev/null
}

cleanup() {
  wine_filters_again
  win "$dir/kvelo-svc.exe" stop >/dev/null 2>&1
  win "$dir/kvelo-svc.exe" uninstall -purge >/dev/null 2>&1
  wine_in_prefix wine reg delete "$uninstall" /f /reg:64 >/dev/null 2>&1
  rm -rf "$dir" "$service_data" "$window_log" "$work"
}

SUITE_CLASS=RealUpdate run_cases "$filter" "$xml"
status=$?
# What the cases saw, and the service's and the runner's own logs, for the report of the run.
for out in "$LAB_LOG"/case_*.out; do
  echo "=== ${out##*/}"
  cat "$out"
done
echo "=== the service's log"
cat "$service_data"/logs/* 2>/dev/null | tail -n 200
echo "=== the runner's log"
cat "$service_data"/update/last-run.log 2>/dev/null | tail -n 200
cleanup
exit $status
cleanup
exit $status
