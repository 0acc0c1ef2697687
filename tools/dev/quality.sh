# ./dev tsan, ./dev lint and ./dev fuzz: the thread sanitizer, clang-tidy and the fuzzers.

cmd_tsan() {
  need_toolchain
  build_preset native-tsan
  local suite failed=0
  for suite in $(suites_of native-tsan); do
    [ -x "$ROOT/build/native-tsan/bin/tests-$suite" ] || continue
    step "suite $suite (native-tsan)"
    lab_run "$ROOT/build/native-tsan/bin/tests-$suite" || failed=1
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

# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS (60 by default), corpora kept in the cache.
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
  local fuzzer name corpus
  for fuzzer in "$dir"/bin/fuzz-*; do
    [ -x "$fuzzer" ] || continue
    name="$(basename "$fuzzer")"
    corpus="$CACHE/fuzz/$name"
    mkdir -p "$corpus"
    step "$name for ${FUZZ_SECONDS:-60} s"
    "$fuzzer" -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 "$corpus"
  done
}
