"""Checks the product configuration before a release is built: python3 package_product.py PRODUCT.json PRODUCT-CHECK

Refuses a product that holds a value of the lab's configuration that the committed one does not share, above all an
update key of the lab: the private halves of the lab's keys are committed under lab/keys/, so anyone with this
repository could sign client and doctor manifests that every installed service, running as SYSTEM, downloads and
runs. Lists the fields that still hold placeholders by the programs' own rule (product-check --placeholders): such a
release is built, but names hosts and chat handles that are not the operator's, and with the placeholder update keys
it can never be updated, since nobody holds their private halves. Exits 1 with the reasons when it refuses.
"""

import base64
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def lab_update_keys(root: pathlib.Path) -> set:
    """The lab's public update keys: those its configuration names, and those of the private keys committed beside it
    (the raw 32-byte Ed25519 key in base64, as updateKeys holds it)."""
    keys = set(json.loads((root / "config/lab.json").read_text())["updateKeys"])
    for pem in sorted((root / "lab/keys").glob("*.pem")):
        der = subprocess.run(["openssl", "pkey", "-in", str(pem), "-pubout", "-outform", "DER"],
                             capture_output=True, check=True).stdout
        keys.add(base64.b64encode(der[-32:]).decode())
    return keys


def values(value, path=""):
    """Every text of a configuration with where it stands, as "field" or "field[i]"."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield from values(v, f"{path}.{k}" if path else k)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from values(v, f"{path}[{i}]")
    elif isinstance(value, str):
        yield path, value


def refusals(root: pathlib.Path, product: dict) -> list:
    """Why the product may not be released: each value of the lab's that it holds."""
    lab_keys = lab_update_keys(root)
    committed = {v for _, v in values(json.loads((root / "config/product.json").read_text()))}
    lab_only = {v for _, v in values(json.loads((root / "config/lab.json").read_text()))} - committed
    found = []
    for path, v in values(product):
        if path.startswith("updateKeys") and v in lab_keys:
            found.append(f"{path} is an update key of the lab ({v}): its private half is committed under lab/keys/, "
                         "so anyone with the repository could sign updates that every installed service runs")
        elif v in lab_only:
            found.append(f"{path} is the lab's value {v!r}, not the operator's")
    return found


def placeholders(product_check: str, product_path: str, product: dict) -> list:
    """The fields that still hold placeholders, by the programs' own rule, each with what it holds."""
    run = subprocess.run([product_check, "--placeholders", product_path], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(run.stderr.strip() or f"{product_check} failed")
    found = []
    for field in run.stdout.split():
        v = product
        for part in field.split("."):
            v = v.get(part) if isinstance(v, dict) else None
        found.append(f"{field} = {json.dumps(v, ensure_ascii=False)}")
    return found


def main() -> int:
    product_path, product_check = sys.argv[1], sys.argv[2]
    product = json.loads(pathlib.Path(product_path).read_text())
    refused = refusals(ROOT, product)
    for reason in refused:
        print(f"package: refused: {reason}", file=sys.stderr)
    if refused:
        print("package: give a product configuration with the operator's own values; nothing was built", file=sys.stderr)
        return 1
    left = placeholders(product_check, product_path, product)
    for field in left:
        print(f"package: placeholder left in the product configuration: {field}", file=sys.stderr)
    if left:
        print("package: the release is built all the same, but it names hosts or chat handles that are not yours, or "
              "can never be updated; give your own product.json", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
