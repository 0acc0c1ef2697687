// Builds the page into dist/ with content-hashed names the desktop program packs as they are.
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vitest/config";

const uiService = fileURLToPath(new URL("../../lab/ui-service/", import.meta.url));

// Under the development server only, the scripted service stands in for the desktop program; builds never see it.
function scriptedService(): Plugin {
  return {
    name: "scripted-service",
    apply: "serve",
    transformIndexHtml: () => [
      { tag: "script", attrs: { type: "module", src: `/@fs${uiService}page.ts` }, injectTo: "head-prepend" },
    ],
  };
}

// Font files keep their family and subset: "onest-cyrillic-HASH.woff2".
function assetName(name: string): string {
  const font = /^(onest|unbounded)-(latin|cyrillic)-wght-normal\.woff2$/.exec(name);
  if (font) return `assets/${font[1]}-${font[2]}-[hash][extname]`;
  return "assets/[name]-[hash][extname]";
}

// A screen's or sheet's own script is named after its folder and file: "servers-sheet-HASH.js".
function chunkName(info: { name: string; facadeModuleId?: string | null }): string {
  const part = /\/([\w-]+)\/([\w-]+)\.tsx?$/.exec(info.facadeModuleId ?? "");
  return `assets/${part ? `${part[1]}-${part[2]}` : info.name}-[hash].js`;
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
        chunkFileNames: chunkName,
        assetFileNames: (info) => assetName(info.names?.[0] ?? info.name ?? "asset"),
      },
    },
  },
  plugins: [scriptedService()],
  server: { host: "127.0.0.1", port: 5173, fs: { allow: [".", uiService] } },
  test: {
    include: ["**/*_test.ts", "**/*_test.tsx"],
    exclude: ["node_modules/**", "test/e2e/**"],
    environment: "jsdom",
    setupFiles: ["test/wire-unit.ts"],
  },
});
