# The web interface: its Node packages, its build, and the suite "ui" of ./dev test.

UI_DIR_REL=desktop/ui

# Node packages from the committed lock, and Debian's Chromium for the browser tests (never a downloaded browser).
need_ui() {
  need_node
  need_apt chromium zbar-tools
  local ui="$ROOT/$UI_DIR_REL"
  local stamp="$ui/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$ui/package-lock.json" "$stamp"; then
    step "npm ci (web interface)"
    (cd "$ui" && npm ci --no-audit --no-fund)
    cp "$ui/package-lock.json" "$stamp"
  fi
}

ui_build() {
  need_ui
  (cd "$ROOT/$UI_DIR_REL" && node_modules/.bin/vite build)
}

# The suite "ui" of ./dev test, its report in XML.
ui_run() {
  lab_run node "$ROOT/$UI_DIR_REL/test/suite.mjs" "--gtest_output=xml:$1"
}

# Prints the interface's figures ("ui.script_kb", "ui.idle_cpu_percent"), when no bench list is given or it names "ui".
ui_bench() {
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx ui; then return 0; fi
  ui_build >&2
  lab_run "$ROOT/$UI_DIR_REL/node_modules/.bin/vitest" run --root "$ROOT/$UI_DIR_REL" \
    --config "$ROOT/$UI_DIR_REL/test/bench/vitest.config.ts" --reporter=dot 2>/dev/null | grep -E '^ui\.[a-z_]+ [0-9.]+$'
}
