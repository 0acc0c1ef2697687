# Shared by the dev commands: where things live, progress lines, and installing what is missing.

CACHE="${ORV_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvanta}"
export CACHE
export CCACHE_DIR="${CCACHE_DIR:-$CACHE/ccache}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-6G}"  # every target of the project takes about 3 GB
JOBS="${JOBS:-$(nproc)}"
LOAD="${LOAD:-$(nproc)}"

step() { printf '\033[1m== %s\033[0m\n' "$*" >&2; }
die() {
  printf 'dev: %s\n' "$*" >&2
  exit 1
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages of the list that are not installed yet.
need_apt() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  step "installing ${missing[*]}"
  if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -print -quit 2>/dev/null)" ] ||
    ! apt-cache show "${missing[0]}" >/dev/null 2>&1; then
    as_root apt-get update -qq
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What every build needs, both targets.
need_toolchain() {
  need_apt build-essential cmake ninja-build ccache pkg-config git python3 \
    libboost1.81-dev libexpected-dev libfmt-dev libstb-dev \
    libssl-dev libnghttp2-dev libre2-dev libutf8proc-dev libbrotli-dev zlib1g-dev libgtest-dev libgmock-dev \
    clang-format librsvg2-bin
}

# Configures (once) and builds one preset; the remaining arguments are ninja targets.
build_preset() {
  local preset="$1"
  shift
  local dir="$ROOT/build/$preset"
  local extra=()
  if [ "$preset" = windows ]; then
    extra+=("-DORV_DEPS_PREFIX=$(windows_deps_prefix)")
  fi
  if [ ! -f "$dir/build.ninja" ]; then
    extra+=("-DORV_LWIP_SOURCE=$(need_lwip_source)")
    step "configuring $preset"
    cmake --preset "$preset" -S "$ROOT" "${extra[@]}" >"$ROOT/build/configure-$preset.log" 2>&1 ||
      { cat "$ROOT/build/configure-$preset.log" >&2; die "configuring $preset failed"; }
  fi
  step "building $preset"
  ninja -C "$dir" -j "$JOBS" -l "$LOAD" "$@"
}
