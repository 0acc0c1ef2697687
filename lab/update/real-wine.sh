#!/usr/bin/env bash
# The client update on the real system under Wine: the service installed in Program Files under Wine's service
# manager at the lab's version, the next build published on the lab's mirrors with a signed manifest inside the
# stand-in installer, and the update applied from the stand-in window. Installers that fail, hang, leave no
# components.json or install a service that does not start must each leave the folder byte for byte as it was with the
# old service answering; the good one must bring up the new version with the VPN back, the window relaunched and the
# result shown until it is acknowledged.
#
#   lab/update/real-wine.sh [--gtest_output=xml:FILE] [--gtest_filter=SUBSTRING | -SUBSTRING:...]   (after ./dev build windows)
#
# Outside a run it starts one for itself. It writes the same XML report as our GoogleTest programs.
set -uo pipefail

ROOT="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../.." && pwd)"
export ROOT
source "$ROOT/lab/tests/checks.sh"
suite_enter "$0" "$@"

source "$ROOT/lab/update/wine-update.sh"

# --- the cases ---------------------------------------------------------------------------------------------------

# Each bad installer leaves the folder byte for byte as it was and the old service answering. The one that hangs
# is a case of its own: the runner gives an installer five minutes, so it runs beside the others.
case_bad_installers_leave_the_old_version_whole() {
  # Each has a version of its own: one that failed twice is not downloaded again. Only the list's check needs the
  # service to name the target. "dead-service" carries a program whose own registration fails; "no-start" registers
  # the next build and then leaves a program in its place that the service manager cannot start.
  bad_installers "fails:fail:$bin/kvelo-svc-next.exe:0.4.9" "no-list:nolist:$bin/kvelo-svc-next.exe:$new" \
    "dead-service:ok:$work/dead-service.exe:0.4.10" "no-start:nostart:$bin/kvelo-svc-next.exe:0.4.12"
}

# It must fail as hung: a failure of another kind would leave the folder whole too.
case_a_hanging_installer_leaves_the_old_version_whole() {
  bad_installers "hangs:hang:$bin/kvelo-svc-next.exe:0.4.11:installer_hung"
}

# bad_installers NAME:BEHAVIOUR:SERVICE:VERSION[:REASON]...: each installer in turn, from the old version installed
# once; with REASON, the runner must give that reason for its roll-back.
bad_installers() {
  install_old || { note_failure "the old version did not come up: $(call hello)"; return; }
  local before
  before=$(snapshot)
  strip_to "$bin/orv-setup.exe" "$work/dead-service.exe"
  local row name behaviour service version reason
  for row in "$@"; do
    IFS=: read -r name behaviour service version reason <<<"$row"
    echo "--- the installer that $name"
    installer "$name.exe" "$behaviour" "$service" "$version"
    publish "$name.exe" "$version" || { note_failure "$name: not published"; continue; }
    apply "$name.exe" "$version" || continue
    cat "$work/result.json"
    echo
    expect_eq "$(result "['ok']")" "false" "$name: ok"
    expect_match "$(result "['message']")" "." "$name: a message"
    # The old version is back by the runner's own restart: the user does not read that something could not be put
    # back (the two texts of a failed roll-back), the runner did not log one, and the service answers without the run
    # having started it.
    if [ -n "$start_refused" ]; then
      echo "$name: the roll-back's verdict is Wine's refusal of the start, not checked"
    else
      expect_no_match "$(result "['message']")" "Не всё удалось вернуть|Если VPN не заработает" "$name: the result's message"
      expect_no_match "$(grep 'обновление не удалось' "$service_data/logs/service.log" | tail -n 1)" "rollbackFailed=true" \
        "$name: the service's log of the result"
    fi
    until_true 60 service_names "$old" || note_failure "$name: the old service does not answer: $(call hello)"
    expect_eq "$(snapshot)" "$before" "$name: the install folder"
    window ack "$(result "['id']")" >/dev/null
    if has_result; then note_failure "$name: the result stays after its acknowledgement"; fi
    if [ -n "$reason" ] && ! grep -q "reason=$reason" "$service_data/update/last-run.log"; then
      note_failure "$name: not rolled back as $reason"
    fi
    grep -v '^$' "$service_data/update/last-run.log"
  done
}

# The runner killed at each of its steps in turn, and the service started as the guard task would start it: the
# next start ends with the old or the new version whole, and a result that says which. Only after its last step may
# the runner have ended before the kill came: that step is then an ordinary update, said and counted apart.
case_runner_killed_at_each_step() {
  installer slow.exe slow "$bin/kvelo-svc-next.exe"
  # The installer writes the service's program first. Killed in the middle of that write, it would leave no program
  # that any start could run, the guard task's included: the kill waits until the program is whole.
  local next_service
  next_service=$(cat "$work/slow.exe.service")
  local step last="новая версия работает" killed=0 ended_first=0
  for step in "исполнитель запущен" "текущие файлы скопированы" "установщик запущен" "установщик закончил" \
    "$last"; do
    echo "--- killed after: $step"
    install_old || { note_failure "$step: the old version did not come up: $(call hello)"; return; }
    local before
    before=$(snapshot)
    publish slow.exe || { note_failure "$step: not published"; continue; }
    ready slow.exe || { note_failure "$step: never ready: $(call update.status)"; continue; }
    wine_in_prefix wine "$dir/OrvantaVPN.exe" apply >"$work/apply.out" 2>&1 &
    local window=$! runlog="$service_data/update/last-run.log"
    # Looked for often, so that the kill comes right after the step.
    if ! until_often 120 grep -qs "$step" "$runlog"; then
      note_failure "$step: never logged: $(cat "$runlog" 2>/dev/null)"
      kill "$window" 2>/dev/null
      continue
    fi
    if [ "$step" = "установщик запущен" ] &&
      ! until_true 60 eval '[ "$(sha256sum <"$dir/kvelo-svc.exe" 2>/dev/null | cut -c1-64)" = "$next_service" ]'; then
      note_failure "$step: the installer never wrote the service's program"
    fi
    local id pid
    id=$(grep -o 'job=[0-9a-f]*' "$runlog" | head -1 | cut -d= -f2)
    pid=$(pgrep -f "kvelo-svc-$id.exe" | head -1)
    if [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; then
      killed=$((killed + 1))
      echo "runner $pid killed"
    elif [ "$step" = "$last" ]; then
      ended_first=$((ended_first + 1))
      echo "the runner had ended before its kill: an ordinary update, counted apart"
    else
      note_failure "$step: the runner had ended before its kill"
      kill "$window" 2>/dev/null
      continue
    fi
    until_true 30 eval '! pgrep -f "kvelo-svc-$id.exe" >/dev/null'
    win "$dir/kvelo-svc.exe" start >/dev/null 2>&1
    local started
    started=$(tr -d '\r' <"$work/win.out")
    if ! until_true 400 eval 'has_result && ! pgrep -f "kvelo-svc-$id.exe" >/dev/null'; then
      note_failure "$step: no result after the next start ($started): $(call update.status)"
      echo "--- the runner's log"
      cat "$runlog" 2>/dev/null
      echo "--- the service's log"
      tail -n 80 "$service_data"/logs/service.log 2>/dev/null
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
  echo "runner killed after $killed steps; ended before its kill after $ended_first"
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
  until_true 10 eval '[ "$(call settings.get | member "[\"killSwitch\"]")" = true ]' ||
    note_failure "the kill switch after the update: $(call settings.get 2>&1)"
  call settings.set '{"killSwitch":false}' >/dev/null
  call disconnect >/dev/null
}

# In proxy mode, with the mirrors' names unknown to the computer's DNS but known past the VPN server, a check still
# finds the version and downloads it: the updater asks through the tunnel first, then past it.
case_a_check_in_proxy_mode_goes_through_the_vpn() {
  install_old || { note_failure "the old version did not come up: $(call hello)"; return; }
  log_in_and_connect || { note_failure "not connected: $(call status)"; return; }
  installer good.exe ok "$bin/kvelo-svc-next.exe"
  publish good.exe || { note_failure "not published"; return; }
  local mirror
  for mirror in mirror1 mirror2; do
    curl -sS -m 5 -X POST -H 'content-type: application/json' -d "{\"name\":\"$mirror.orvanta.test\",\"rcode\":\"NXDOMAIN\"}" \
      "$LAB_CONTROL/dns/scripts" >/dev/null || { note_failure "the mirrors' names were not hidden"; return; }
  done
  ready good.exe || note_failure "no version through the VPN: $(call update.status)"
  call disconnect >/dev/null
}

# An installation waits while a repair holds the repair slot: the window's apply is refused as busy, and the version
# stays ready for when the repair is over.
case_an_apply_during_a_repair_waits() {
  install_old || { note_failure "the old version did not come up: $(call hello)"; return; }
  # The installed doctor is a scripted one, whose repair holds until it is let go.
  cp "$bin/orv-fake-doctor.exe" "$dir/kvelo-doctor.exe"
  cat >"$dir/kvelo-doctor.exe.script" <<'SCRIPT'
"op":"run"=say {"type":"report","report":{"id":"r-1","createdAt":1,"os":"windows","summary":"найден прокси","checks":[],"findings":[{"id":"proxy","severity":"warn","title":"Прокси","detail":"","fix":{"action":"proxy.clear","title":"Убрать прокси","risky":false}}]}}
"op":"fix"=hold|say {"type":"fix","results":[{"action":"proxy.clear","ok":true,"message":"Прокси убран","fixId":"fix-20261230-1"}]}
SCRIPT
  installer good.exe ok "$bin/kvelo-svc-next.exe"
  publish good.exe || { note_failure "not published"; return; }
  ready good.exe || { note_failure "never ready: $(call update.status)"; return; }
  local id
  id=$(call doctor.run | member "['reportId']")
  until_true 60 eval "call doctor.report '{\"reportId\":\"$id\"}' | grep -q proxy.clear" ||
    { note_failure "no report with its repair: $(call doctor.report "{\"reportId\":\"$id\"}")"; return; }
  # The run's doctor is gone; the repair's holds.
  until_true 30 eval '! pgrep -f kvelo-doctor.exe >/dev/null'
  wine_console "$work/fix.out" "$bin/pipecall.exe" doctor.fix "{\"reportId\":\"$id\",\"actions\":[\"proxy.clear\"]}" &
  local fixer=$!
  until_true 60 pgrep -f kvelo-doctor.exe >/dev/null || note_failure "the repair never started"
  window apply >/dev/null
  expect_match "$(tr -d '\r' <"$work/win.out")" '"update_busy"' "the apply during the repair"
  expect_eq "$(call update.status | member "['state']")" "ready" "the state during the repair"
  touch "$dir/kvelo-doctor.exe.go"
  wait "$fixer"
  expect_match "$(tr -d '\r' <"$work/fix.out")" 'fix-20261230-1' "the repair's answer"
  expect_eq "$(call hello | member "['service']")" "$old" "the version after the repair"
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
