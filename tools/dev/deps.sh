# Third-party code that Debian has no package for on the Windows target: built from Debian's source packages into
# the cache, outside the checkout (cmake/deps/).

windows_deps_prefix() { echo "$CACHE/deps/windows"; }

# The cross toolchain, and the static libraries built once for each change of their script or source versions.
need_windows_deps() {
  need_apt gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev \
    libz-mingw-w64-dev dpkg-dev unicode-data perl python3 python3-six xz-utils
  JOBS="$JOBS" "$ROOT/cmake/deps/windows.sh" "$CACHE/deps" &
  local pid=$!
  windows_deps_progress "$pid"
  wait "$pid" || die "building the Windows libraries failed"
}

# While the libraries build (minutes on a fresh machine, OpenSSL the longest), says every half minute which are still
# building: the script's work folder holds LIB.log for each one started and LIB.seconds for each one done.
windows_deps_progress() {
  local pid="$1" work="$CACHE/deps/work-windows" since ticks=0
  since=$(date +%s)
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    ticks=$((ticks + 1))
    if [ $((ticks % 30)) -ne 0 ] || [ ! -d "$work" ] || [ "$(stat -c %Y "$work")" -lt "$since" ]; then continue; fi
    local left=() log
    for log in "$work"/*.log; do
      [ -f "$log" ] && [ ! -f "${log%.log}.seconds" ] && left+=("$(basename "$log" .log)")
    done
    [ ${#left[@]} -eq 0 ] || printf '  still building %s (%d s)\n' "${left[*]}" $(($(date +%s) - since)) >&2
  done
}

# lwIP's source tree, unpacked from Debian's source package; the project builds it itself, with its own options, on
# both targets. Prints the folder.
need_lwip_source() {
  local link="$CACHE/deps/lwip"
  if [ ! -f "$link/.unpacked" ]; then
    need_apt dpkg-dev xz-utils
    "$ROOT/cmake/deps/sources.sh" "$CACHE/deps/apt" refresh >&2 || die "updating the source lists failed"
    local dir
    dir=$("$ROOT/cmake/deps/sources.sh" "$CACHE/deps/apt" fetch lwip "$CACHE/deps/src") || die "fetching lwIP failed"
    ln -sfn "$dir" "$link"
  fi
  echo "$link"
}
