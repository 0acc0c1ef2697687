# Third-party libraries for the Windows target, built from Debian's source packages into the cache.

windows_deps_prefix() { echo "$CACHE/deps/windows"; }

need_windows_deps() {
  die "the Windows libraries are not built yet"
}
