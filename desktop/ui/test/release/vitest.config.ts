// The release's browser check: the page packed into a release's desktop program, on that program's own boot. It is
// run by lab/desktop/release-page-wine.sh after ./dev package, never by the suite.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    root: new URL("../..", import.meta.url).pathname,
    include: ["test/release/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
