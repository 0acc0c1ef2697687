# The real update under Wine, what its runs share (sourced after the lab run is entered and the tools are sourced):
# the lab's version installed in Program Files under Wine's service manager, the next build inside the stand-in
# installer published with a signed manifest on the lab's mirrors, and the window's apply. UPDATE_WORK names the
# run's folder in the build tree (large files; removed by `cleanup`).
# shellcheck shell=bash

bin="$ROOT/build/windows/bin"
keys="$ROOT/lab/keys"
old=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$ROOT/config/lab.json")
new=0.5.0
wine_begin
drive="$(wine_prefix_dir)/drive_c"
dir="$drive/Program Files/Orvanta VPN"
service_data="$drive/ProgramData/OrvantaVPN"
window_log="$drive/users/Public/orv-window.log"
uninstall='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta VPN'
# The installers and manifests of the run, in the build tree (they are large), removed at the end; a folder for each
# run, since runs of the suite's shards go side by side.
work="${UPDATE_WORK:-$ROOT/build/windows/update-wine/${LAB_RUN##*/}}"
# The program installed and carried as the folder's OrvantaVPN.exe: the stand-in window unless the run names another.
window_program="${WINDOW_PROGRAM:-$bin/orv-window.exe}"
rm -rf "$work"
mkdir -p "$work"

# Console programs write to a file: one whose output is a pipe can hang up the whole run.
win() { wine_console "$work/win.out" "$@"; }
call() { win "$bin/pipecall.exe" "$@"; }
window() { win "$dir/OrvantaVPN.exe" "$@"; }
stand() { curl -sS --cacert "$LAB_CA" -m 30 -H 'content-type: application/json' "$@"; }
member() { python3 -c 'import json,sys; v=eval("json.loads(sys.stdin.read())"+sys.argv[1]); print(v if isinstance(v,str) else json.dumps(v))' "$1" 2>/dev/null; }
# until_true SECONDS COMMAND...: runs COMMAND every half second until it succeeds; until_often every twentieth of a
# second, where what it waits for must be caught at once.
until_true() { until_every 2 "$@"; }
until_often() { until_every 20 "$@"; }
# until_every TIMES_A_SECOND SECONDS COMMAND...
until_every() {
  local limit=$(($1 * $2)) pause
  pause=$(awk -v r="$1" 'BEGIN {print 1 / r}')
  shift 2
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep "$pause"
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
  strip_to "$window_program" "$dir/OrvantaVPN.exe"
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
# service program; the SHA-256 of the program as it carries it is left in NAME.service.
installer() {
  local out="$work/$1" behaviour="$2" service="$3" version="${4:-$new}"
  strip_to "$service" "$work/payload-kvelo-svc.exe"
  sha256sum <"$work/payload-kvelo-svc.exe" | cut -c1-64 >"$out.service"
  strip_to "$bin/xray.exe" "$work/payload-xray.exe"
  strip_to "$window_program" "$work/payload-window.exe"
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

# Wine's service manager now and then refuses a start with ERROR_SERVICE_REQUEST_TIMEOUT ("Service request timeout",
# 1053) although the program would start. That flake is known by its own sign, the error of the runner's start call
# in its log; never by what the runner concludes from it. Once the runner rolls back, only the restart of the old
# version counts: a new service that cannot start (the case of an installer that leaves one) gets the same answer
# before the roll-back, and that one is the case's own fault.
wine_refused_start() {
  local rollback='обновление не удалось, откат'
  if grep -q "$rollback" "$1" 2>/dev/null; then sed -n "/$rollback/,\$p" "$1"; else cat "$1" 2>/dev/null; fi |
    grep -qE 'StartServiceW: (Service request timeout|код 1053)'
}

# Whether the install result is there. When Wine refused the runner's start of the service, the runner reports the
# roll-back failed and leaves the guard task armed, whose start Wine's scheduler never runs: the run says so and starts
# the service as that task would, and `start_refused` tells the case that the result's roll-back verdict is Wine's.
start_refused=""
settled() {
  has_result && return 0
  local runlog="$service_data/update/last-run.log"
  if [ -z "$start_refused" ] && grep -q "исполнитель закончил" "$runlog" 2>/dev/null && wine_refused_start "$runlog" &&
    ! call hello >/dev/null; then
    start_refused=1
    echo "Wine's service manager refused the runner's start of the service (Service request timeout); started as the guard task would"
    win "$dir/kvelo-svc.exe" start >/dev/null 2>&1
  fi
  return 1
}

# apply INSTALLER [VERSION]: the stand-in window applies the published version and stays connected until the service
# goes; then the install result appears.
apply() {
  start_refused=""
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

cleanup() {
  wine_filters_again
  win "$dir/kvelo-svc.exe" stop >/dev/null 2>&1
  win "$dir/kvelo-svc.exe" uninstall -purge >/dev/null 2>&1
  wine_in_prefix wine reg delete "$uninstall" /f /reg:64 >/dev/null 2>&1
  rm -rf "$dir" "$service_data" "$window_log" "$work"
}
