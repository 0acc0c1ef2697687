#!/usr/bin/env bash
# Debian source packages through a private apt configuration, derived from the machine's own package sources.
#
#   sources.sh APTDIR refresh            derive the configuration and update its lists (at most once a day)
#   sources.sh APTDIR version PKG...     the newest listed version of each source package, one "pkg version" a line
#   sources.sh APTDIR fetch PKG DEST     unpack the newest version that is actually served into DEST/PKG-VERSION
#                                        (the folder is printed); an older one when the newest cannot be downloaded
#
# The machine's "deb" entries become "deb-src" entries in APTDIR, so the project names no host of its own and the
# machine's apt state is left as it was.
set -euo pipefail

aptdir="$1"
command="$2"
shift 2

apt_options=(
  -o "Dir::Etc::SourceList=$aptdir/sources.list"
  -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
  -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::Cache=$aptdir/cache"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "APT::Get::Only-Source=true"
)

# One-line entries ("deb [opts] uri suite comp...") and deb822 stanzas ("Types: deb") alike.
derive_sources() {
  mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  : >"$aptdir/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$aptdir/sources.list"
  fi
  local f
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$aptdir/sources.list"
  done
  rm -f "$aptdir/sources.list.d/"*.sources
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*$/Types: deb-src/' "$f" >"$aptdir/sources.list.d/$(basename "$f")"
  done
}

refresh() {
  derive_sources
  local stamp="$aptdir/lists/.updated"
  if [ -f "$stamp" ] && [ -z "$(find "$stamp" -mmin +1440 2>/dev/null)" ]; then return 0; fi
  if apt-get "${apt_options[@]}" update -qq >"$aptdir/update.log" 2>&1; then
    touch "$stamp"
  elif [ -f "$stamp" ]; then
    echo "sources: could not update the source lists; using those of $(date -r "$stamp" +%F)" >&2
  else
    cat "$aptdir/update.log" >&2
    exit 1
  fi
}

# All listed versions of one source package, newest first.
versions_of() {
  apt-cache "${apt_options[@]}" showsrc "$1" 2>/dev/null |
    awk -v p="$1" '/^Package: /{ok = ($2 == p)} ok && /^Version: /{print $2}' |
    sort -u | sort_debian
}

# Sorts Debian versions newest first with dpkg's own comparison.
sort_debian() {
  local list=()
  mapfile -t list
  local i j n=${#list[@]}
  for ((i = 1; i < n; i++)); do
    for ((j = i; j > 0; j--)); do
      if dpkg --compare-versions "${list[j]}" gt "${list[j - 1]}"; then
        local t="${list[j]}"
        list[j]="${list[j - 1]}"
        list[j - 1]="$t"
      else
        break
      fi
    done
  done
  [ "$n" -eq 0 ] || printf '%s\n' "${list[@]}"
}

version() {
  local p v
  for p in "$@"; do
    v=$(versions_of "$p" | head -n1)
    [ -n "$v" ] || { echo "sources: no source package '$p' is listed" >&2; exit 1; }
    echo "$p $v"
  done
}

fetch() {
  local pkg="$1" dest="$2"
  mkdir -p "$dest"
  local v
  while read -r v; do
    local dir="$dest/$pkg-$v"
    if [ -f "$dir/.unpacked" ]; then
      echo "$dir"
      return 0
    fi
    local tmp="$dest/.fetch-$pkg-$v"
    rm -rf "$tmp" "$dir"
    mkdir -p "$tmp"
    if (cd "$tmp" && apt-get "${apt_options[@]}" source -qq "$pkg=$v" >"$tmp.log" 2>&1); then
      local unpacked
      unpacked=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" -print -quit)
      if [ -n "$unpacked" ]; then
        mv "$unpacked" "$dir"
        rm -rf "$tmp" "$tmp.log"
        touch "$dir/.unpacked"
        echo "$dir"
        return 0
      fi
    fi
    echo "sources: $pkg $v is listed but not served; trying an older version" >&2
    rm -rf "$tmp"
  done < <(versions_of "$pkg")
  echo "sources: no version of '$pkg' could be fetched (see $dest/.fetch-$pkg-*.log)" >&2
  exit 1
}

# Runs from several checkouts may meet here: one at a time updates the lists or unpacks a source.
mkdir -p "$aptdir"
exec {lock}>"$aptdir.lock"
flock "$lock"

case "$command" in
  refresh) refresh ;;
  version) version "$@" ;;
  fetch) fetch "$@" ;;
  *) echo "sources: unknown command '$command'" >&2; exit 2 ;;
esac
