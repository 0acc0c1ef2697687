# The small harness of the lab's script suites: running cases, checking values, and the GoogleTest-shaped report
# (its test cases are named SUITE_CLASS.<case>, lab.<case> by default).

failures=()
note_failure() { failures+=("$*"); }

# The start of a script suite: outside a lab run it starts one for itself (SCRIPT is the suite's own path, ARGS its
# arguments); inside, it loads the dev parts and reads the arguments. `suite_enter "$0" "$@"`, with ROOT set.
suite_enter() {
  local script="$1"
  shift
  if [ -z "${LAB_RUN:-}" ]; then exec "$ROOT/lab/sealed/run" --quiet -- "$script" "$@"; fi
  local part
  for part in "$ROOT"/tools/dev/*.sh; do
    # shellcheck source=/dev/null
    source "$part"
  done
  suite_args "$@"
}

# The arguments of a script suite, as our GoogleTest programs take them: sets `xml` and `filter`.
suite_args() {
  xml="" filter=""
  local arg
  for arg in "$@"; do
    case "$arg" in
      --gtest_output=xml:*) xml="${arg#--gtest_output=xml:}" ;;
      --gtest_filter=*) filter="${arg#--gtest_filter=}" ;;
    esac
  done
}

expect_eq() {
  local actual="$1" expected="$2" what="$3"
  [ "$actual" = "$expected" ] || note_failure "$what: expected '$expected', got '$actual'"
}

expect_match() {
  local actual="$1" pattern="$2" what="$3"
  grep -qE -- "$pattern" <<<"$actual" || note_failure "$what: expected /$pattern/ in: $(tail -c 400 <<<"$actual")"
}

expect_no_match() {
  local actual="$1" pattern="$2" what="$3"
  ! grep -qE -- "$pattern" <<<"$actual" || note_failure "$what: /$pattern/ should not be in: $(tail -c 400 <<<"$actual")"
}

# A value out of JSON on standard input: `json_get "d['headers']['host']"`.
json_get() {
  python3 -c 'import json, sys; d = json.load(sys.stdin); v = eval(sys.argv[1])
print(v if isinstance(v, str) else json.dumps(v))' "$1"
}

# Milliseconds since some fixed point, for measuring how long a thing took.
now_ms() { echo $(($(date +%s%N) / 1000000)); }

xml_escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g'; }

# Whether case NAME passes FILTER: a substring of the name that it must hold, or, as GoogleTest's negative filter,
# "-" and the substrings, joined by ":", of which it may hold none.
wants_case() {
  local name="$1" filter="$2" part
  [ -n "$filter" ] || return 0
  if [ "${filter#-}" = "$filter" ]; then [[ "$name" == *"$filter"* ]]; return; fi
  local IFS=:
  for part in ${filter#-}; do
    [ -z "$part" ] || [[ "$name" != *"$part"* ]] || return 1
  done
}

# Runs every function named case_*, each as one test; a case fails when it noted a failure or returned non-zero.
run_cases() {
  local filter="$1" xml="$2" name total=0 failed=0 body=""
  for name in $(declare -F | awk '{print $3}' | grep '^case_'); do
    wants_case "$name" "$filter" || continue
    failures=()
    local started rc
    started=$(now_ms)
    "$name" >"$LAB_LOG/$name.out" 2>&1
    rc=$?
    [ "$rc" -eq 0 ] || [ ${#failures[@]} -gt 0 ] || note_failure "returned $rc: $(tail -c 400 "$LAB_LOG/$name.out")"
    local ms=$(($(now_ms) - started)) case="${name#case_}"
    total=$((total + 1))
    if [ ${#failures[@]} -eq 0 ]; then
      printf '[       OK ] %s.%s (%d ms)\n' "${SUITE_CLASS:-lab}" "$case" "$ms"
      local seconds
      seconds="$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
      body+="    <testcase name=\"$case\" classname=\"${SUITE_CLASS:-lab}\" time=\"$seconds\"/>"$'\n'
    else
      failed=$((failed + 1))
      printf '[  FAILED  ] %s.%s (%d ms)\n' "${SUITE_CLASS:-lab}" "$case" "$ms"
      printf '    %s\n' "${failures[@]}"
      local message
      message=$(printf '%s\n' "${failures[@]}" | xml_escape)
      body+="    <testcase name=\"$case\" classname=\"${SUITE_CLASS:-lab}\">"
      body+="<failure message=\"$(head -1 <<<"$message")\">$message</failure></testcase>"$'\n'
    fi
  done
  printf '%d tests, %d failed\n' "$total" "$failed"
  if [ -n "$xml" ]; then
    mkdir -p "$(dirname "$xml")"
    {
      echo '<?xml version="1.0" encoding="UTF-8"?>'
      echo "<testsuites tests=\"$total\" failures=\"$failed\" disabled=\"0\" errors=\"0\" name=\"AllTests\">"
      echo "  <testsuite name=\"${SUITE_CLASS:-lab}\" tests=\"$total\" failures=\"$failed\" disabled=\"0\" errors=\"0\">"
      printf '%s' "$body"
      echo "  </testsuite>"
      echo "</testsuites>"
    } >"$xml"
  fi
  [ "$failed" -eq 0 ]
}
