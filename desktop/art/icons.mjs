// Draws the program's icons from the one logo: the bundle's pictures, its Windows and macOS icon files, and the tray's
// base icon as a C++ source.
//   node icons.mjs LOGO.svg OUTDIR
// OUTDIR gets icons/32x32.png, icons/128x128.png, icons/128x128@2x.png, icons/icon.ico, icons/icon.icns and
// base_icon.cpp. Pictures are rendered by rsvg-convert at each size rather than scaled, so small ones stay sharp.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [logo, out] = process.argv.slice(2);
if (!logo || !out) {
  console.error("usage: node icons.mjs LOGO.svg OUTDIR");
  process.exit(2);
}
const icons = join(out, "icons");
mkdirSync(icons, { recursive: true });

const rendered = new Map();
function render(size) {
  if (!rendered.has(size)) {
    rendered.set(size, execFileSync("rsvg-convert", ["-w", String(size), "-h", String(size), logo]));
  }
  return rendered.get(size);
}

// An icon file whose pictures are PNG entries, which Windows reads since Vista; a size of 256 is written as 0.
function ico(sizes) {
  const head = Buffer.alloc(6 + 16 * sizes.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(sizes.length, 4);
  let offset = head.length;
  const bodies = sizes.map((size, i) => {
    const png = render(size);
    const at = 6 + 16 * i;
    head.writeUInt8(size >= 256 ? 0 : size, at);
    head.writeUInt8(size >= 256 ? 0 : size, at + 1);
    head.writeUInt16LE(1, at + 4); // colour planes
    head.writeUInt16LE(32, at + 6); // bits per pixel
    head.writeUInt32LE(png.length, at + 8);
    head.writeUInt32LE(offset, at + 12);
    offset += png.length;
    return png;
  });
  return Buffer.concat([head, ...bodies]);
}

// A macOS icon file: big-endian lengths, one PNG entry for each type.
function icns(entries) {
  const parts = entries.map(([type, size]) => {
    const png = render(size);
    const h = Buffer.alloc(8);
    h.write(type, 0, "latin1");
    h.writeUInt32BE(png.length + 8, 4);
    return Buffer.concat([h, png]);
  });
  const body = Buffer.concat(parts);
  const h = Buffer.alloc(8);
  h.write("icns", 0, "latin1");
  h.writeUInt32BE(body.length + 8, 4);
  return Buffer.concat([h, body]);
}

writeFileSync(join(icons, "32x32.png"), render(32));
writeFileSync(join(icons, "128x128.png"), render(128));
writeFileSync(join(icons, "128x128@2x.png"), render(256));
writeFileSync(join(icons, "icon.ico"), ico([16, 24, 32, 48, 64, 128, 256]));
writeFileSync(
  join(icons, "icon.icns"),
  icns([
    ["icp4", 16],
    ["icp5", 32],
    ["ic07", 128],
    ["ic08", 256],
    ["ic09", 512],
  ]),
);

const bytes = [...render(32)].map((b) => `0x${b.toString(16).padStart(2, "0")}`);
const rows = [];
for (let i = 0; i < bytes.length; i += 16) rows.push(`    ${bytes.slice(i, i + 16).join(", ")},`);
writeFileSync(
  join(out, "base_icon.cpp"),
  `// Made by desktop/art/icons.mjs from the logo: the tray's base icon, a 32 x 32 PNG.
#include "desktop/art/base_icon.hpp"

namespace desktop {
namespace {
const unsigned char kPng[] = {
${rows.join("\n")}
};
}  // namespace

std::string_view BaseIconPng() { return {reinterpret_cast<const char*>(kPng), sizeof kPng}; }

}  // namespace desktop
`,
);
