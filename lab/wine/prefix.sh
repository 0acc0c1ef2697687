#!/usr/bin/env bash
# The Wine prefixes that the Windows programs and tests run in, made once and reused.
#
#   prefix.sh [--russian] DIR                   make the prefix in DIR unless it is complete; print nothing
#   prefix.sh [--russian] DIR COMMAND [ARG...]  the same, then run COMMAND (wine, wineserver, ...) in the prefix's
#                                               environment
#
# A prefix is complete when its stamp holds the key of this script, its flavour and Wine's version; any other (a
# half-made one, or one of another Wine) is removed and made again. Programs see Windows 10 and no display: the suites
# are console programs, and the desktop tests bring their own X server.
#
# The first flavour is an English machine: a UTF-8 locale (ANSI code page 1252, OEM 437) and the Unix user's name.
# With --russian it is a Russian user's machine, where a narrow call that carries a name breaks: the locale ru_RU
# (ANSI code page 1251, OEM and console 866; generated beside the prefix when the host has none), the user Иван (so
# C:\users\Иван with its desktop and LOCALAPPDATA), the computer ИВАН-ПК in the domain ЗАВОД. Wine takes the code pages
# from the locale and the user from USER in every process, and writes the computer's names from the host's name (in
# ASCII) at each start of its server: session.reg in the prefix holds the Russian names, which the runner imports into
# each new server before the first program (wine_begin in tools/dev/wine.sh).
set -euo pipefail

flavour=english
if [ "${1:-}" = --russian ]; then
  flavour=russian
  shift
fi
dir="$1"
shift

export WINEPREFIX="$dir"
export WINEARCH=win64
export WINEDEBUG=-all
# No menu entries or file associations on the host; no Mono or Gecko installers, which would ask for a download.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
if [ "$flavour" = russian ]; then
  export USER=Иван LOGNAME=Иван
  # The host's own locale when it has one, else the one generated beside the prefix (the locale is set once it
  # exists, see russian_locale).
  locale -a 2>/dev/null | grep -qix 'ru_RU.utf-\?8' || export LOCPATH="$dir.locale"
else
  export LANG=C.UTF-8 LC_ALL=C.UTF-8 USER="${USER:-$(id -un)}"
fi

key() { { cat "${BASH_SOURCE[0]}"; echo "$flavour"; wine --version; } | sha256sum | cut -c1-16; }

# localedef needs the locale's sources (Debian's locales) and writes a folder that LOCPATH names.
make_locale() {
  [ -n "${LOCPATH:-}" ] || return 0
  [ -f "$LOCPATH/ru_RU.UTF-8/LC_CTYPE" ] && return 0
  rm -rf "$LOCPATH.new"
  mkdir -p "$LOCPATH.new"
  localedef -i ru_RU -f UTF-8 "$LOCPATH.new/ru_RU.UTF-8"
  rm -rf "$LOCPATH"
  mv "$LOCPATH.new" "$LOCPATH"
}

russian_locale() { export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8; }

# The profile's folders that Wine links to the Unix home (Desktop, Documents, ...) become folders of the prefix's own:
# what a program saves on the user's desktop stays inside the prefix, and a run can put a folder of its own there.
own_profile_folders() {
  local link
  for link in "$dir/drive_c/users/$USER"/*; do
    [ -L "$link" ] || continue
    rm "$link"
    mkdir "$link"
  done
}

# The computer's names, for the Windows registry file that session.reg is (UTF-16 with a byte order mark).
session_names() {
  local computer=ИВАН-ПК domain=ЗАВОД
  {
    printf '\xef\xbb\xbf'
    printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
      '[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\ComputerName\ComputerName]' \
      "\"ComputerName\"=\"$computer\"" '' \
      '[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\ComputerName\ActiveComputerName]' \
      "\"ComputerName\"=\"$computer\"" '' \
      '[HKEY_CURRENT_USER\Volatile Environment]' \
      "\"USERDOMAIN\"=\"$domain\"" \
      "\"LOGONSERVER\"=\"\\\\\\\\$computer\"" ''
  } | iconv -f UTF-8 -t UTF-16LE >"$dir/session.reg"
}

make_prefix() {
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ "$flavour" = russian ]; then make_locale && russian_locale; fi
  wineboot -i
  # What winecfg -v win10 writes: a fresh prefix claims to be Windows 7.
  wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null
  # No debugger for a crash, as on Windows without one: the process ends with the exception's code (an access
  # violation exits with 5) rather than being ended with 0 by Wine's debugger after its report.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f >/dev/null
  # Without a display windows go to Wine's null driver: a console's host is a window, and the console cases make
  # consoles of their own. The desktop tests bring their own X server, which the first driver then finds.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d x11,null /f >/dev/null
  # How long the service manager waits for a started service to reach it, in ms, as a string (Wine reads
  # only that type). Its default is short enough that a service starting on a loaded machine is answered
  # 1053 though it starts a moment later; Windows' own default is 30 s, and a real start failure still ends
  # at once when the process exits.
  wine reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_SZ /d 60000 /f >/dev/null
  wineserver -w
  own_profile_folders
  if [ "$flavour" = russian ]; then session_names; fi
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
[ "$flavour" = english ] || russian_locale
[ $# -eq 0 ] || exec "$@"
