# ./dev tsan, ./dev lint and ./dev fuzz: the thread sanitizer, clang-tidy and the fuzzers.

cmd_tsan() {
  need_toolchain
  build_preset native-tsan
  local suite failed=0
  for suite in $(suites_of native-tsan); do
    [ -x "$ROOT/build/native-tsan/bin/tests-$suite" ] || continue
    step "suite $suite (native-tsan)"
    TSAN_OPTIONS="suppressions=$ROOT/tools/dev/tsan.supp ${TSAN_OPTIONS:-}" lab_run "$ROOT/build/native-tsan/bin/tests-$suite" ||
      failed=1
  done
  return "$failed"
}

# clang-tidy with the project's .clang-tidy over every C++ source of ours that the native build compiles.
cmd_lint() {
  need_toolchain
  need_apt clang-tidy
  build_preset native
  local files
  mapfile -t files < <(git -C "$ROOT" ls-files -- '*.cpp' | grep -vE '(^|/)(fuzz|lab/stand)/|_windows\.cpp$')
  step "clang-tidy over ${#files[@]} files"
  (cd "$ROOT" && printf '%s\n' "${files[@]}" |
    xargs -P "$JOBS" -n 8 clang-tidy -p build/native --quiet --warnings-as-errors='*' 2>/dev/null)
}

# Builds the fuzz targets with clang and runs them side by side, $JOBS at a time, each for FUZZ_SECONDS (600 by
# default). Corpora stay in the cache; a finding is written to the cache's fuzz/findings and fails the command.
cmd_fuzz() {
  need_toolchain
  need_apt clang libclang-rt-14-dev
  local dir="$ROOT/build/fuzz"
  if [ ! -f "$dir/build.ninja" ]; then
    step "configuring the fuzz build (clang)"
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DORV_SANITIZE="address;undefined" -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
      >"$ROOT/build/configure-fuzz.log" 2>&1 || { cat "$ROOT/build/configure-fuzz.log" >&2; die "configuring failed"; }
  fi
  ninja -C "$dir" -j "$JOBS" -l "$LOAD" $(ninja -C "$dir" -t targets all | sed -n 's/^\(fuzz-[a-z0-9_-]*\):.*/\1/p')
  local seconds="${FUZZ_SECONDS:-600}" findings="$CACHE/fuzz/findings" logs="$dir/logs"
  mkdir -p "$findings" "$logs"
  local fuzzer name running=0 failed=0
  local -a names=()
  for fuzzer in "$dir"/bin/fuzz-*; do
    [ -x "$fuzzer" ] || continue
    name="$(basename "$fuzzer")"
    names+=("$name")
    mkdir -p "$CACHE/fuzz/$name"
    step "$name for $seconds s (log: build/fuzz/logs/$name.log)"
    "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/$name-" "$CACHE/fuzz/$name" >"$logs/$name.log" 2>&1 &
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  for name in "${names[@]}"; do
    printf '%s: %s\n' "$name" "$(grep -E '^Done|SUMMARY' "$logs/$name.log" | tail -1)" >&2
  done
  [ "$failed" -eq 0 ] || die "a fuzzer found something: see $findings and build/fuzz/logs"
}
