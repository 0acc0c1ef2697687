#!/usr/bin/env bash
# Static MinGW-w64 builds of the third-party libraries of the Windows target, from Debian's source packages.
#
#   windows.sh DEPSDIR
#
# Makes DEPSDIR/windows, the prefix that CMake's ORV_DEPS_PREFIX points at: include/ and lib/ of OpenSSL, nghttp2,
# RE2, utf8proc, brotli, GoogleTest and GoogleMock; zlib from Debian's MinGW package; and links to the host's
# header-only libraries (Boost, fmt, tl::expected, stb), so that the cross compiler never sees /usr/include itself.
# The prefix is keyed by this script, the toolchain and the source versions: a change of any of them builds it
# again, into a fresh folder that replaces the old one only when complete.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
deps="$1"
prefix="$deps/windows"
apt="$deps/apt"
sources="$deps/src"
toolchain="$here/../toolchain-mingw.cmake"
jobs="${JOBS:-$(nproc)}"
load="${LOAD:-8}"  # the machine is shared: never start jobs above this load
host=x86_64-w64-mingw32
libraries=(openssl nghttp2 re2 utf8proc brotli googletest)

python=/usr/bin/python3
[ -x "$python" ] || python=python3

# --- what the build depends on ---

compute_key() {
  {
    cat "${BASH_SOURCE[0]}" "$here/sources.sh" "$toolchain"
    "$host-gcc-posix" --version | head -n1
    dpkg-query -W -f='${Version}\n' libz-mingw-w64-dev mingw-w64-x86-64-dev
    printf '%s\n' "${versions[@]}"
  } | sha256sum | cut -c1-16
}

# --- one function for each library; each runs in its own build folder and installs into $stage ---

build_openssl() {
  # The service runs as SYSTEM: no configuration file, module or engine may ever be loaded from disk. The folders
  # compiled in are given to make, since Configure, judging by the host's rules, takes "C:/..." for a relative path
  # and would put the build machine's prefix in front of it. They name a folder that only administrators can create.
  local dir='C:/Windows/System32/OrvantaVPN/ssl'
  "$src/Configure" mingw64 no-shared no-module no-engine no-dso no-autoload-config no-tests no-legacy \
    --prefix="$stage" --libdir=lib CC="$host-gcc-posix" AR="$host-ar" RANLIB="$host-ranlib" RC="$host-windres"
  make -j"$jobs" -l"$load" build_libs OPENSSLDIR="$dir" ENGINESDIR="$dir/engines" MODULESDIR="$dir/modules"
  make install_dev
}

cmake_build() {
  cmake -S "$1" -B . -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "${@:2}"
  ninja -j"$jobs" -l"$load"
  ninja install
}

build_nghttp2() {
  # MinGW declares GetTickCount64 only for Vista headers, so the check passes and the link fails: use the fallback.
  cmake_build "$src" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DHAVE_GETTICKCOUNT64=0 -DWITH_JEMALLOC=OFF
}

build_re2() {
  # The Unicode tables are made from Debian's unicode-data by RE2's own scripts, not taken from the tarball.
  (cd "$src" &&
    perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    "$python" re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    "$python" re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_build "$src" -DRE2_BUILD_TESTING=OFF
}

build_utf8proc() {
  cmake_build "$src" -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
}

build_brotli() {
  # brotli 1.0's CMake builds shared and "-static" libraries side by side; the three libraries are simple to make.
  local part
  for part in common dec enc; do
    mkdir -p "$part"
    local objects=()
    local c
    for c in "$src"/c/"$part"/*.c; do
      objects+=("$part/$(basename "$c" .c).o")
      echo "$host-gcc-posix -O2 -I$src/c/include -c $c -o $part/$(basename "$c" .c).o"
    done | xargs -P"$jobs" -I{} sh -c '{}'
    rm -f "libbrotli$part.a"
    "$host-ar" rcs "libbrotli$part.a" "$part"/*.o
    install -m644 "libbrotli$part.a" "$stage/lib/"
  done
  mkdir -p "$stage/include/brotli"
  install -m644 "$src"/c/include/brotli/*.h "$stage/include/brotli/"
}

build_googletest() {
  cmake_build "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

# Header-only libraries: a folder of links to exactly these host headers.
link_host_headers() {
  local name
  for name in boost fmt tl stb; do
    [ -e "/usr/include/$name" ] || { echo "windows deps: /usr/include/$name is missing" >&2; exit 1; }
    ln -sfn "/usr/include/$name" "$stage/include/$name"
  done
  local mingw="/usr/$host"
  ln -sf "$mingw/lib/libz.a" "$stage/lib/libz.a"
  ln -sf "$mingw/include/zlib.h" "$stage/include/zlib.h"
  ln -sf "$mingw/include/zconf.h" "$stage/include/zconf.h"
}

# --- driver ---

"$here/sources.sh" "$apt" refresh
mapfile -t versions < <("$here/sources.sh" "$apt" version "${libraries[@]}")
key=$(compute_key)

current() { [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$key" ]; }
current && exit 0
# Another checkout may be building the same prefix: wait for it, then look again.
exec {lock}>"$prefix.lock"
flock "$lock"
current && exit 0

work="$deps/work-windows"
stage="$deps/windows.new"
rm -rf "$work" "$stage"
mkdir -p "$work" "$stage/include" "$stage/lib"
echo "building the Windows libraries into $prefix (logs in $work)" >&2
started=$(date +%s)

declare -A dir_of pid_of
for lib in "${libraries[@]}"; do
  dir_of[$lib]=$("$here/sources.sh" "$apt" fetch "$lib" "$sources")
done

for lib in "${libraries[@]}"; do
  (
    src="${dir_of[$lib]}"
    mkdir -p "$work/$lib"
    cd "$work/$lib"
    "build_$lib"
    echo $(($(date +%s) - started)) >"$work/$lib.seconds"
  ) >"$work/$lib.log" 2>&1 &
  pid_of[$lib]=$!
done

failed=()
for lib in "${libraries[@]}"; do
  if wait "${pid_of[$lib]}"; then
    printf '  %-10s %-28s ok after %s s\n' "$lib" "$(basename "${dir_of[$lib]}")" "$(cat "$work/$lib.seconds")" >&2
  else
    printf '  %-10s %-28s FAILED, see %s\n' "$lib" "$(basename "${dir_of[$lib]}")" "$work/$lib.log" >&2
    failed+=("$lib")
  fi
done
[ ${#failed[@]} -eq 0 ] || exit 1

link_host_headers
for lib in "${libraries[@]}"; do basename "${dir_of[$lib]}"; done >"$stage/versions.txt"
echo "$key" >"$stage/.stamp"
rm -rf "$prefix"
mv "$stage" "$prefix"
echo "Windows libraries ready in $(($(date +%s) - started)) s" >&2
