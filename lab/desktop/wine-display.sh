# What the Windows program's lab runs share, sourced by them: entering the lab with what they need, the stand-in
# WebView2 runtime's registration key and folder, and an X server of the run's own for the program's windows.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export ROOT
for part in "$ROOT"/tools/dev/*.sh; do source "$part"; done

# wine_desktop_enter SCRIPT ARGS...: outside the lab, installs what the runs need and runs SCRIPT inside it.
wine_desktop_enter() {
  [ -z "${LAB_RUN:-}" ] || return 0
  need_lab
  need_apt xvfb curl python3
  need_wine
  exec "$ROOT/lab/sealed/run" -- "$@"
}

webview_key='HKLM\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
webview_runtime() { wine_path "$ROOT/build/windows/lab/webview2/120.0.0.0"; }

# Starts Xvfb on a display of its own, waits until it answers, exports DISPLAY and sets `xvfb` to its process.
wine_desktop_display() {
  local display=:$((70 + RANDOM % 20))
  Xvfb "$display" -screen 0 1024x900x24 >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do DISPLAY=$display xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
  export DISPLAY=$display
}
