// Packs the built page into a C++ table: each file Brotli-compressed, by its path under the page's root.
//   node pack.mjs DIST OUT.cpp
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [dist, out] = process.argv.slice(2);
const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push(path);
  }
};
// Without a built page the program is still built, and answers every path as missing; say so.
if (existsSync(dist)) walk(dist);
else console.error(`pack: ${dist} is missing: the web interface is not built, the program will serve no page`);

const lines = [
  "// Generated from the built page: the packed files, Brotli-compressed.",
  '#include "desktop/src/shell/win32/assets.hpp"',
  "",
  "namespace win32 {",
  "namespace {",
];
const entries = [];
files.forEach((path, i) => {
  const data = brotliCompressSync(readFileSync(path), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  lines.push(`const unsigned char k${i}[] = {${Array.from(data).join(",")}};`);
  const name = "/" + relative(dist, path).split(sep).join("/");
  entries.push(`{${JSON.stringify(name)}, {k${i}, sizeof(k${i})}}`);
});
lines.push("}  // namespace", "", "const std::vector<PackedFile>& PackedFiles() {");
lines.push(`  static const std::vector<PackedFile> files = {${entries.join(",\n      ")}};`);
lines.push("  return files;", "}", "", "}  // namespace win32", "");
writeFileSync(out, lines.join("\n"));

