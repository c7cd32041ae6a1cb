#!/usr/bin/env python3
"""Fails when a module includes a header of a module its layer may not use.

Modules, lowest first: base, platform, json, messages, protocol, core,
computer_use, daemon. A module may include headers of its own folder and of
the modules below it; platform sits beside base, so base may not include
platform. Only the module folders are checked (tests, benchmarks and fuzz
targets may include anything).

    scripts/check-layers.py [source-root]
"""
import pathlib
import re
import sys

ORDER = ["base", "platform", "json", "messages", "protocol", "core", "computer_use", "daemon"]
# Modules a module may not include although they stand below it.
BESIDE = {"base": {"platform"}}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def allowed(module, target):
    if target not in ORDER:
        return True  # not one of ours (a generated or third-party header)
    if target in BESIDE.get(module, set()):
        return False
    return ORDER.index(target) <= ORDER.index(module)


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    faults = []
    for module in ORDER:
        folder = root / module
        if not folder.is_dir():
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in {".hpp", ".cpp", ".h", ".inc"}:
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                header = match.group(1)
                target = header.split("/", 1)[0] if "/" in header else module
                if not allowed(module, target):
                    line = text.count("\n", 0, match.start()) + 1
                    faults.append(f"{path.relative_to(root)}:{line}: {module} may not include \"{header}\"")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the module layers")
        return 1
    print("module layers respected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
