#!/usr/bin/env bash
# The suite "journey-wine": the product's life on one machine under Wine, on the real programs: `kvelo-svc install`
# and `start` from Program Files, a login, the VPN on in proxy mode with the kill switch, the desktop program setting
# the user's proxy, an update to the next version applied from the program's page (the stand-in WebView2 runtime
# failing the first view and playing the page's calls), then `OrvantaVPN --cleanup` and `kvelo-svc uninstall -purge`; after which no process of
# ours, no filter, no proxy setting of ours, no guard task and no service data directory may be left.
#   tests-journey-wine [--gtest_output=xml:FILE] [--gtest_filter=...]
set -uo pipefail
ROOT="$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)"
export ROOT
source "$ROOT/lab/tests/checks.sh"
suite_enter "$0" "$@"
source "$ROOT/lab/desktop/wine-display.sh"
export UPDATE_WORK="$ROOT/build/windows/journey-wine" WINDOW_PROGRAM="$ROOT/build/windows/bin/OrvantaVPN.exe"
source "$ROOT/lab/update/wine-update.sh"

settings_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
# The user's proxy values. The user of this run always has some: a query that failed or found none (wine's start can
# fail on a machine under load) is asked again.
user_proxy() {
  local out="" _
  for _ in 1 2 3 4 5 6; do
    out=$(wine_in_prefix wine reg query "$settings_key" 2>/dev/null) && grep -q ProxyEnable <<<"$out" && break
    sleep 0.5
  done
  tr -d '\r' <<<"$out" | grep -E 'ProxyEnable|ProxyServer' | tr -s ' ' | sed 's/^ //'
}
ours_running() { pgrep -af 'kvelo-svc|xray\.exe|OrvantaVPN\.exe|kvelo-doctor' | grep -v pgrep; }
guard_tasks() { find "$drive/windows" -iname '*UpdateGuard*' 2>/dev/null; }

case_from_install_through_an_update_to_purge() {
  wine_desktop_display
  lab_filters_for_everyone
  wine_in_prefix wine reg add "$webview_key" /v EBWebView /d "$(webview_runtime)" /f /reg:32 >/dev/null 2>&1
  wine_in_prefix wine reg add "$settings_key" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wine_in_prefix wine reg add "$settings_key" /v ProxyServer /d 'corp-proxy.example:3128' /f >/dev/null 2>&1
  local before=$'ProxyEnable REG_DWORD 0x0\nProxyServer REG_SZ corp-proxy.example:3128'
  expect_eq "$(user_proxy)" "$before" "the user's own proxy"
  echo "--- install and start"
  install_old || { note_failure "the installed service did not come up: $(call hello)"; return; }
  log_in_and_connect || { note_failure "not connected: $(call status)"; return; }
  call settings.set '{"killSwitch":true}' >/dev/null

  echo "--- the desktop program, its page checking for an update and applying it when told"
  installer good.exe ok "$bin/kvelo-svc-next.exe"
  publish good.exe || { note_failure "not published"; return; }
  local page="$work/page.txt" go="$work/apply-now"
  rm -f "$go"
  cat >"$page" <<PAGE
{"kind":"call","id":2,"cmd":"ipc_call","args":{"method":"update.status","params":{"shown":true}}}
{"kind":"call","id":3,"cmd":"ipc_call","args":{"method":"update.check"}}
after $(wine_path "$go")
{"kind":"call","id":4,"cmd":"ipc_call","args":{"method":"update.apply"}}
PAGE
  # The runtime's first view fails as while it updates itself: the program makes it again from a new environment.
  wine_in_prefix env DISPLAY="$DISPLAY" ORV_STANDIN_PAGE="$(wine_path "$page")" ORV_STANDIN_CONTROLLER_FAILS=80004005 \
    wine "$dir/OrvantaVPN.exe" >"$work/program.log" 2>&1 &
  local program=$!
  until_true 30 eval 'user_proxy | grep -q 0x1' || note_failure "the program set no proxy: $(user_proxy)"
  user_proxy
  local want
  want=$(sha256sum <"$work/good.exe" | cut -c1-64)
  until_true 120 downloaded "$want" "$new" || { note_failure "never ready: $(call update.status)"; return; }
  touch "$go"
  until_true 400 settled || { note_failure "no install result: $(call update.status)"; return; }
  call update.status | member "['result']" >"$work/result.json"
  cat "$work/result.json"
  echo
  expect_eq "$(result "['ok']")" "true" "the update"
  grep -v '^$' "$service_data/update/last-run.log"
  until_true 30 service_names "$new" || note_failure "hello does not name $new: $(call hello)"
  until_true 60 state_is connected || note_failure "the VPN is not back: $(call status)"
  until_true 30 eval '! kill -0 $program 2>/dev/null' || note_failure "the program did not end for the update"
  wait $program 2>/dev/null
  grep -a '' "$work/program.log" | tr -d '\r' | grep '^kvelo:' | tail -n 5
  grep -aq 'вид WebView2 не создался (0x80004005), пробуем снова' "$work/program.log" ||
    note_failure "the failed view was not made again"

  echo "--- OrvantaVPN --cleanup"
  wine_in_prefix env DISPLAY="$DISPLAY" wine "$dir/OrvantaVPN.exe" --cleanup >"$work/cleanup.out" 2>&1
  expect_eq "$?" "0" "the exit code of --cleanup"
  tr -d '\r' <"$work/cleanup.out" | grep '^kvelo:'
  expect_eq "$(user_proxy)" "$before" "the user's proxy after --cleanup"
  user_proxy

  echo "--- kvelo-svc uninstall -purge"
  # The platform's state outlives our programs only while a process holds it: the lab's holder stands in for the
  # machine.
  wine_in_prefix wine "$bin/wfpcount.exe" hold >/dev/null 2>&1 &
  local holder=$!
  wine_console "$work/filters.out" "$bin/wfpcount.exe" >/dev/null
  echo "filters in force while connected: $(tr -d '\r' <"$work/filters.out")"
  # The service and the console's commands take one data folder (the system's program data folder), so one purge
  # removes what install, the service and its start made.
  win "$dir/kvelo-svc.exe" uninstall -purge >/dev/null 2>&1
  expect_eq "$?" "0" "the exit code of uninstall -purge"
  until_true 30 eval '[ -z "$(ours_running)" ]' || note_failure "left running: $(ours_running)"
  expect_eq "$(ours_running)" "" "processes of ours"
  expect_eq "$(guard_tasks)" "" "guard tasks"
  expect_eq "$(ls -d "$service_data" "$drive/users/Public/OrvantaVPN" 2>/dev/null)" "" "service data directories"
  expect_eq "$(user_proxy)" "$before" "the user's proxy at the end"
  wine_console "$work/filters.out" "$bin/wfpcount.exe" >/dev/null
  expect_eq "$(tr -d '\r' <"$work/filters.out")" "0" "filters in force after the purge"
  kill "$holder" 2>/dev/null
  wine_filters_again
  wine_in_prefix wine reg delete "$webview_key" /v EBWebView /f /reg:32 >/dev/null 2>&1
  kill "$xvfb" 2>/dev/null
}

# The desktop program's second start while the first copy is still starting: the desktop suite's case, which needs
# the display that only this run has.
case_a_second_start_waits_for_the_first_copys_window() {
  wine_desktop_display
  local out
  # Into a file: the prefix's own processes, started with the first program, would hold a pipe open.
  wine_in_prefix env DISPLAY="$DISPLAY" wine "$ROOT/build/windows/bin/tests-desktop.exe" --gtest_filter='SecondStart.*' \
    >"$LAB_LOG/second-start.out" 2>&1
  out=$(tr -d '\r' <"$LAB_LOG/second-start.out")
  echo "$out"
  grep -q '^\[  PASSED  \] 1 test' <<<"$out" || note_failure "the second start: $(grep -A3 'Failure\|SKIPPED' <<<"$out")"
  kill "$xvfb" 2>/dev/null
}

SUITE_CLASS=Journey run_cases "$filter" "$xml"
status=$?
for out in "$LAB_LOG"/case_*.out; do
  echo "=== ${out##*/}"
  cat "$out"
done
echo "=== the runner's log"
cat "$service_data"/update/last-run.log 2>/dev/null | tail -n 100
if [ "$status" -ne 0 ]; then
  echo "=== the service's log"
  tail -n 200 "$service_data"/logs/service.log 2>/dev/null
fi
cleanup
exit $status
