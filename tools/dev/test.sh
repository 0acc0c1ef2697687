# ./dev test [suite...]: the format check, then every suite on both targets, ending in "N passed, N failed, N skipped".
#
# Native suites run with AddressSanitizer and UndefinedBehaviorSanitizer; Windows suites run as .exe under Wine.
# Both targets are built first; then the suites run side by side, each in a lab run of its own with its output in
# build/test-results/TARGET-SUITE.log. Each suite program writes a GoogleTest XML report beside it, from which the
# counts are read, and its exit status beside that. A program that dies without a report, or whose status is not 0
# whatever its report says (a leak found at exit, a crash in a static destructor, a hang until its time limit), counts
# as one failure more, with its log shown. Each skipped case is named with its reason, and counted.

TEST_TARGETS=(native-asan windows)

# The suites run side by side once both targets are built (the lab's runs never meet), at most ORV_TEST_JOBS at a
# time: by default half the machine's cores, from 2 to 6. The longest start first, so that none of them starts late
# and holds up the end; the rest follow in the targets' order.
TEST_LONGEST=(release:package windows:update-wine windows:journey-wine native-asan:journey native-asan:wiring windows:wiring ui:ui
  native-asan:update windows:update windows:doctor native-asan:doctor)
# A script suite whose cases take minutes is split into shards that run side by side: one for each of the cases
# named here (a part of its name), and one for the rest.
declare -A TEST_SHARDS=([windows:update-wine]="a_hanging_installer")
# The Windows cases that touch names, paths or the console, run once more in the second prefix, a Russian user's
# machine (Cyrillic user, profile, computer and domain; code pages 1251 and 866), as the suite's shard "ru": a narrow
# call that carries a name works by luck in the first prefix and breaks there.
declare -A RUSSIAN_CASES=(
  [desktop]='RestoreProxyStart.*:SysProxy.*'
  [doctor]='Console.*:Program.PrivateNamesNeverReachTheReport:Program.CyrillicNamesAreMaskedWhereverTheyStand'
  [host]='Console.*:DataDir.*:DebugRun.AnswersHelloAndSendsTheStatusToASubscriber:RotatorTest.*'
)

cmd_test() {
  mkdir -p "$ROOT/build"
  need_toolchain
  need_apt gdb  # the watchdog's backtraces of a suite that hangs
  local passed=0 failed=0
  TEST_RESULTS="$ROOT/build/test-results"
  rm -rf "$TEST_RESULTS"
  mkdir -p "$TEST_RESULTS"

  local jobs=() target suite
  for target in "${TEST_TARGETS[@]}"; do
    # The script suites of this target (journey-wine, update-wine) run Wine too, and may be all that is asked for.
    # The prefix is made here, before the runs that share it start.
    if [ "$target" = windows ]; then
      need_windows_deps && need_wine && wine_in_prefix true && ORV_WINE_RUSSIAN=1 wine_in_prefix true
    fi
    build_preset "$target"
  done
  known_suites "$@"

  if format_check; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  # The journey drives the built page, which the native program serves from the page's build folder, and the release
  # packs it. It is built once here, before any of them starts, and never again while they run.
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qx -e journey -e package; then
    step "the page's build"
    ui_build >/dev/null
    export PAGE_BUILT=1
  fi

  for target in "${TEST_TARGETS[@]}"; do
    for suite in $(suites_of "$target"); do
      # A suite X-wine is X's run on the real system under Wine: asking for X runs it too.
      if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx -e "$suite" -e "${suite%-wine}"; then continue; fi
      jobs+=($(test_shards "$target:$suite"))
    done
  done
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qx ui; then
    need_ui
    jobs+=(ui:ui)
  fi
  # The release itself, as ./dev package builds it from the committed product configuration: a change that only a
  # real release build would trip (a library Windows lacks, a lab value packed in) fails here, not at shipping.
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qx package; then jobs+=(release:package); fi

  local width="${ORV_TEST_JOBS:-$(($(nproc) / 2))}"
  [ "$width" -ge 2 ] || width=2
  [ -n "${ORV_TEST_JOBS:-}" ] || [ "$width" -le 6 ] || width=6
  step "${#jobs[@]} suites, $width at a time"
  local job
  for job in $(test_order "${jobs[@]}"); do
    test_pool_wait "$((width - 1))"
    test_job "$job" &
    TEST_RUNNING[$!]="$job"
  done
  test_pool_wait 0

  local p f s skipped=0 skips=()
  for job in "${jobs[@]}"; do
    read -r p f s <<<"$(job_counts "$job")"
    passed=$((passed + p))
    failed=$((failed + f))
    skipped=$((skipped + s))
    [ "$s" -eq 0 ] || mapfile -t -O "${#skips[@]}" skips < <(job_skips "$job")
  done
  if [ ${#skips[@]} -gt 0 ]; then
    step "skipped cases"
    printf '  %s\n' "${skips[@]}"
  fi
  echo "$passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
}

# Refuses a suite that no target builds, nor the interface's: a mistyped name would run nothing and pass.
known_suites() {
  local known name
  known="$( (for target in "${TEST_TARGETS[@]}"; do suites_of "$target"; done | tr ' ' '\n'; echo ui) | sort -u)"
  for name in "$@"; do
    grep -qx -e "$name" -e "$name-wine" <<<"$known" || die "no such suite: $name (the suites: $(tr '\n' ' ' <<<"$known"))"
  done
}

# The jobs of TARGET:SUITE: the suite itself, or TARGET:SUITE:N for each of its shards; and TARGET:SUITE:ru for its
# cases in the Russian prefix.
test_shards() {
  local shards="${TEST_SHARDS[$1]:-}"
  if [ -n "$shards" ]; then
    seq 0 "$(wc -w <<<"$shards")" | sed "s/^/$1:/"
  else
    echo "$1"
  fi
  if [ "${1%%:*}" = windows ] && [ -n "${RUSSIAN_CASES[${1#*:}]:-}" ]; then echo "$1:ru"; fi
}

# The filter of shard N of TARGET:SUITE: its case, or for the last one all but those.
test_shard_filter() {
  local -a shards
  read -ra shards <<<"${TEST_SHARDS[$1]}"
  if [ "$2" -lt "${#shards[@]}" ]; then echo "${shards[$2]}"; else (IFS=:; echo "-${shards[*]}"); fi
}

# The jobs, the longest first (a shard counts as its suite).
test_order() {
  local long job
  for long in "${TEST_LONGEST[@]}"; do
    for job in "$@"; do [ "$(test_suite_of "$job")" != "$long" ] || echo "$job"; done
  done
  for job in "$@"; do
    printf '%s\n' "${TEST_LONGEST[@]}" | grep -qxF -- "$(test_suite_of "$job")" || echo "$job"
  done
}

test_suite_of() { cut -d: -f1,2 <<<"$1"; }

test_xml() {
  local job="$1" target="${1%%:*}" rest="${1#*:}"
  echo "$TEST_RESULTS/$target-${rest/:/.}.xml"
}

# One job, TARGET:SUITE or TARGET:SUITE:SHARD, with its output in its own log.
test_job() {
  local job="$1" target suite shard xml
  IFS=: read -r target suite shard <<<"$job"
  xml=$(test_xml "$job")
  local filter=() russian=""
  case "$shard" in
    "") ;;
    ru) russian=1 filter=("--gtest_filter=${RUSSIAN_CASES[$suite]}") ;;
    *) filter=("--gtest_filter=$(test_shard_filter "$target:$suite" "$shard")") ;;
  esac
  local status=0 run=(run_suite "$target" "$suite" "$xml" "${filter[@]}")
  if [ "$target" = ui ]; then
    run=(ui_run "$xml")
  elif [ "$target" = release ]; then
    run=(release_check "$xml")
  fi
  # Under the watchdog, which ends a suite at its limit and says which case hung, with the threads' backtraces.
  # shellcheck disable=SC2016
  ORV_WINE_RUSSIAN="$russian" python3 "$ROOT/tools/dev/watchdog.py" "$(test_limit "$job")" -- \
    bash -c 'set -euo pipefail; for part in "$ROOT"/tools/dev/*.sh; do source "$part"; done; "$@"' test "${run[@]}" \
    >"${xml%.xml}.log" 2>&1 || status=$?
  echo "$status" >"${xml%.xml}.status"
}

# Each job's time limit in seconds: its suite's own, else its target's. The limits are about three times what a job
# takes on a machine busy with the whole run, so that only a hang reaches one. A Windows program's own limit under
# Wine (ORV_TEST_TIMEOUT) lies beyond the watchdog's, which can still say where it hung.
declare -A TEST_LIMITS=([native-asan]=900 [windows]=1200 [ui]=1200 [release]=2400 [windows:update-wine]=2400
  [windows:journey-wine]=1800 [native-asan:journey]=1500)
test_limit() {
  local suite target="${1%%:*}"
  suite=$(test_suite_of "$1")
  echo "${ORV_TEST_LIMIT:-${TEST_LIMITS[$suite]:-${TEST_LIMITS[$target]}}}"
}

# The release folder built from config/product.json and checked (./dev package), as one case: its log is the
# command's, and a failure's message is the log's end, where the command says which check failed.
release_check() {
  local log="${1%.xml}.package.log"
  # A bash of its own, where a failed step stops the command as it does when run by hand (the test of an "if" would
  # let every step go on).
  # shellcheck disable=SC2016
  if bash -c 'set -euo pipefail; for part in "$ROOT"/tools/dev/*.sh; do source "$part"; done; cmd_package' \
    >"$log" 2>&1; then
    python3 "$ROOT/tools/dev/junit.py" one "$1" Release.TheCommittedProductPackagesAndPassesTheFoldersChecks
  else
    python3 "$ROOT/tools/dev/junit.py" one "$1" Release.TheCommittedProductPackagesAndPassesTheFoldersChecks "$log"
    cat "$log"
    return 1
  fi
}

# Waits until at most N jobs run. Each job that ends is told with its counts and time; a failed one's log is shown
# whole, since the report of a machine that is gone is all there is to read.
declare -A TEST_RUNNING=()
test_pool_wait() {
  local most="$1" pid job counts
  local p f s status
  while [ "${#TEST_RUNNING[@]}" -gt "$most" ]; do
    wait -n -p pid "${!TEST_RUNNING[@]}" || true
    job="${TEST_RUNNING[$pid]}"
    unset "TEST_RUNNING[$pid]"
    read -r p f s <<<"$(job_counts "$job")"
    status=$(job_status "$job")
    local line="suite ${job#*:} (${job%%:*}): $p passed, $f failed"
    [ "$s" -eq 0 ] || line+=", $s skipped"
    [ "$status" = 0 ] || line+="; the program ended with status $status"
    step "$line"
    if [ "$f" -ne 0 ]; then cat "$(test_xml "$job" | sed 's/\.xml$/.log/')" >&2; fi
  done
}

suites_of() {
  local file="$ROOT/build/$1/suites.txt"
  [ -f "$file" ] && tr ';' ' ' <"$file"
}

# run_suite TARGET SUITE XML [ARG...]: the arguments go to the suite's program.
run_suite() {
  local target="$1" suite="$2" xml="$3"
  shift 3
  local bin="$ROOT/build/$target/bin/tests-$suite"
  case "$target" in
    windows) if [ -e "$bin.exe" ]; then lab_run wine_run_test "$bin.exe" "--gtest_output=xml:$xml" "$@"; else lab_run "$bin" "--gtest_output=xml:$xml" "$@"; fi ;;
    *) lab_run "$bin" "--gtest_output=xml:$xml" "$@" ;;
  esac
}

# "passed failed skipped" of one job: its report's counts, and one failure more when its program did not end with
# status 0 while its report shows none (the report is written before the program's end, where a sanitizer's leak
# check, a static's destructor or a thread still running can still fail it).
job_counts() {
  local xml p f s
  xml=$(test_xml "$1")
  read -r p f s <<<"$(python3 "$ROOT/tools/dev/junit.py" counts "$xml")"
  if [ "$(job_status "$1")" != 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  echo "$p $f $s"
}

# The skipped cases of one job, "Suite.Case: reason (TARGET SUITE)" a line.
job_skips() {
  python3 "$ROOT/tools/dev/junit.py" skips "$(test_xml "$1")" | sed "s/\$/ (${1%%:*} ${1#*:})/"
}

# The exit status of a job's program, or "unknown" when it never ended (its runner was killed).
job_status() {
  local file
  file="$(test_xml "$1" | sed 's/\.xml$/.status/')"
  if [ -s "$file" ]; then cat "$file"; else echo unknown; fi
}

# clang-format over every C and C++ file that git knows; one failure when any differs.
format_check() {
  step "format check"
  local files
  mapfile -t files < <(git -C "$ROOT" ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c' | grep -v '^build/')
  [ ${#files[@]} -gt 0 ] || return 0
  (cd "$ROOT" && clang-format --dry-run -Werror "${files[@]}")
}

cmd_format() {
  need_toolchain
  local files
  mapfile -t files < <(git -C "$ROOT" ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c')
  (cd "$ROOT" && clang-format -i "${files[@]}")
}
