#!/usr/bin/env python3
"""The release's checks on small files made here: the product configuration's before anything is built (the lab's
values refused, the placeholders listed), and the release folder's for other products' values.

    tools/dev/package_check_test.py [--gtest_output=xml:FILE]

The folder's given product is the committed one with values of its own, so that the committed values and the lab's are
another product's. The suite runs from the native build's bin/, beside product-check. Writes the same XML report as
our GoogleTest programs.
"""

import base64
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
import package_product  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
OWN_SUPPORT = "@acme_vpn_support"
OWN_APP_ID = "net.acme.vpn.desktop"
COMMITTED = json.loads((ROOT / "config/product.json").read_text())
LAB = json.loads((ROOT / "config/lab.json").read_text())
PRODUCT_CHECK = pathlib.Path(sys.argv[0]).absolute().parent / "product-check"


def operators_own() -> dict:
    """The committed product with an operator's own hosts, addresses, handles and keys in place of the placeholders."""
    text = (ROOT / "config/product.json").read_text()
    for placeholder, own in [("orvanta-vpn.example", "acme-vpn.org"), ("orvanta.example", "acme-vpn.net"),
                             ("192.0.2.", "45.10.1."), ("198.51.100.", "45.10.2."), ("203.0.113.", "45.10.3."),
                             ("_example", "")]:
        text = text.replace(placeholder, own)
    own = json.loads(text)
    own["updateKeys"] = [base64.b64encode(bytes([n]) * 32).decode() for n in (7, 9)]
    return own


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


class ProductValues(unittest.TestCase):
    """What ./dev package says of the product configuration before it builds anything (package_product.py)."""

    def run_check(self, product: dict) -> subprocess.CompletedProcess:
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / "product.json"
            path.write_text(json.dumps(product))
            return subprocess.run([sys.executable, "-B", str(ROOT / "tools/dev/package_product.py"), str(path),
                                   str(PRODUCT_CHECK)], capture_output=True, text=True)

    def test_a_product_with_an_update_key_of_the_lab_is_refused(self):
        self.assertTrue(PRODUCT_CHECK.is_file(), f"no {PRODUCT_CHECK}")
        lab_key = dict(operators_own(), updateKeys=[operators_own()["updateKeys"][0], LAB["updateKeys"][1]])
        cases = [
            ("the operator's hosts with the lab's keys", dict(operators_own(), updateKeys=LAB["updateKeys"]),
             ["updateKeys[0]", "updateKeys[1]"]),
            ("one key of the lab beside one of the operator's", lab_key, ["updateKeys[1]"]),
            ("the lab's own configuration", LAB, ["updateKeys[0]", "updateKeys[1]", "supportHandle"]),
        ]
        for what, product, fields in cases:
            with self.subTest(what):
                run = self.run_check(product)
                self.assertEqual(run.returncode, 1, run.stderr)
                for field in fields:
                    self.assertIn(f"package: refused: {field} is ", run.stderr)
                if fields[0].startswith("updateKeys"):
                    self.assertIn("its private half is committed under lab/keys/", run.stderr)
                self.assertIn("nothing was built", run.stderr)

    def test_the_placeholders_are_listed_by_the_programs_own_rule(self):
        self.assertTrue(PRODUCT_CHECK.is_file(), f"no {PRODUCT_CHECK}")
        own = operators_own()
        keys_and_handles = dict(own, updateKeys=COMMITTED["updateKeys"], supportHandle=COMMITTED["supportHandle"],
                                botHandle=COMMITTED["botHandle"])
        cases = [
            ("the operator's own values", own, []),
            ("the operator's hosts with the placeholder keys and handles", keys_and_handles,
             ["supportHandle", "botHandle", "updateKeys"]),
        ]
        for what, product, fields in cases:
            with self.subTest(what):
                run = self.run_check(product)
                self.assertEqual(run.returncode, 0, run.stderr)
                listed = [line.split(": ", 2)[2].split(" = ")[0] for line in run.stderr.splitlines()
                          if line.startswith("package: placeholder left")]
                self.assertEqual(listed, fields, run.stderr)
                if fields:
                    self.assertIn(f'updateKeys = {json.dumps(COMMITTED["updateKeys"])}', run.stderr)
                    self.assertIn("can never be updated", run.stderr)

    def test_the_lab_keys_are_those_of_its_committed_private_halves(self):
        self.assertEqual(package_product.lab_update_keys(ROOT), set(LAB["updateKeys"]))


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
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case)
                               for case in (PackageCheck, ProductValues))
    result = unittest.TextTestRunner(resultclass=Report, verbosity=2).run(suite)
    if xml:
        write_xml(xml, result.outcomes)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
