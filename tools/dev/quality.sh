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

# clang-tidy with the project's .clang-tidy over exactly the sources of ours that the native build compiles, and the
# headers of ours they include. The list comes from the ASan tree's compile database (one tree serves tests and lint);
# a copy of it without -Werror lets clang's own warnings count as findings beside the checks' instead of ending a file.
# LINT_FILES=path,... narrows the run to those sources. Exits 0 only when nothing is found.
cmd_lint() {
  need_toolchain
  need_apt clang-tidy
  build_preset native-asan >&2
  step "clang-tidy over the native build's sources"
  python3 - "$ROOT" "$ROOT/build/native-asan" "$ROOT/build/lint" "$JOBS" "${LINT_FILES:-}" <<'PY'
import concurrent.futures, json, os, re, subprocess, sys

root, tree, out, jobs, only = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
os.makedirs(out, exist_ok=True)

def ours(path):
    rel = os.path.relpath(os.path.realpath(path), root)
    return not rel.startswith("..") and not rel.startswith("build" + os.sep)

entries = [e for e in json.load(open(os.path.join(tree, "compile_commands.json"))) if ours(e["file"])]
for e in entries:
    e["command"] = " ".join(a for a in e["command"].split(" ") if a != "-Werror")
json.dump(entries, open(os.path.join(out, "compile_commands.json"), "w"), indent=1)
files = sorted({os.path.relpath(e["file"], root) for e in entries})
if only:
    wanted = set(only.split(","))
    files = [f for f in files if f in wanted]

# Headers are reached through the tree's include folders, which link back into the checkout.
headers = "^(" + re.escape(root + "/") + "|" + re.escape(tree + "/include/") + ")"
diagnostic = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error): (.*)$")

# A test program's static that throws ends it before its first test, a failure seen at once: cert-err58-cpp guards
# the products' programs only.
def lint(path):
    checks = ["--checks=-cert-err58-cpp"] if path.endswith("_test.cpp") else []
    run = subprocess.run(["clang-tidy", "-p", out, "--quiet", "--header-filter=" + headers,
                          "--extra-arg=-Wno-unknown-warning-option", *checks, path],
                         cwd=root, capture_output=True, text=True)
    found, current = {}, None
    for line in run.stdout.splitlines():
        m = diagnostic.match(line)
        if m:
            where = os.path.relpath(os.path.realpath(m.group(1)), root)
            current = f"{where}:{m.group(2)}:{m.group(3)}: {m.group(4)}: {m.group(5)}"
            found.setdefault(current, [])
        elif current and not line.startswith("/"):
            found[current].append(line)
        else:
            current = None
    if run.returncode != 0 and not found:
        found[f"{path}: error: clang-tidy ended with {run.returncode}"] = run.stderr.splitlines()[-5:]
    return found

findings = {}
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for done, (path, found) in enumerate(zip(files, pool.map(lint, files)), 1):
        new = [k for k in found if k not in findings]
        for k in new:
            findings[k] = found[k]
        print(f"[{done}/{len(files)}] {path}" + (f": {len(new)} new" if new else ""), file=sys.stderr, flush=True)

with open(os.path.join(out, "findings.txt"), "w") as report:
    for k in sorted(findings):
        print(k, *findings[k], sep="\n", file=report)
for k in sorted(findings):
    print(k)
counted = {}
for k in findings:
    check = re.search(r"\[([^\]]+)\]$", k)
    counted[check.group(1) if check else "other"] = counted.get(check.group(1) if check else "other", 0) + 1
for check, n in sorted(counted.items(), key=lambda c: -c[1]):
    print(f"  {n:4} {check}", file=sys.stderr)
print(f"lint: {len(findings)} findings in {len(files)} files (with their code: build/lint/findings.txt)",
      file=sys.stderr)
sys.exit(1 if findings else 0)
PY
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
