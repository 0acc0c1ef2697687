// The interface's figures: the production build in Chromium, measured rather than tested.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    root: new URL("../..", import.meta.url).pathname,
    include: ["test/bench/**/*.figures.ts"],
    environment: "node",
    testTimeout: 240_000,
  },
});
