# The sealed lab network: what it needs installed, and running a command or a dev function inside it.

need_lab() {
  need_apt curl openssl nftables bind9-dnsutils iproute2 util-linux python3 v2ray wireguard-go wireguard-tools
  need_node
  [ "$(id -u)" -eq 0 ] || die "the lab makes network namespaces, which needs root"
}

# Runs CMD as the lab's client. A dev function (wine_run_test, say) runs there in a shell that has the dev parts.
# The lab reaches no package registry, so what such a function installs is installed here, before.
lab_run() {
  need_lab
  case "$1" in wine_*) need_wine ;; esac
  if declare -F "$1" >/dev/null; then
    # shellcheck disable=SC2016
    "$ROOT/lab/sealed/run" --quiet -- bash -c \
      'set -euo pipefail; for part in "$ROOT"/tools/dev/*.sh; do source "$part"; done; "$@"' lab "$@"
  else
    "$ROOT/lab/sealed/run" --quiet -- "$@"
  fi
}
