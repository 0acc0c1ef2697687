// The suite "ui": type check, format check, unit tests and browser tests against the production build, reported as
// one GoogleTest-shaped XML file (--gtest_output=xml:FILE) with "N passed, N failed, N skipped" on the last line;
// a skipped case keeps its reason there.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = dirname(dirname(fileURLToPath(import.meta.url)));
const out = process.argv.find((a) => a.startsWith("--gtest_output=xml:"))?.slice("--gtest_output=xml:".length);
const bin = (name) => join(ui, "node_modules", ".bin", name);
const scratch = mkdtempSync(join(tmpdir(), "ui-suite-"));
const cases = [];

function esc(text) {
  return String(text).replace(/[<>&"]/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;" })[c]);
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { cwd: ui, encoding: "utf8", maxBuffer: 64 << 20 });
  const text = (r.stdout ?? "") + (r.stderr ?? "");
  process.stdout.write(text);
  return { ok: r.status === 0, text };
}

// A step that is one case: it passes when the command exits 0.
function step(suite, name, cmd, args) {
  const r = run(cmd, args);
  cases.push({ suite, name, failure: r.ok ? null : r.text.slice(-4000) });
  return r.ok;
}

// Vitest's JUnit report, case by case; a run that wrote none is one failure.
function vitest(suite, config) {
  const report = join(scratch, `${suite}.xml`);
  const r = run(bin("vitest"), [
    "run",
    "--config",
    config,
    "--reporter=default",
    "--reporter=junit",
    `--outputFile.junit=${report}`,
  ]);
  let xml = "";
  try {
    xml = readFileSync(report, "utf8");
  } catch {
    cases.push({ suite, name: "run", failure: r.text.slice(-4000) || "no report" });
    return;
  }
  const re = /<testcase classname="([^"]*)" name="([^"]*)"[^>]*?(\/>|>([\s\S]*?)<\/testcase>)/g;
  let found = 0;
  for (const m of xml.matchAll(re)) {
    found += 1;
    const inner = m[4] ?? "";
    const failed = /<failure|<error/.test(inner);
    const skip = failed ? null : /<skipped(?:\s+message="([^"]*)")?/.exec(inner);
    cases.push({
      suite: `${suite}.${m[1]}`,
      name: m[2],
      failure: failed ? inner.slice(0, 4000) : null,
      skipped: skip ? skip[1] || "skipped" : null,
      raw: true,
    });
  }
  if (!r.ok && !cases.some((c) => c.suite.startsWith(suite) && c.failure)) {
    cases.push({ suite, name: "run", failure: r.text.slice(-4000) });
  }
  if (found === 0) cases.push({ suite, name: "run", failure: "no test ran" });
}

step("ui", "typecheck", bin("tsc"), ["--noEmit", "-p", "."]);
step("ui", "format", bin("prettier"), ["--check", ".", "../../lab/ui-service"]);
vitest("unit", "vite.config.ts");
if (step("ui", "build", bin("vite"), ["build", "--logLevel", "warn"])) vitest("browser", "test/e2e/vitest.config.ts");

const failed = cases.filter((c) => c.failure).length;
const skipped = cases.filter((c) => c.skipped).length;
const bySuite = new Map();
for (const c of cases) {
  if (!bySuite.has(c.suite)) bySuite.set(c.suite, []);
  bySuite.get(c.suite).push(c);
}
let xml = `<?xml version="1.0" encoding="UTF-8"?>\n<testsuites tests="${cases.length}" failures="${failed}" disabled="0" errors="0" name="AllTests">\n`;
for (const [suite, list] of bySuite) {
  const f = list.filter((c) => c.failure).length;
  xml += `  <testsuite name="${esc(suite)}" tests="${list.length}" failures="${f}" disabled="0" errors="0">\n`;
  for (const c of list) {
    xml += `    <testcase name="${esc(c.name)}" classname="${esc(suite)}"`;
    if (c.failure) xml += `>\n      <failure message="failed">${esc(c.failure)}</failure>\n    </testcase>\n`;
    else if (c.skipped) xml += ` result="skipped">\n      <skipped message="${esc(c.skipped)}" />\n    </testcase>\n`;
    else xml += " />\n";
  }
  xml += "  </testsuite>\n";
}
xml += "</testsuites>\n";
if (out) writeFileSync(out, xml);
rmSync(scratch, { recursive: true, force: true });
console.log(`${cases.length - failed - skipped} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed ? 1 : 0);
