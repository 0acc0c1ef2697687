# ./dev test [suite...]: the format check, then every suite on both targets, ending in "N passed, N failed".
#
# Native suites run with AddressSanitizer and UndefinedBehaviorSanitizer; Windows suites run as .exe under Wine.
# Each suite program writes a GoogleTest XML report, from which the counts are read; a program that dies without
# one counts as one failure.

TEST_TARGETS=(native-asan windows)

cmd_test() {
  mkdir -p "$ROOT/build"
  need_toolchain
  local passed=0 failed=0
  local results="$ROOT/build/test-results"
  rm -rf "$results"
  mkdir -p "$results"

  local target suite
  for target in "${TEST_TARGETS[@]}"; do
    # The script suites of this target (journey-wine, update-wine) run Wine too, and may be all that is asked for.
    if [ "$target" = windows ]; then need_windows_deps && need_wine; fi
    build_preset "$target"
  done
  known_suites "$@"

  if format_check; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  # The journey drives the built page, which the native program serves from the page's build folder.
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qx journey; then
    step "the page's build"
    ui_build >/dev/null
  fi

  for target in "${TEST_TARGETS[@]}"; do
    for suite in $(suites_of "$target"); do
      # A suite X-wine is X's run on the real system under Wine: asking for X runs it too.
      if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx -e "$suite" -e "${suite%-wine}"; then continue; fi
      step "suite $suite ($target)"
      local xml="$results/$target-$suite.xml"
      run_suite "$target" "$suite" "$xml" || true
      local counts
      counts=$(xml_counts "$xml")
      passed=$((passed + ${counts% *}))
      failed=$((failed + ${counts#* }))
    done
    if [ "$target" = windows ]; then wine_end; fi
  done
  ui_suite "$@"

  echo "$passed passed, $failed failed"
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

suites_of() {
  local file="$ROOT/build/$1/suites.txt"
  [ -f "$file" ] && tr ';' ' ' <"$file"
}

run_suite() {
  local target="$1" suite="$2" xml="$3"
  local bin="$ROOT/build/$target/bin/tests-$suite"
  case "$target" in
    windows) if [ -e "$bin.exe" ]; then lab_run wine_run_test "$bin.exe" "--gtest_output=xml:$xml"; else lab_run "$bin" "--gtest_output=xml:$xml"; fi ;;
    *) lab_run "$bin" "--gtest_output=xml:$xml" ;;
  esac
}

# "passed failed" from a GoogleTest report.
xml_counts() {
  local xml="$1"
  if [ ! -s "$xml" ]; then
    echo "0 1"
    return
  fi
  local head tests failures errors disabled
  head=$(grep -m1 '<testsuites' "$xml")
  tests=$(sed -n 's/.* tests="\([0-9]*\)".*/\1/p' <<<"$head")
  failures=$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$head")
  errors=$(sed -n 's/.* errors="\([0-9]*\)".*/\1/p' <<<"$head")
  disabled=$(sed -n 's/.* disabled="\([0-9]*\)".*/\1/p' <<<"$head")
  local skipped
  skipped=$(grep -c '<skipped' "$xml" || true)
  local bad=$((failures + errors))
  echo "$((tests - disabled - skipped - bad)) $bad"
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
