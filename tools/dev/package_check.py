"""Checks the release folder: python3 package_check.py FOLDER PRODUCT.json NOTICE...

Each program must be stripped, with its symbols in the folder's sibling symbols/ and a link to them; import only
libraries that Windows itself has; carry ASLR (with high-entropy addresses) and DEP; hold its manifest, icon and
version resources; and contain nothing of the lab: no lab address and none of the lab's private update keys. Neither
the programs nor the page packed into OrvantaVPN.exe (read back out of it and unpacked) may hold a value of another
product's configuration (the lab's, or the committed placeholders') that the given product does not share: the page
takes the product's values from the program at boot, so a value of another product there would be shown to users.
The three together stay within MAX_MB, and third-party/ holds NOTICE.txt for each NOTICE named. Prints the programs'
size as the figure "package.size_mb" (MiB); exits 1 when anything failed.
"""

import base64
import json
import pathlib
import struct
import subprocess
import sys

PROGRAMS = ["kvelo-svc.exe", "OrvantaVPN.exe", "kvelo-doctor.exe"]

# Libraries in System32 of every edition of Windows 10 1809 and later (and of Windows 11); anything else would have to
# ship beside the programs. One that an edition may lack must not be imported at all: it is loaded when first needed,
# so that its absence costs only the feature that needs it.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comdlg32.dll", "crypt32.dll", "dnsapi.dll", "dwmapi.dll", "fwpuclnt.dll",
    "gdi32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "netapi32.dll", "ntdll.dll", "ole32.dll",
    "oleaut32.dll", "powrprof.dll", "rasapi32.dll", "rpcrt4.dll", "secur32.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
    "userenv.dll", "uxtheme.dll", "version.dll", "winhttp.dll", "wininet.dll", "wintrust.dll", "ws2_32.dll",
    "wtsapi32.dll", "mswsock.dll", "ncrypt.dll", "setupapi.dll", "cfgmgr32.dll", "wlanapi.dll", "taskschd.dll",
}
DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT = 0x0040, 0x0020, 0x0100
RT_ICON_GROUP, RT_VERSION, RT_MANIFEST = 14, 16, 24
LAB_MARKS = [b"orvanta.test"]
PAGE_MARK = b"KVELOPAGE1"  # opens the packed page's block (desktop/src/shell/win32/pack.mjs)
MAX_MB = 30


class PE:
    def __init__(self, data: bytes):
        self.data = data
        (lfanew,) = struct.unpack_from("<I", data, 0x3C)
        if data[lfanew:lfanew + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        coff = lfanew + 4
        self.sections_count, = struct.unpack_from("<H", data, coff + 2)
        self.symbol_table, self.symbols_count = struct.unpack_from("<II", data, coff + 8)
        opt_size, = struct.unpack_from("<H", data, coff + 16)
        opt = coff + 20
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            raise ValueError("not a 64-bit program")
        self.dll_characteristics, = struct.unpack_from("<H", data, opt + 70)
        dirs = opt + 112
        self.import_rva, _ = struct.unpack_from("<II", data, dirs + 8)
        self.resource_rva, _ = struct.unpack_from("<II", data, dirs + 16)
        self.sections = []
        table = opt + opt_size
        self.section_names = []
        for i in range(self.sections_count):
            name, vsize, va, rawsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((va, max(vsize, rawsize), raw))
            self.section_names.append(self.section_name(name.rstrip(b"\0").decode("ascii", "replace")))

    def section_name(self, short: str) -> str:
        # A name longer than eight bytes is "/N": offset N in the string table, which follows the symbol table.
        if not short.startswith("/") or self.symbol_table == 0:
            return short
        at = self.symbol_table + 18 * self.symbols_count + int(short[1:])
        return self.data[at:self.data.index(b"\0", at)].decode("ascii", "replace")

    def section(self, name: str) -> bytes:
        for (va, size, raw), n in zip(self.sections, self.section_names):
            if n == name:
                return self.data[raw:raw + size]
        return b""

    def stripped(self) -> bool:
        return self.symbols_count == 0 and not any(n.startswith(".debug") for n in self.section_names)

    def offset(self, rva: int) -> int:
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"address {rva:#x} lies in no section")

    def cstring(self, rva: int) -> str:
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imports(self) -> list:
        names, at = [], self.offset(self.import_rva)
        while True:
            lookup, _, _, name, thunk = struct.unpack_from("<IIIII", self.data, at)
            if lookup == 0 and name == 0 and thunk == 0:
                return names
            names.append(self.cstring(name))
            at += 20

    def resource_types(self) -> set:
        if self.resource_rva == 0:
            return set()
        root = self.offset(self.resource_rva)
        named, ids = struct.unpack_from("<HH", self.data, root + 12)
        types = set()
        for i in range(named + ids):
            ident, _ = struct.unpack_from("<II", self.data, root + 16 + 8 * i)
            if not ident & 0x80000000:
                types.add(ident)
        return types


def strings_of(value):
    if isinstance(value, dict):
        for v in value.values():
            yield from strings_of(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings_of(v)
    elif isinstance(value, str) and len(value) >= 8:
        yield value


def unbrotli(data: bytes) -> bytes:
    """Brotli through Node's own zlib, which the page's build has already brought: Python's is not always there."""
    script = "process.stdout.write(require('zlib').brotliDecompressSync(require('fs').readFileSync(0)))"
    run = subprocess.run(["node", "-e", script], input=data, capture_output=True)
    if run.returncode != 0:
        raise ValueError(f"a packed file does not decompress: {run.stderr.decode(errors='replace').strip()[-200:]}")
    return run.stdout


def packed_page(data: bytes) -> dict:
    """The page packed into the program, unpacked: its files by path. Raises ValueError when there is none."""
    at = data.find(PAGE_MARK)
    if at < 0 or data.find(PAGE_MARK, at + 1) >= 0:
        raise ValueError("no packed page, or more than one")
    at += len(PAGE_MARK)
    (count,) = struct.unpack_from("<I", data, at)
    at += 4
    files = {}
    for _ in range(count):
        (name_len,) = struct.unpack_from("<I", data, at)
        name = data[at + 4:at + 4 + name_len].decode()
        at += 4 + name_len
        (size,) = struct.unpack_from("<I", data, at)
        files[name] = unbrotli(data[at + 4:at + 4 + size])
        at += 4 + size
    if "/index.html" not in files:
        raise ValueError("the packed page has no /index.html")
    return files


def held(mark: bytes, data: bytes) -> bool:
    return mark in data or mark.decode().encode("utf-16-le") in data


def foreign_values(what: str, data: bytes, others: dict) -> list:
    """What of the lab and of other products the bytes hold."""
    found = [f"{what}: contains the lab's {mark.decode()!r}" for mark in LAB_MARKS if held(mark, data)]
    found += [f"{what}: contains {mark.decode()!r} of {whose}, not of the product given"
              for mark, whose in sorted(others.items()) if held(mark, data)]
    return found


def lab_private_keys(root: pathlib.Path) -> list:
    """The lab's private update keys as they could appear in a program: PEM text, and the raw 32-byte seed."""
    marks = []
    for pem in sorted((root / "lab/keys").glob("*.pem")):
        body = "".join(line for line in pem.read_text().splitlines() if not line.startswith("-----"))
        marks.append(body.encode())
        marks.append(base64.b64decode(body)[-32:])
    return marks


def other_products(root: pathlib.Path, product_path: pathlib.Path) -> tuple:
    """The values of the other products (the lab's, the committed placeholders) that the given one does not share,
    each with whose it is: those the page may not hold, and those the programs may not hold."""
    product = set(strings_of(json.loads(product_path.read_text())))
    others = {}
    for other in ("config/lab.json", "config/product.json"):
        for s in strings_of(json.loads((root / other).read_text())):
            if s not in product:
                others.setdefault(s.encode(), other)
    # The programs may hold two committed values whatever product they are built with: the placeholder update keys,
    # which the configuration check names as placeholders, and the identifier its message on a malformed appId gives
    # as an example. Those are looked for in the page only.
    committed = json.loads((root / "config/product.json").read_text())
    named = {s.encode() for s in committed["updateKeys"] + [committed["appId"]]}
    return others, {mark: whose for mark, whose in others.items() if mark not in named}


def foreign_in_program(name: str, data: bytes, others: dict, in_programs: dict) -> list:
    """What of the lab and of other products a program holds, and for OrvantaVPN.exe the page it packs."""
    found = foreign_values(name, data, in_programs)
    if name == "OrvantaVPN.exe":
        try:
            page = packed_page(data)
        except (ValueError, struct.error) as e:
            return found + [f"{name}: its page cannot be read back: {e}"]
        for path, content in sorted(page.items()):
            found += foreign_values(f"{name}: the page's {path}", content, others)
    return found


def main() -> int:
    folder, product_path, notices_wanted = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3:]
    root = pathlib.Path(__file__).resolve().parents[2]
    others, in_programs = other_products(root, product_path)
    keys = lab_private_keys(root)
    symbols = folder.parent / "symbols"
    failures, total = [], 0
    for name in PROGRAMS:
        path = folder / name
        if not path.is_file():
            failures.append(f"{name}: missing")
            continue
        data = path.read_bytes()
        total += len(data)
        pe = PE(data)
        if not pe.stripped():
            failures.append(f"{name}: not stripped")
        link = pe.section(".gnu_debuglink")
        if link[:link.find(b"\0")].decode(errors="replace") != f"{name}.debug" or not (symbols / f"{name}.debug").is_file():
            failures.append(f"{name}: no symbols beside the folder ({symbols / (name + '.debug')}, linked from the program)")
        foreign = sorted(d for d in pe.imports() if d.lower() not in SYSTEM_DLLS and not d.lower().startswith("api-ms-win-"))
        if foreign:
            failures.append(f"{name}: imports libraries that Windows lacks: {', '.join(foreign)}")
        want = DYNAMIC_BASE | HIGH_ENTROPY_VA | NX_COMPAT
        if pe.dll_characteristics & want != want:
            failures.append(f"{name}: ASLR or DEP is off (DllCharacteristics {pe.dll_characteristics:#06x})")
        missing = {RT_MANIFEST: "manifest", RT_ICON_GROUP: "icon", RT_VERSION: "version"}
        lacking = [what for kind, what in missing.items() if kind not in pe.resource_types()]
        if lacking:
            failures.append(f"{name}: no {', '.join(lacking)} resource")
        failures += foreign_in_program(name, data, others, in_programs)
        if any(key in data for key in keys):
            failures.append(f"{name}: contains a private key of the lab")
    notices = folder / "third-party"
    absent = [n for n in notices_wanted if not (notices / f"{n}.txt").is_file() or (notices / f"{n}.txt").stat().st_size == 0]
    if absent:
        failures.append(f"third-party: no notice of {', '.join(absent)}")
    if total > MAX_MB * 1048576:
        failures.append(f"the three programs take {total / 1048576:.1f} MB, more than {MAX_MB} MB")
    for f in failures:
        print(f"package: {f}", file=sys.stderr)
    print(f"package: three programs, {total / 1048576:.1f} MB together", file=sys.stderr)
    print(f"package.size_mb {total / 1048576:.1f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
