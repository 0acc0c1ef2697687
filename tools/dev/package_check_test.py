#!/usr/bin/env python3
"""The release folder's check for other products' values, on small programs and pages made here.

    tools/dev/package_check_test.py [--gtest_output=xml:FILE]

The given product is the committed one with values of its own, so that the committed values and the lab's are another
product's. Writes the same XML report as our GoogleTest programs.
"""

import json
import pathlib
import subprocess
import sys
import tempfile
import unittest
from xml.sax.saxutils import quoteattr

sys.dont_write_bytecode = True  # the check's folder stays as it is checked out
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import package_check  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
OWN_SUPPORT = "@acme_vpn_support"
OWN_APP_ID = "net.acme.vpn.desktop"
COMMITTED = json.loads((ROOT / "config/product.json").read_text())
LAB = json.loads((ROOT / "config/lab.json").read_text())


def brotli(data: bytes) -> bytes:
    script = "process.stdout.write(require('zlib').brotliCompressSync(require('fs').readFileSync(0)))"
    return subprocess.run(["node", "-e", script], input=data, capture_output=True, check=True).stdout


def packed(files: dict) -> bytes:
    """A page block as the desktop program's build packs it."""
    block = package_check.PAGE_MARK + len(files).to_bytes(4, "little")
    for name, content in files.items():
        data = brotli(content)
        block += len(name.encode()).to_bytes(4, "little") + name.encode() + len(data).to_bytes(4, "little") + data
    return block


def program(held: bytes, page: bytes = b"") -> bytes:
    return b"MZ\0\0code " + held + b" more code\0" + page


def page(script: str) -> bytes:
    return packed({"/index.html": b"<!doctype html><script src=/assets/app.js></script>", "/assets/app.js": script.encode()})


class PackageCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        own = dict(COMMITTED, supportHandle=OWN_SUPPORT, appId=OWN_APP_ID)
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / "product.json"
            path.write_text(json.dumps(own))
            cls.others, cls.in_programs = package_check.other_products(ROOT, path)

    def found(self, name: str, data: bytes) -> list:
        return package_check.foreign_in_program(name, data, self.others, self.in_programs)

    def test_a_program_holding_another_products_value_is_refused(self):
        committed_support, lab_support, lab_api = COMMITTED["supportHandle"], LAB["supportHandle"], LAB["apiBase"]
        cases = [
            ("the committed support chat", program(committed_support.encode()), committed_support, "config/product.json"),
            ("the lab's support chat", program(lab_support.encode()), lab_support, "config/lab.json"),
            ("the lab's backend in UTF-16", program(lab_api.encode("utf-16-le")), lab_api, "config/lab.json"),
            ("its own support chat", program(OWN_SUPPORT.encode()), None, None),
            # The committed identifier stands in the configuration check's own message, and so in every program.
            ("the committed appId", program(COMMITTED["appId"].encode()), None, None),
        ]
        for what, data, value, whose in cases:
            with self.subTest(what):
                found = self.found("kvelo-svc.exe", data)
                if value is None:
                    self.assertEqual(found, [])
                else:
                    self.assertIn(f"kvelo-svc.exe: contains {value!r} of {whose}, not of the product given", found)

    def test_a_page_holding_another_products_value_is_refused(self):
        cases = [
            ("the committed support chat", f'const s="{COMMITTED["supportHandle"]}";', COMMITTED["supportHandle"]),
            ("the lab's backend", f'fetch("{LAB["apiBase"]}")', LAB["apiBase"]),
            ("the committed appId", f'const id="{COMMITTED["appId"]}";', COMMITTED["appId"]),
            ("its own values only", f'const s="{OWN_SUPPORT}", id="{OWN_APP_ID}";', None),
        ]
        for what, script, value in cases:
            with self.subTest(what):
                found = self.found("OrvantaVPN.exe", program(b"", page(script)))
                if value is None:
                    self.assertEqual(found, [])
                else:
                    self.assertIn(f"OrvantaVPN.exe: the page's /assets/app.js: contains {value!r}", "\n".join(found))

    def test_a_desktop_program_whose_page_cannot_be_read_back_is_refused(self):
        for what, data in [("no page", program(b"")), ("two pages", program(b"", page("") + page(""))),
                           ("a cut page", program(b"", page("x")[:-3]))]:
            with self.subTest(what):
                found = self.found("OrvantaVPN.exe", data)
                self.assertEqual(len(found), 1, found)
                self.assertIn("its page cannot be read back", found[0])


class Report(unittest.TextTestResult):
    """Keeps each case's outcome for the report."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.outcomes = {}

    def addSuccess(self, test):
        super().addSuccess(test)
        self.outcomes.setdefault(test.id(), None)

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.outcomes[test.id()] = self.failures[-1][1]

    def addError(self, test, err):
        super().addError(test, err)
        self.outcomes[test.id()] = self.errors[-1][1]

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            failed = self.failures if issubclass(err[0], test.failureException) else self.errors
            self.outcomes[test.id()] = (self.outcomes.get(test.id()) or "") + failed[-1][1]


def write_xml(path: str, outcomes: dict) -> None:
    failed = sum(1 for text in outcomes.values() if text is not None)
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             f'<testsuites tests="{len(outcomes)}" failures="{failed}" disabled="0" errors="0" name="AllTests">',
             f'  <testsuite name="PackageCheck" tests="{len(outcomes)}" failures="{failed}" disabled="0" errors="0">']
    for ident, text in outcomes.items():
        # A case is "module.Class.test_name"; a failed class set-up, "setUpClass (module.Class)".
        name = ident.split(" ")[0] if " " in ident else ident.rsplit(".", 1)[1].removeprefix("test_")
        if text is None:
            lines.append(f'    <testcase name="{name}" classname="PackageCheck"/>')
        else:
            # The first line of the exception itself, below its traceback.
            first = next((l for l in text.splitlines() if l and not l[0].isspace() and not l.startswith("Traceback")), "")
            lines.append(f'    <testcase name="{name}" classname="PackageCheck">'
                         f'<failure message={quoteattr(first)}>{quoteattr(text)[1:-1]}</failure></testcase>')
    lines += ["  </testsuite>", "</testsuites>"]
    pathlib.Path(path).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(path).write_text("\n".join(lines) + "\n")


def main() -> int:
    xml = next((a.split(":", 1)[1] for a in sys.argv[1:] if a.startswith("--gtest_output=xml:")), "")
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(PackageCheck)
    result = unittest.TextTestRunner(resultclass=Report, verbosity=2).run(suite)
    if xml:
        write_xml(xml, result.outcomes)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
