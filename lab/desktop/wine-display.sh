# What the Windows program's lab runs share, sourced by them: entering the lab with what they need, the stand-in
# WebView2 runtime's registration key and folder, and an X server of the run's own for the program's windows.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export ROOT
for part in "$ROOT"/tools/dev/*.sh; do source "$part"; done

# wine_desktop_enter SCRIPT ARGS...: outside the lab, installs what the runs need and runs SCRIPT inside it.
wine_desktop_enter() {
  [ -z "${LAB_RUN:-}" ] || return 0
  need_lab
  need_apt xvfb curl python3
  need_wine
  exec "$ROOT/lab/sealed/run" -- "$@"
}

webview_key='HKLM\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
webview_runtime() { wine_path "$ROOT/build/windows/lab/webview2/120.0.0.0"; }

# Starts Xvfb on a display of its own, waits until it answers, exports DISPLAY and sets `xvfb` to its process.
wine_desktop_display() {
  local display=:$((70 + RANDOM % 20))
  Xvfb "$display" -screen 0 1024x900x24 >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do DISPLAY=$display xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
  export DISPLAY=$display
}

# --- the real service under Wine's service manager, for the runs that drive the program against it ---------------
# (after wine_begin; `bin` names the Windows build's bin folder)

# The start of such a run: sets `bin`, the stand-in runtime's `key` and `runtime`, and `servers` (the lab's one
# server as a subscription body), then starts the run's X server and the prefix's wine server.
wine_service_run_begin() {
  bin="$ROOT/build/windows/bin"
  key=$webview_key
  runtime=$(webview_runtime)
  servers='[{"remarks":"🇳🇱 Нидерланды","outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"vpn.orvanta.test","port":1080}]}}]}]'
  wine_desktop_display
  wine_begin
}

# Console programs write to a file: one whose output is a pipe can hang up the whole run.
win() { wine_console "$TMPDIR/win.out" "$@"; }
call() { win "$bin/pipecall.exe" "$@"; }
# A member of the JSON value on standard input: text as it is, anything else as JSON.
member() {
  python3 -c 'import json,sys; v=json.loads(sys.stdin.read()).get(sys.argv[1], "")
print(v if isinstance(v, str) else json.dumps(v))' "$1"
}
stand() { curl -sS --cacert "$LAB_CA" -m 10 -H 'content-type: application/json' "$@"; }
until_state() {
  for _ in $(seq 300); do
    [ "$(call status | member state)" = "$1" ] && return 0
    sleep 0.2
  done
  echo "the state $1 never came: $(call status)" >&2
  return 1
}

# The service's data folder, which install, the service and uninstall -purge all take from the system.
service_data() { echo "$(wine_prefix_dir)/drive_c/ProgramData/OrvantaVPN"; }

# The build's service installed and started, with a new data folder. The service manager starts it without the run's
# library choice: the lab's filtering platform is named for the program in the prefix's registry instead.
wine_service_up() {
  wine_in_prefix wine reg add 'HKCU\Software\Wine\AppDefaults\kvelo-svc.exe\DllOverrides' /v fwpuclnt \
    /d native,builtin /f >/dev/null 2>&1
  win "$bin/kvelo-svc.exe" uninstall -purge >/dev/null
  rm -rf "$(service_data)"
  win "$bin/kvelo-svc.exe" install
  win "$bin/kvelo-svc.exe" start
  call hello >/dev/null
}

wine_service_down() {
  win "$bin/kvelo-svc.exe" stop
  win "$bin/kvelo-svc.exe" uninstall -purge
  rm -rf "$(service_data)"
}

# wine_logged_in NAME SERVERS: the lab's account with a subscription at /s/NAME holding SERVERS (JSON), and a login by
# pairing code that the lab approves.
wine_logged_in() {
  local token link code
  token=$(printf '5eed%.0s' $(seq 16))
  link="https://panel.orvanta.test/s/$1?t=wine"
  stand -d "{\"token\":\"$token\",\"account\":{\"daysLeft\":30,\"subUrl\":\"$link\"}}" \
    https://api.orvanta.test/lab/accounts >/dev/null
  stand -d "$(python3 -c 'import json,sys; print(json.dumps({"path": "/s/" + sys.argv[1], "body": sys.argv[2]}))' \
    "$1" "$2")" https://panel.orvanta.test/lab/subs >/dev/null
  code=$(call login.start | member code)
  echo "code $code"
  stand -d "{\"code\":\"$code\",\"approve\":true,\"subUrl\":\"$link\",\"token\":\"$token\"}" \
    https://pair.orvanta.test/lab/pair/decide >/dev/null
  for _ in $(seq 50); do [ "$(call login.poll | member state)" = approved ] && return 0; sleep 0.2; done
  echo "the login was not approved: $(call login.poll)" >&2
  return 1
}
