#!/usr/bin/env bash
# A release names the support chat of the product it was built with, on its page as in its program. The release's
# desktop program runs under Wine and Xvfb, its page played by the stand-in WebView2 runtime, and answers the page's
# boot; the page packed into that program is then read back out of it and runs in Chromium on that boot, with a
# blocked account (desktop/ui/test/release): the blocked-account notice and the row "Запасной вариант — Telegram"
# must show the handle of PRODUCT.json, and the page must hold no other product's. Ends with 0 when both held.
# Run: ./dev package PRODUCT.json, then lab/desktop/release-page-wine.sh PRODUCT.json (it enters the lab itself)
#   (after ./dev build windows, whose stand-in runtime it registers)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-display.sh"
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  die "usage: lab/desktop/release-page-wine.sh PRODUCT.json (the one given to ./dev package)"
fi
if [ -z "${LAB_RUN:-}" ]; then need_ui; fi
wine_desktop_enter "$0" "$(realpath "$1")"
product="$1"
exe="$ROOT/build/package/OrvantaVPN/OrvantaVPN.exe"
[ -f "$exe" ] || die "no release at $exe: run ./dev package $product first"

wine_desktop_display
wine_begin
wine_in_prefix wine reg add "$webview_key" /v EBWebView /d "$(webview_runtime)" /f /reg:32 >/dev/null 2>&1
local_dir=$(wine_in_prefix winepath -u "$(wine_in_prefix wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")
data="$local_dir/$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["appId"])' "$product")"
rm -rf "$data"
# The program's answer to the stand-in's boot call, id 1: its result is the boot the page starts from.
boot_reply() { grep -a 'PostWebMessageAsString {"kind":"reply","id":1,' "$data/webview/standin.log" 2>/dev/null | head -1; }
wine_in_prefix env DISPLAY="$DISPLAY" wine "$exe" >"$TMPDIR/program.log" 2>&1 &
program=$!
# A first start in a busy prefix takes a while.
for _ in $(seq 1200); do [ -n "$(boot_reply)" ] && break; sleep 0.1; done
boot_reply | sed 's/^PostWebMessageAsString //' >"$TMPDIR/reply.json"
cp "$data/webview/standin.log" "$TMPDIR/standin.log" 2>/dev/null
[ -s "$TMPDIR/reply.json" ] && python3 -c '
import json, sys
reply = json.load(open(sys.argv[1]))
json.dump(reply["value"], open(sys.argv[2], "w"), ensure_ascii=False)' "$TMPDIR/reply.json" "$TMPDIR/boot.json"
kill $program 2>/dev/null
wine_in_prefix wine reg delete "$webview_key" /v EBWebView /f /reg:32 >/dev/null 2>&1
rm -rf "$data"
kill $xvfb
if [ ! -s "$TMPDIR/boot.json" ]; then
  echo "FAILED: the release program answered no boot"
  sed 's/\r$//' "$TMPDIR/program.log" "$TMPDIR/standin.log" 2>/dev/null
  exit 1
fi
echo "the release program's boot: $(cat "$TMPDIR/boot.json")"

ui="$ROOT/$UI_DIR_REL"
ORV_RELEASE_EXE="$exe" ORV_RELEASE_BOOT="$TMPDIR/boot.json" ORV_RELEASE_PRODUCT="$product" \
  "$ui/node_modules/.bin/vitest" run --root "$ui" --config "$ui/test/release/vitest.config.ts"
