#!/usr/bin/env python3
"""Fails when a file includes a header its module's layer may not use.

Modules, lowest first: base, platform, json, messages, protocol, store,
providers, workspace, catalogs, usage, computer_use, core, daemon.

- A module includes headers of its own folder and of the modules below it.
- Some modules stand beside each other and include neither way: platform
  beside base (base may not include platform), store beside providers.
- Inside providers/, each agent program's folder includes providers/common/
  and its own folder, nothing of another program's folder; providers/common/
  includes no program's folder.
- Only the launcher table (providers/launchers.*) names every driver: no
  other file includes the folders of two agent programs.

Only the module folders are checked (tests, benchmarks and fuzz targets may
include anything).

    scripts/check-layers.py [source-root]
"""
import pathlib
import re
import sys

ORDER = ["base", "platform", "json", "messages", "protocol", "store", "providers", "workspace",
         "catalogs", "usage", "computer_use", "core", "daemon"]
# Modules a module may not include although they stand below it (or level).
BESIDE = {"base": {"platform"}, "store": {"providers"}, "providers": {"store"}}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
LAUNCHER_TABLE = "launchers"


def module_of(header, own_module):
    return header.split("/", 1)[0] if "/" in header else own_module


def provider_folder(relative_parts):
    """The folder under providers/ that a path names: a program, "common", or
    None for a file at the top of providers/ (the launcher table)."""
    if len(relative_parts) >= 3 and relative_parts[0] == "providers":
        return relative_parts[1]
    return None


def check_file(root, path, module, faults):
    relative = path.relative_to(root)
    text = path.read_text(encoding="utf-8", errors="replace")
    own_provider = provider_folder(relative.parts) if module == "providers" else None
    is_launcher_table = module == "providers" and len(relative.parts) == 2 and \
        relative.stem == LAUNCHER_TABLE
    programs = set()
    for match in INCLUDE.finditer(text):
        header = match.group(1)
        target = module_of(header, module)
        line = text.count("\n", 0, match.start()) + 1
        where = f"{relative}:{line}: "
        if target not in ORDER:
            continue  # not one of ours (a generated or third-party header)
        if target in BESIDE.get(module, set()) or ORDER.index(target) > ORDER.index(module):
            faults.append(where + f"{module} may not include \"{header}\"")
            continue
        if target != "providers":
            continue
        folder = provider_folder(pathlib.PurePosixPath(header).parts)
        if folder is None or folder == "common":
            continue
        programs.add(folder)
        if module == "providers" and not is_launcher_table and folder != own_provider:
            owner = f"providers/{own_provider}" if own_provider else "providers"
            faults.append(where + f"{owner} may not include \"{header}\"")
    if len(programs) > 1 and module != "providers":
        faults.append(f"{relative}: only the launcher table may include several drivers "
                      f"({', '.join(sorted(programs))})")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    faults = []
    for module in ORDER:
        folder = root / module
        if not folder.is_dir():
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix in {".hpp", ".cpp", ".h", ".inc"}:
                check_file(root, path, module, faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the module layers")
        return 1
    print("module layers respected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
