# ./dev bench [name...]: every benchmark program of the native optimised build, a table, and build/bench.json.
#
# A benchmark program is named bench-<name> and prints one "key value" line for each figure it measures (keys such
# as control.status_ratio). Figures are merged into build/bench.json over runs, the newest value winning.

cmd_bench() {
  mkdir -p "$ROOT/build"
  need_toolchain
  # The native build only when a benchmark program is asked for (each is bench/<name>/): "package" and "ui" need none.
  local wanted=1 n
  if [ $# -gt 0 ]; then
    wanted=0
    for n in "$@"; do [ -d "$ROOT/bench/$n" ] && wanted=1; done
  fi
  [ "$wanted" -eq 0 ] || build_preset native
  local results="$ROOT/build/bench.json" lines="" bench name
  [ -f "$results" ] || echo '{}' >"$results"
  for bench in "$ROOT"/build/native/bin/bench-*; do
    [ -x "$bench" ] || continue
    name="${bench##*/bench-}"
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
    step "bench $name"
    lines+="$(lab_run "$bench")"$'\n'
  done
  lines+="$(ui_bench "$@")"$'\n'
  lines+="$(package_bench "$@")"$'\n'
  local figures="$ROOT/build/bench-last.txt"
  printf '%s' "$lines" >"$figures"
  python3 - "$results" "$figures" <<'PY'
import json, sys
path = sys.argv[1]
merged = json.load(open(path))
fresh = {}
for line in open(sys.argv[2]).read().splitlines():
    parts = line.split()
    if len(parts) == 2:
        try:
            fresh[parts[0]] = float(parts[1])
        except ValueError:
            pass
merged.update(fresh)
json.dump(merged, open(path, "w"), indent=2, sort_keys=True)
width = max([len(k) for k in fresh] + [6])
print(f"{'figure':<{width}}  value")
for k in sorted(fresh):
    print(f"{k:<{width}}  {fresh[k]:g}")
if not fresh:
    print("(no benchmark programs yet)")
PY
}
