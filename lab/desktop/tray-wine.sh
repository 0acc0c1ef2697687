#!/usr/bin/env bash
# The tray under Wine and Xvfb, on the real programs: the service installed under Wine's service manager and logged
# in, the desktop program started hidden, its tray menu connecting and disconnecting, then the service killed and
# started again, which the program finds by itself; at each state a picture of Wine's tray with the icon's tooltip
# shown by the pointer resting on it, in OUT (default build/screenshots/tray).
# Run: lab/desktop/tray-wine.sh [OUT] (it enters the lab itself)   (after ./dev build windows, ui built)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-display.sh"
need_apt x11-apps xdotool imagemagick
wine_desktop_enter "$0" "$@"
out=$(readlink -f "${1:-$ROOT/build/screenshots/tray}")
mkdir -p "$out"
wine_service_run_begin
failed=0
check() { "$@" || failed=1; }

# picture NAME: the pointer rests on the tray's icon until its tooltip shows, then the screen's top left is kept.
tray_window() { xdotool search --name 'Wine System Tray' 2>/dev/null | head -1; }
picture() {
  local w
  w=$(tray_window)
  if [ -n "$w" ]; then
    eval "$(xdotool getwindowgeometry --shell "$w")"
    xdotool mousemove $((X + 10)) $((Y + 10))
    sleep 0.3
    xdotool mousemove $((X + 12)) $((Y + 12))
  fi
  sleep 3
  xwd -root -silent | /usr/bin/convert xwd:- -crop 640x200+0+0 "$out/$1.png"
  xdotool mousemove 1000 880
  echo "picture $out/$1.png"
}

wine_service_up
wine_logged_in lab-tray "$servers"
call settings.set '{"mode":"proxy"}' >/dev/null

wine_in_prefix wine reg add "$key" /v EBWebView /d "$runtime" /f /reg:32 >/dev/null 2>&1
local_dir=$(wine_in_prefix winepath -u "$(wine_in_prefix wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")
data="$local_dir/vpn.orvanta.desktop"
rm -rf "$data"
wine_in_prefix env DISPLAY="$DISPLAY" wine "$bin/OrvantaVPN.exe" --hidden >"$TMPDIR/program.log" 2>&1 &
program=$!
sleep 5
echo "tray window: $(tray_window)"
picture 1-disconnected
check win "$bin/trayclick.exe" 1
check until_state connected
picture 2-connected
check win "$bin/trayclick.exe" 1
check until_state disconnected
picture 3-disconnected-again

# The service dies (Wine's service manager does not restart it) and is started again.
wine_in_prefix wine taskkill /f /im kvelo-svc.exe >/dev/null 2>&1
sleep 3
picture 4-service-gone
win "$bin/kvelo-svc.exe" start >/dev/null
call hello >/dev/null
sleep 3
picture 5-service-back
check win "$bin/trayclick.exe" 1
check until_state connected
picture 6-connected-after-the-return
check win "$bin/trayclick.exe" 1
check until_state disconnected
echo "--- the program's lines"
tr -d '\r' <"$TMPDIR/program.log" | grep -a '^kvelo:'

wine_in_prefix wine taskkill /f /im OrvantaVPN.exe >/dev/null 2>&1
wait $program 2>/dev/null
wine_service_down
wine_in_prefix wine reg delete "$key" /v EBWebView /f /reg:32 >/dev/null 2>&1
kill $xvfb
exit $failed
