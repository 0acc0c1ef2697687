// Builds the page into dist/ with content-hashed names the desktop program packs as they are.
import { defineConfig } from "vitest/config";

// Font files keep their family and subset: "onest-cyrillic-HASH.woff2".
function assetName(name: string): string {
  const font = /^(onest|unbounded)-(latin|cyrillic)-wght-normal\.woff2$/.exec(name);
  if (font) return `assets/${font[1]}-${font[2]}-[hash][extname]`;
  return "assets/[name]-[hash][extname]";
}

export default defineConfig({
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (info) => assetName(info.names?.[0] ?? info.name ?? "asset"),
      },
    },
  },
  server: { host: "127.0.0.1", port: 5173 },
  test: {
    include: ["**/*_test.ts", "**/*_test.tsx"],
    exclude: ["node_modules/**", "test/e2e/**"],
    environment: "jsdom",
  },
});
