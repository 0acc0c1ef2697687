#!/usr/bin/env bash
# The Windows program against the real service under Wine and Xvfb: the service is installed and started under
# Wine's service manager, the program starts hidden, passes its check of the pipe's server and receives the service's
# status, which the stand-in WebView2 runtime's log shows; then the service is removed again.
# Run: lab/desktop/service-wine.sh (it enters the lab itself)   (after ./dev build windows, ui built)
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export ROOT
for part in "$ROOT"/tools/dev/*.sh; do source "$part"; done
if [ -z "${LAB_RUN:-}" ]; then
  need_lab
  need_apt xvfb
  need_wine
  exec "$ROOT/lab/sealed/run" -- "$0" "$@"
fi
bin="$ROOT/build/windows/bin"
key='HKLM\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
runtime=$(wine_path "$ROOT/build/windows/lab/webview2/120.0.0.0")
display=:$((70 + RANDOM % 20))

Xvfb "$display" -screen 0 1024x900x24 >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do DISPLAY=$display xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY=$display
wine_begin
# Its output goes to a file: a Wine console program whose output is a pipe can hang up the whole run.
svc() {
  wine_in_prefix wine "$bin/kvelo-svc.exe" "$@" >"$TMPDIR/svc.out" 2>&1
  sed 's/\r$//' "$TMPDIR/svc.out"
}
svc uninstall -purge >/dev/null
echo "--- install and start"
svc install
svc start
wine_in_prefix wine reg add "$key" /v EBWebView /d "$runtime" /f /reg:32 >/dev/null 2>&1
local_dir=$(wine_in_prefix winepath -u "$(wine_in_prefix wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")
data="$local_dir/vpn.orvanta.desktop"
rm -rf "$data"
log() { cat "$data/webview/standin.log" 2>/dev/null; }

wine_in_prefix env DISPLAY="$display" wine "$bin/OrvantaVPN.exe" >"$TMPDIR/program.log" 2>&1 &
program=$!
for _ in $(seq 150); do log | grep -q '"connected":' && break; sleep 0.1; done
echo "--- messages to the page"
log | grep -E 'PostWebMessage' | cut -c1-400 | head -8
echo "--- program"
sed 's/\r$//' "$TMPDIR/program.log" | head -20

kill $program 2>/dev/null || true
wine_in_prefix wine taskkill /f /im OrvantaVPN.exe >/dev/null 2>&1
echo "--- stop and remove"
svc stop
svc uninstall -purge
wine_in_prefix wine reg delete "$key" /v EBWebView /f /reg:32 >/dev/null 2>&1
rm -rf "$data"
kill $xvfb
