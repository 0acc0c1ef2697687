# ./dev run: the whole client in the lab. With a display, in a window whose pairing code the lab approves; without
# one, the main road driven for you (log in, connect, download through the VPN, disconnect), with pictures of the page
# in build/screenshots/.

cmd_run() {
  need_toolchain
  need_lab
  need_apt chromium curl
  need_ui
  ui_build >&2
  build_preset native kvelo-svc OrvantaVPN xray
  rm -rf "$ROOT/build/screenshots"
  if [ -n "${DISPLAY:-}" ]; then
    LAB_SHARE_X11=1 lab_run "$ROOT/lab/run/client.sh"
  else
    lab_run "$ROOT/lab/run/client.sh"
  fi
}
