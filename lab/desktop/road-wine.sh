#!/usr/bin/env bash
# The main road under Wine, on the real programs: the service installed and started under Wine's service manager,
# a login by pairing code that the lab approves, the desktop program started hidden as at logon, its tray menu
# connecting in proxy mode, a download through the VPN with the service's counters, the tray disconnecting; then the
# service is removed again. The page is the stand-in WebView2 runtime's, which renders nothing.
# Run: lab/desktop/road-wine.sh (it enters the lab itself)   (after ./dev build windows, ui built)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-display.sh"
wine_desktop_enter "$0" "$@"
wine_service_run_begin
proxy() {
  wine_in_prefix wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings' 2>/dev/null |
    tr -d '\r' | grep -E 'ProxyEnable|ProxyServer' | tr -s ' ' | sed 's/^ //'
}
failed=0
check() { "$@" || failed=1; }

wine_in_prefix wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings' /v ProxyEnable \
  /t REG_DWORD /d 0 /f >/dev/null 2>&1
wine_in_prefix wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings' /v ProxyServer \
  /d 'corp-proxy.example:3128' /f >/dev/null 2>&1
echo "--- the user's proxy before"
proxy
echo "--- install and start"
wine_service_up
call hello

echo "--- login by pairing code"
wine_logged_in lab-road "$servers"
call status | python3 -c 'import json,sys; s=json.load(sys.stdin); print("loggedIn", s.get("loggedIn"))'
call settings.set '{"mode":"proxy"}' >/dev/null

echo "--- the desktop program, hidden as at logon"
wine_in_prefix wine reg add "$key" /v EBWebView /d "$runtime" /f /reg:32 >/dev/null 2>&1
local_dir=$(wine_in_prefix winepath -u "$(wine_in_prefix wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")
data="$local_dir/vpn.orvanta.desktop"
rm -rf "$data"
wine_in_prefix env DISPLAY="$DISPLAY" wine "$bin/OrvantaVPN.exe" --hidden >"$TMPDIR/program.log" 2>&1 &
program=$!
windows() { xwininfo -root -tree | grep -c '"Orvanta VPN"'; }
trays() { xwininfo -root -tree | grep -ci 'tray'; }

# The program finds the service and its first status before its toggle is enabled.
sleep 5
echo "after --hidden: $(windows) window(s), tray: $(trays)"
echo "--- the tray connects"
check win "$bin/trayclick.exe" 1
check until_state connected
call status | python3 -c 'import json,sys; s=json.load(sys.stdin); print(s["state"], s.get("mode"), s.get("profileId"))'
echo "--- the user's proxy while connected"
for _ in $(seq 50); do proxy | grep -q '0x1' && break; sleep 0.2; done
proxy
echo "--- a download through the VPN"
curl -sS --cacert "$LAB_CA" -m 30 -x http://127.0.0.1:10809 -o /dev/null -w '%{http_code} %{size_download}\n' \
  https://h2.orvanta.test/bytes/1000000
sleep 2
call status | python3 -c 'import json,sys; s=json.load(sys.stdin); print("counted in", s.get("rxBytes"), "out", s.get("txBytes"))'

echo "--- the tray disconnects"
check win "$bin/trayclick.exe" 1
check until_state disconnected
call status | member state
echo "--- the user's proxy after the disconnection"
for _ in $(seq 50); do proxy | grep -q 'ProxyEnable.*0x0' && break; sleep 0.2; done
proxy

echo "--- a second start shows the window; the page closes it and the program stays in the tray"
wine_in_prefix env DISPLAY="$DISPLAY" wine "$bin/OrvantaVPN.exe" >/dev/null 2>&1
echo "second start ended with $?"
for _ in $(seq 100); do grep -q "every object released" "$data/webview/standin.log" 2>/dev/null && break; sleep 0.1; done
echo "after the page closed its window: $(windows) window(s), tray: $(trays), running: $(kill -0 $program 2>/dev/null && echo yes || echo no)"

echo "--- killed while connected, the proxy comes back with --restore-proxy"
call connect '{"profileId":"auto","mode":"proxy"}' >/dev/null
check until_state connected
for _ in $(seq 50); do proxy | grep -q '0x1' && break; sleep 0.2; done
wine_in_prefix wine taskkill /f /im OrvantaVPN.exe >/dev/null 2>&1
wait $program 2>/dev/null
echo "after the kill:"
proxy
win "$bin/OrvantaVPN.exe" --restore-proxy
echo "after --restore-proxy:"
proxy
call disconnect >/dev/null
check until_state disconnected

echo "--- stop and remove"
wine_service_down
wine_in_prefix wine reg delete "$key" /v EBWebView /f /reg:32 >/dev/null 2>&1
kill $xvfb
exit $failed
