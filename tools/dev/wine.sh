# Running the Windows programs under Wine, in one prefix per machine (lab/wine/prefix.sh makes it; ORV_WINE_PREFIX
# names another, for a checkout whose tests must not share machine-wide state with others). With ORV_WINE_RUSSIAN=1
# the programs run in the second prefix, a Russian user's machine, beside the first (its folder with "-ru" appended).
#
# While any run uses the prefix it holds a shared lock and keeps one persistent wine server up; the last run to
# finish takes the lock alone and stops the server, so concurrent runs from other checkouts are left alone.

wine_prefix_dir() { echo "${ORV_WINE_PREFIX:-$CACHE/wine/prefix}${ORV_WINE_RUSSIAN:+-ru}"; }

# The runs with windows bring up their own X server and wait until xwininfo (x11-utils) finds it.
need_wine() {
  need_apt wine wine64 util-linux coreutils xvfb x11-utils
}

# Runs COMMAND in the prefix's environment (WINEPREFIX, WINEDEBUG=-all, its locale and user, no display).
# The lock's descriptor is not handed down: a wine server that inherited it would hold the lock for its lifetime.
WINE_LOCK_FD=""
wine_in_prefix() {
  local prefix=("$ROOT/lab/wine/prefix.sh")
  [ -z "${ORV_WINE_RUSSIAN:-}" ] || prefix+=(--russian)
  prefix+=("$(wine_prefix_dir)")
  if [ -n "$WINE_LOCK_FD" ]; then
    "${prefix[@]}" "$@" {WINE_LOCK_FD}>&-
  else
    "${prefix[@]}" "$@"
  fi
}

# The Windows user of the prefix, whose profile is drive_c/users/<name>.
wine_user() { wine_in_prefix printenv USER; }

wine_begin() {
  [ -z "$WINE_LOCK_FD" ] || return 0
  need_wine
  wine_in_prefix true
  wine_private_prefix
  exec {WINE_LOCK_FD}>"$(wine_prefix_dir).server"
  flock -s "$WINE_LOCK_FD"
  wine_in_prefix wineserver -p >/dev/null 2>&1 || true
  wine_session_names
  trap wine_end EXIT
}

# A prefix's own computer names (session.reg, see lab/wine/prefix.sh) replace those that the new server's first
# program has just written from the host's name; the programs started after it find them in their environment.
wine_session_names() {
  local names
  names="$(wine_prefix_dir)/session.reg"
  [ -f "$names" ] || return 0
  wine_in_prefix wine regedit /S "$(wine_path "$names")" >/dev/null 2>&1
}

# Inside the lab each run has its own mount namespace: there the prefix becomes an overlay whose changes go to the
# run's folder, so that runs side by side never share a file of the prefix (registry hives, installed services,
# temporary files, reports saved on the desktop) and nothing that a run writes into the prefix outlives it. A script started inside a run that has
# mounted it already finds the overlay in place.
wine_private_prefix() {
  [ -n "${LAB_RUN:-}" ] || return 0
  local dir layer="$LAB_RUN/wine-prefix"
  dir=$(wine_prefix_dir)
  mountpoint -q "$dir" && return 0
  mkdir -p "$layer/changes" "$layer/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/changes,workdir=$layer/work" "$dir"
}

wine_end() {
  [ -n "$WINE_LOCK_FD" ] || return 0
  flock -u "$WINE_LOCK_FD"
  if flock -xn "$WINE_LOCK_FD"; then wine_in_prefix wineserver -k >/dev/null 2>&1 || true; fi
  exec {WINE_LOCK_FD}>&-
  WINE_LOCK_FD=""
}

# wine_console FILE EXE [ARG...]: runs a console program with its output in FILE, then prints that with Unix line
# ends; the status is the program's. (A program whose output is a pipe can hang up a whole lab run.)
wine_console() {
  local out="$1"
  shift
  wine_in_prefix wine "$@" >"$out" 2>&1
  local status=$?
  sed 's/\r$//' "$out"
  return $status
}

# A Unix path as Wine's Z: drive shows it.
wine_path() {
  local path
  path=$(realpath -m "$1")
  echo "Z:${path//\//\\}"
}

# Runs COMMAND with the lab's own libraries preferred to Wine's: a program finds them beside itself (the build puts
# the lab's fwpuclnt.dll in bin/), and falls back to Wine's where none lies. Wine's filtering library cannot open an
# engine and aborts the process on a deletion. Set per process, so the shared prefix stays as it is.
# shellcheck disable=SC2016
WINE_LAB_DLLS=(bash -c 'WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}fwpuclnt=n,b;powershell.exe=n,b;netsh.exe=n,b" exec "$@"' lab-dlls)

# Inside the lab the prefix's PowerShell and network shell, which answer nothing, are the lab's for this run only (a
# bind mount in the run's own mount namespace): they answer the doctor's commands with the state a test scripts.
wine_lab_powershell() {
  local system32
  system32="$(wine_prefix_dir)/drive_c/windows/system32"
  wine_lab_tool "$1/powershell.exe" "$system32/WindowsPowerShell/v1.0/powershell.exe"
  wine_lab_tool "$1/netsh.exe" "$system32/netsh.exe"
}

wine_lab_tool() {
  local ours="$1" theirs="$2"
  [ -n "${LAB_RUN:-}" ] && [ -f "$ours" ] && [ -f "$theirs" ] || return 0
  cmp -s "$ours" "$theirs" && return 0
  mount --bind "$ours" "$theirs"
}

# wine_run_test EXE [ARG...]: runs one test program; --gtest_output=xml:PATH is given to it as a Windows path.
# The program's CRLF line ends are turned back into LF; the status is the program's (a crash gives the low byte of
# the exception code). A program that hangs is ended after ORV_TEST_TIMEOUT seconds.
wine_run_test() {
  local exe="$1"
  shift
  local args=() a
  for a in "$@"; do
    case "$a" in
      --gtest_output=xml:*) args+=("--gtest_output=xml:$(wine_path "${a#--gtest_output=xml:}")") ;;
      *) args+=("$a") ;;
    esac
  done
  wine_begin
  wine_lab_powershell "$(dirname "$exe")"
  # Unbuffered, so that each line reaches the log (and the watchdog, which follows the cases) as it is written.
  wine_in_prefix "${WINE_LAB_DLLS[@]}" timeout --kill-after=10 "${ORV_TEST_TIMEOUT:-3000}" wine "$exe" "${args[@]}" |
    sed -u 's/\r$//'
  return "${PIPESTATUS[0]}"
}
