# ./dev package [product.json]: the release folder build/package/OrvantaVPN/.
#
# The given product configuration (config/product.json by default) must first pass the programs' own check and hold
# none of the lab's values (its update keys above all); the placeholders still in it are listed. The three
# programs are then built for Windows with it and without any of the lab's fill-ins, stripped, with their symbols
# kept beside the folder in build/package/symbols/, and the notices of the third-party code they contain. The folder
# is checked before it is called done (package_check.py): stripped with their symbols beside it, only system
# libraries imported, ASLR and DEP on, resources present, nothing of the lab or of another product inside them or the
# page they pack, at most 30 MB together, and every notice there.

PACKAGE_PROGRAMS=(kvelo-svc OrvantaVPN kvelo-doctor)
# The notices of the code compiled in: the libraries built from Debian's source packages (their debian/copyright),
# and the Debian packages of the toolchain's runtime and headers and of the header-only libraries.
PACKAGE_SOURCE_NOTICES=(openssl nghttp2 re2 utf8proc brotli lwip)
PACKAGE_DEBIAN_NOTICES=(libz-mingw-w64 mingw-w64-common gcc-mingw-w64-base libboost1.81-dev libexpected-dev libfmt-dev
  libstb-dev)

cmd_package() {
  local product="${1:-$ROOT/config/product.json}"
  [ -f "$product" ] || die "package: no product configuration at $product"
  product="$(realpath "$product")"
  need_toolchain
  package_product_check "$product"
  need_windows_deps
  need_apt python3
  package_product_values "$product"

  # ./dev test builds the page once for everything that uses it, and it must not change under them.
  if [ -z "${PAGE_BUILT:-}" ]; then
    step "building the web interface"
    ui_build >/dev/null
  fi
  step "building the release programs"
  local dir="$ROOT/build/release"
  mkdir -p "$ROOT/build"
  cmake --preset release -S "$ROOT" "-DORV_DEPS_PREFIX=$(windows_deps_prefix)" "-DORV_LWIP_SOURCE=$(need_lwip_source)" \
    "-DORV_PRODUCT=$product" >"$ROOT/build/configure-release.log" 2>&1 ||
    { cat "$ROOT/build/configure-release.log" >&2; die "package: configuring the release build failed"; }
  ninja -C "$dir" -j "$JOBS" -l "$LOAD" "${PACKAGE_PROGRAMS[@]}" || die "package: the release programs did not build"

  local out="$ROOT/build/package/OrvantaVPN" symbols="$ROOT/build/package/symbols"
  rm -rf "$out" "$symbols"
  mkdir -p "$out" "$symbols"
  local p strip=x86_64-w64-mingw32-objcopy
  for p in "${PACKAGE_PROGRAMS[@]}"; do
    package_check_unstripped "$dir/bin/$p.exe"
    "$strip" --only-keep-debug "$dir/bin/$p.exe" "$symbols/$p.exe.debug" || die "package: $p.exe: its symbols"
    "$strip" --strip-all --add-gnu-debuglink="$symbols/$p.exe.debug" "$dir/bin/$p.exe" "$out/$p.exe" ||
      die "package: $p.exe: stripping"
  done
  step "collecting the third-party notices"
  package_notices "$out/third-party"
  step "checking the release folder"
  python3 "$ROOT/tools/dev/package_check.py" "$out" "$product" "${PACKAGE_SOURCE_NOTICES[@]}" \
    "${PACKAGE_DEBIAN_NOTICES[@]}" >"$ROOT/build/package/size.txt" ||
    die "package: the release folder failed its checks"
  echo "package: $out, symbols in $symbols" >&2
}

# Applies the programs' own check of the product configuration (product::Parse, through the native product-check)
# to the file, before anything is built for the release: the release programs check it again on their first use of it
# and stop there, and the Windows build can run none of them. Stops with the check's reason.
package_product_check() {
  step "checking the product configuration"
  build_preset_in "$ROOT/build/product-check" native product-check
  "$ROOT/build/product-check/bin/product-check" "$1" ||
    die "package: the product configuration $1 fails the programs' check; nothing was built"
}

# Prints "package.size_mb", when no bench list is given or it names "package".
package_bench() {
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx package; then return 0; fi
  cmd_package >&2
  cat "$ROOT/build/package/size.txt"
}

# Refuses a product that holds a value of the lab's, its update keys above all (their private halves are committed),
# and lists the fields that still hold placeholders by the programs' own rule (package_product.py).
package_product_values() {
  python3 -B "$ROOT/tools/dev/package_product.py" "$1" "$ROOT/build/product-check/bin/product-check" ||
    die "package: the product configuration $1 holds the lab's values; nothing was built"
}

# A shipped program links none of the lab's fill-ins. A fill-in defines an import slot itself (`asm("__imp_X")` in
# lab/), as read-only data, where the linker would otherwise make the slot an entry of the import table. The C
# runtime of MinGW-w64 defines some such slots of its own (__imp___acrt_iob_func, say), so only the lab's names count.
package_check_unstripped() {
  local fills filled
  fills=$(grep -rhoE 'asm\("__imp_[A-Za-z0-9_]+"\)' "$ROOT/lab" --include='*.cpp' | sed 's/^asm("\(.*\)")$/\1/' | sort -u)
  [ -n "$fills" ] || die "package: found none of the lab's fill-ins to look for"
  filled=$(x86_64-w64-mingw32-nm "$1" | awk '$2 ~ /^[RrDd]$/ && $3 ~ /^__imp_/ { print $3 }' | sort -u |
    comm -12 - <(echo "$fills") | head -n3 | tr '\n' ' ')
  [ -z "$filled" ] || die "package: $1 contains fill-ins of the lab: $filled"
}

# The notices of everything compiled into the programs: the libraries built from Debian's source packages, the
# toolchain's runtime and headers, and the Node packages packed into the page.
package_notices() {
  local dest="$1" lib dir
  mkdir -p "$dest"
  for lib in "${PACKAGE_SOURCE_NOTICES[@]}"; do
    dir=$(find "$CACHE/deps/src" -maxdepth 1 -type d -name "$lib-*" | sort | tail -n1)
    [ -n "$dir" ] && [ -f "$dir/debian/copyright" ] || die "package: no notice of $lib in $CACHE/deps/src"
    cp "$dir/debian/copyright" "$dest/$lib.txt"
  done
  local pkg
  for pkg in "${PACKAGE_DEBIAN_NOTICES[@]}"; do
    [ -f "/usr/share/doc/$pkg/copyright" ] || die "package: no notice of $pkg"
    cp "/usr/share/doc/$pkg/copyright" "$dest/$pkg.txt"
  done
  local ui="$ROOT/$UI_DIR_REL" path name file
  while IFS= read -r path; do
    [ "$path" = "$ui" ] && continue
    name="${path#"$ui"/node_modules/}"
    file=$(find "$path" -maxdepth 1 -type f \( -iname 'license*' -o -iname 'licence*' -o -iname 'copying*' \) | sort | head -n1)
    [ -n "$file" ] || die "package: the Node package $name has no licence file"
    cp "$file" "$dest/npm-${name//\//-}.txt"
  done < <(cd "$ui" && npm ls --omit=dev --all --parseable 2>/dev/null)
}
