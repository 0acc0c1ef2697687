#!/usr/bin/env bash
# The desktop program's local work under Wine and Xvfb, on the real service and the real program, its page played by
# the stand-in WebView2 runtime's page script: autostart following the setting and the user's choice in Windows, a
# running program listed with its icon, a report saved through the save dialog, and a repair starting the doctor with
# --fix. Prints what it saw; ends with 0 when each held.
# Run: lab/desktop/commands-wine.sh (it enters the lab itself)   (after ./dev build windows, ui built)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-display.sh"
need_apt xdotool
wine_desktop_enter "$0" "$@"
bin="$ROOT/build/windows/bin"
work="$TMPDIR/commands"
mkdir -p "$work"

wine_desktop_display
wine_begin
failed=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}
until_true() {
  local limit=$(($1 * 5))
  shift
  for _ in $(seq "$limit"); do
    eval "$*" && return 0
    sleep 0.2
  done
  return 1
}
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
approved_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
run_value() { wine_in_prefix wine reg query "$run_key" /v 'Orvanta VPN' 2>/dev/null | tr -d '\r' | grep 'Orvanta VPN'; }
# The page's answers, from the stand-in's log: the reply with the given id.
reply() { grep -a "PostWebMessageAsString {\"kind\":\"reply\",\"id\":$1," "$data/webview/standin.log" | head -1; }

wine_service_up >/dev/null
wine_in_prefix wine reg delete "$run_key" /v 'Orvanta VPN' /f >/dev/null 2>&1
wine_in_prefix wine reg delete "$approved_key" /v 'Orvanta VPN' /f >/dev/null 2>&1
# A program of the user's, running, whose icon the list shows.
wine_in_prefix env DISPLAY="$DISPLAY" wine notepad.exe >/dev/null 2>&1 &
notepad=$!
report_dir="$(wine_prefix_dir)/drive_c/users/Public/Documents"
rm -f "$report_dir/journey-report.txt"

step() { echo "after $(wine_path "$work/step-$1")"; }
cat >"$work/page.txt" <<PAGE
{"kind":"call","id":2,"cmd":"ipc_call","args":{"method":"settings.set","params":{"autostart":true}}}
$(step 1)
{"kind":"call","id":3,"cmd":"ipc_call","args":{"method":"settings.set","params":{"autostart":false}}}
$(step 2)
{"kind":"call","id":4,"cmd":"ipc_call","args":{"method":"settings.get"}}
{"kind":"call","id":5,"cmd":"list_programs","args":{}}
{"kind":"call","id":6,"cmd":"program_icons","args":{"names":["notepad.exe"]}}
{"kind":"call","id":7,"cmd":"save_report","args":{"text":"Отчёт Orvanta VPN\\nвторая строка","fileName":"journey-report"}}
{"kind":"call","id":8,"cmd":"run_doctor_admin","args":{"action":"proxy.clear"}}
PAGE
wine_in_prefix wine reg add "$webview_key" /v EBWebView /d "$(webview_runtime)" /f /reg:32 >/dev/null 2>&1
local_dir=$(wine_in_prefix winepath -u "$(wine_in_prefix wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")
data="$local_dir/vpn.orvanta.desktop"
rm -rf "$data"
wine_in_prefix env DISPLAY="$DISPLAY" ORV_STANDIN_PAGE="$(wine_path "$work/page.txt")" wine "$bin/OrvantaVPN.exe" \
  >"$work/program.log" 2>&1 &
program=$!

echo "--- autostart"
until_true 20 '[ -n "$(reply 2)" ]'
check "the setting on writes the Run value with --hidden" 'until_true 10 "run_value | grep -q -- --hidden"'
run_value
touch "$work/step-1"
until_true 20 '[ -n "$(reply 3)" ]'
reply 3 | cut -c1-200
check "the setting off removes it" 'until_true 10 "[ -z \"\$(run_value)\" ]"'
# The setting is on, and the user switches the entry off in Windows: at the program's next look at the settings it
# leaves the entry so, and the setting follows the user's choice.
wine_in_prefix wine reg add "$run_key" /v 'Orvanta VPN' /d "\"$(wine_path "$bin/OrvantaVPN.exe")\" --hidden" /f >/dev/null 2>&1
wine_in_prefix wine reg add "$approved_key" /v 'Orvanta VPN' /t REG_BINARY /d 030000000000000000000000 /f >/dev/null 2>&1
call settings.set '{"autostart":true}' >/dev/null
touch "$work/step-2"
until_true 20 '[ -n "$(reply 4)" ]'
reply 4 | cut -c1-400
check "switched off in Windows, the page reads the setting off" 'reply 4 | grep -q "\"autostart\":false"'
check "and the service's setting follows" 'until_true 15 "[ \"\$(call settings.get | member autostart)\" = false ]"'
check "and the entry stays" '[ -n "$(run_value)" ]'


echo "--- the running programs"
until_true 20 '[ -n "$(reply 6)" ]'
check "notepad.exe is listed" 'reply 5 | grep -q "\"name\":\"notepad.exe\""'
check "with its icon" 'reply 6 | grep -q "\"notepad.exe\":\"data:image/png;base64,"'
reply 5 | cut -c1-300

echo "--- the report saved through the dialog"
until_true 20 '[ -n "$(xdotool search --name "Сохранить отчёт" 2>/dev/null)" ]'
dialog=$(xdotool search --name "Сохранить отчёт" 2>/dev/null | head -1)
echo "dialog window: $dialog"
sleep 1
# Typed as a user types, into the focused dialog (Wine takes no keys sent to a window directly).
xdotool windowfocus "$dialog" 2>/dev/null
xdotool key ctrl+a
xdotool type 'C:\users\Public\Documents\journey-report.txt'
xdotool key Return
until_true 20 '[ -n "$(reply 7)" ]'
reply 7
check "the report is written with its text" 'grep -q "вторая строка" "$report_dir/journey-report.txt"'

echo "--- a repair starts the doctor with --fix"
until_true 20 '[ -n "$(reply 8)" ]'
reply 8
check "the doctor runs with --fix proxy.clear" 'until_true 10 "pgrep -af \"kvelo-doctor.exe.*--fix proxy.clear\" >/dev/null"'
pgrep -af 'kvelo-doctor.exe' | head -2

pkill -f 'kvelo-doctor.exe' 2>/dev/null
kill $program $notepad 2>/dev/null
wine_in_prefix wine taskkill /f /im OrvantaVPN.exe >/dev/null 2>&1
wait $program 2>/dev/null
wine_service_down >/dev/null
rm -rf "$data"
wine_in_prefix wine reg delete "$run_key" /v 'Orvanta VPN' /f >/dev/null 2>&1
wine_in_prefix wine reg delete "$approved_key" /v 'Orvanta VPN' /f >/dev/null 2>&1
wine_in_prefix wine reg delete "$webview_key" /v EBWebView /f /reg:32 >/dev/null 2>&1
kill $xvfb
exit $failed
