# ./dev build [native|windows]: the programs, lab-linked and optimised, in build/<target>/bin.

cmd_build() {
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] || targets=(native windows)
  mkdir -p "$ROOT/build"
  need_toolchain
  local t
  for t in "${targets[@]}"; do
    case "$t" in
      native) build_preset native ;;
      windows) need_windows_deps && build_preset windows ;;
      *) die "build: unknown target '$t' (native or windows)" ;;
    esac
  done
}
