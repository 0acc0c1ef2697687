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

// All files lie in one block that opens with a mark and says where each one is, so that the release's check can
// read the page back out of the program it ships: "KVELOPAGE1", the number of files, then for each its path and its
// compressed bytes, every number 4 bytes little-endian.
const header = Buffer.from("KVELOPAGE1", "latin1");
const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
};
const parts = [header, u32(files.length)];
let at = header.length + 4;
const entries = [];
for (const path of files) {
  const data = brotliCompressSync(readFileSync(path), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  const name = "/" + relative(dist, path).split(sep).join("/");
  const nameBytes = Buffer.from(name, "utf8");
  parts.push(u32(nameBytes.length), nameBytes, u32(data.length), data);
  at += 4 + nameBytes.length + 4;
  entries.push(`{${JSON.stringify(name)}, {kPage + ${at}, ${data.length}}}`);
  at += data.length;
}
const block = Buffer.concat(parts);

const lines = [
  "// Generated from the built page: the packed files, Brotli-compressed, in one block.",
  '#include "desktop/src/shell/win32/assets.hpp"',
  "",
  "namespace win32 {",
  "namespace {",
  `const unsigned char kPage[] = {${Array.from(block).join(",")}};`,
  "}  // namespace",
  "",
  "const std::vector<PackedFile>& PackedFiles() {",
  `  static const std::vector<PackedFile> files = {${entries.join(",\n      ")}};`,
  "  return files;",
  "}",
  "",
  "}  // namespace win32",
  "",
];
writeFileSync(out, lines.join("\n"));
