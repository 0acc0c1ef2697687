#!/usr/bin/env bash
# The Wine prefix that the Windows programs and tests run in, made once and reused.
#
#   prefix.sh DIR                   make the prefix in DIR unless it is complete; print nothing
#   prefix.sh DIR COMMAND [ARG...]  the same, then run COMMAND (wine, wineserver, ...) in the prefix's environment
#
# A prefix is complete when its stamp holds the key of this script and Wine's version; any other (a half-made one, or
# one of another Wine) is removed and made again. Programs see Windows 10, a UTF-8 locale and no display: the suites
# are console programs, and the desktop tests bring their own X server.
set -euo pipefail

dir="$1"
shift

export WINEPREFIX="$dir"
export WINEARCH=win64
export WINEDEBUG=-all
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# No menu entries or file associations on the host; no Mono or Gecko installers, which would ask for a download.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY

key() { { cat "${BASH_SOURCE[0]}"; wine --version; } | sha256sum | cut -c1-16; }

make_prefix() {
  rm -rf "$dir"
  mkdir -p "$dir"
  wineboot -i
  # What winecfg -v win10 writes: a fresh prefix claims to be Windows 7.
  wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null
  # No debugger for a crash, as on Windows without one: the process ends with the exception's code (an access
  # violation exits with 5) rather than being ended with 0 by Wine's debugger after its report.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f >/dev/null
  wineserver -w
}

ensure_prefix() {
  local want
  want=$(key)
  [ -f "$dir/.stamp" ] && [ "$(cat "$dir/.stamp")" = "$want" ] && return 0
  mkdir -p "$(dirname "$dir")"
  # Two runs may start at once: one makes the prefix while the other waits, then finds it complete.
  exec {lock}>"$dir.lock"
  flock "$lock"
  if ! { [ -f "$dir/.stamp" ] && [ "$(cat "$dir/.stamp")" = "$want" ]; }; then
    local started
    started=$(date +%s)
    echo "making the Wine prefix $dir" >&2
    wineserver -k 2>/dev/null || true
    make_prefix >"$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
    echo "$want" >"$dir/.stamp"
    echo "Wine prefix ready in $(($(date +%s) - started)) s" >&2
  fi
  flock -u "$lock"
  exec {lock}>&-
}

ensure_prefix
[ $# -eq 0 ] || exec "$@"
