# Commands whose implementation comes with the parts they serve.

cmd_run() { die "run: the client is not built yet"; }
cmd_package() { die "package: the client is not built yet"; }
cmd_bench() { die "bench: there are no benchmarks yet"; }
cmd_fuzz() { die "fuzz: there are no fuzz targets yet"; }
cmd_tsan() {
  need_toolchain
  build_preset native-tsan
  local suite
  for suite in $(suites_of native-tsan); do "$ROOT/build/native-tsan/bin/tests-$suite"; done
}
cmd_lint() { die "lint: not set up yet"; }
