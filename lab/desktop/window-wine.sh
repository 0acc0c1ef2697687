#!/usr/bin/env bash
# The Windows program under Wine and Xvfb, with the stand-in WebView2 runtime registered for the run:
#   a start with --hidden opens no window; a second start shows it; the page's close button closes the window and
#   the program stays; the stand-in's log shows the calls it saw.
# Run: lab/desktop/window-wine.sh (it enters the lab itself)   (after ./dev build windows, ui built)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-display.sh"
wine_desktop_enter "$0" "$@"
exe="$ROOT/build/windows/bin/OrvantaVPN.exe"
key=$webview_key
runtime=$(webview_runtime)

wine_desktop_display
wine_begin
wine_in_prefix wine reg add "$key" /v EBWebView /d "$runtime" /f /reg:32 >/dev/null 2>&1
local_dir=$(wine_in_prefix winepath -u "$(wine_in_prefix wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")
data="$local_dir/vpn.orvanta.desktop"
rm -rf "$data"
windows() { xwininfo -root -tree | grep -c '"Orvanta VPN"'; }
log() { cat "$data/webview/standin.log" 2>/dev/null; }

wine_in_prefix env DISPLAY="$DISPLAY" wine "$exe" --hidden >"$TMPDIR/first.log" 2>&1 &
first=$!
sleep 5
echo "after --hidden: $(windows) window(s); tray: $(xwininfo -root -tree | grep -ci 'tray')"
wine_in_prefix env DISPLAY="$DISPLAY" wine "$exe" >/dev/null 2>&1
echo "second start ended with $?"
for _ in $(seq 100); do log | grep -q "every object released" && break; sleep 0.1; done
echo "after the page closed its window: $(windows) window(s); tray: $(xwininfo -root -tree | grep -ci 'tray'); first copy running: $(kill -0 $first 2>/dev/null && echo yes || echo no)"
echo "--- stand-in runtime"
log
echo "--- program"
sed 's/\r$//' "$TMPDIR/first.log"

kill $first 2>/dev/null
wine_in_prefix wine reg delete "$key" /v EBWebView /f /reg:32 >/dev/null 2>&1
rm -rf "$data"
kill $xvfb
