#!/usr/bin/env python3
"""Checks that the library's folders use one another only downward.

A folder may include the headers of, and link to the names defined in, the
folders on the lines below its own in ORDER; folders on one line are peers
and use none of each other. The includes show what a file means to use; the
library's symbols show what its objects really call, also where no include
says so (a tornel_ function of the public header defined in a folder above,
a name declared by hand). The programs include only the public header, or
say on the include line why not.

  check_layers.py SOURCE_DIR LIBRARY

Lists each use against the order and exits 1 when there is one. Exits 2
when the tree or the library cannot be read against the order: a folder the
order does not name, an object whose source file is missing or not unique.
"""
import os
import re
import subprocess
import sys

# The folders of tornel/, top first. The order is written here only.
ORDER = """
loop
route
files cgi auth embed
http
core
platform
"""

# Declares the C API whose functions several folders define: every folder
# may include it, and it is none of theirs.
PUBLIC_HEADER = "tornel/tornel.h"
# The programs on the library, which see it through the public header.
PROGRAMS = ("server", "app")

RANK = {}
for rank, line in enumerate(l for l in ORDER.splitlines() if l.strip()):
    for name in line.split():
        RANK[name] = rank

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](tornel/[^">]+)[">](.*)$')
# A comment after the include that says something.
REASON = re.compile(r"//\s*\S")
# Definitions that are the compiler's copies (inline code, templates,
# vtables): weak, unique or common, possibly in many objects at once.
WEAK_TYPES = set("VvWwuC")

# What cannot be placed in the order, each said once.
errors = {}


def cannot(message):
    errors[message] = True


def fail(message):
    print(f"cannot check: {message}")
    sys.exit(2)


def folder_of(path):
    """The folder of the order that path (tornel/F/...) lies in, or None."""
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != "tornel":
        cannot(f"{path}: not in a folder of tornel/")
        return None
    if parts[1] not in RANK:
        cannot(f"{path}: {parts[1]}/ is not a folder of the order")
        return None
    return parts[1]


def against(user, used):
    """Why user may not use used, or None when it may."""
    if used == user or RANK[used] > RANK[user]:
        return None
    if RANK[used] == RANK[user]:
        return f"{used} is a peer of {user}"
    return f"{used} is above {user}"


def sources(root, top):
    """The .cc and .h files under root/top, as paths relative to root."""
    found = []
    for folder, dirs, files in os.walk(os.path.join(root, top)):
        dirs.sort()
        for name in sorted(files):
            if name.endswith((".cc", ".h")):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return found


def check_includes(root):
    uses, checked = [], 0
    for top in ("tornel",) + PROGRAMS:
        for path in sources(root, top):
            in_library = top == "tornel"
            user = None
            if in_library and path != PUBLIC_HEADER:
                user = folder_of(path)
                if user is None:
                    continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            for number, text in enumerate(lines, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                header, rest = m.group(1), m.group(2)
                checked += 1
                where = f"{path}:{number} includes {header}"
                if header == PUBLIC_HEADER:
                    continue
                if not in_library:
                    if not REASON.search(rest):
                        uses.append(f"{where} without a comment naming why")
                    continue
                if path == PUBLIC_HEADER:
                    uses.append(f"{where} (the public header belongs to no folder)")
                    continue
                used = folder_of(header)
                if used is None:
                    continue
                why = against(user, used)
                if why:
                    uses.append(f"{where} ({why})")
    return uses, checked


def read_archive(lib):
    """Each member's global definitions and undefined names, from nm."""
    try:
        run = subprocess.run(["nm", "-g", lib], capture_output=True, text=True)
    except OSError as e:
        fail(f"cannot run nm: {e}")
    if run.returncode != 0:
        fail(f"nm failed on {lib}: {run.stderr.strip()}")
    defined, undefined, member = {}, {}, None
    for line in run.stdout.splitlines():
        fields = line.split()
        if len(fields) == 1 and line.endswith(":"):
            member = line[:-1]
            undefined[member] = set()
        elif len(fields) in (2, 3):
            if member is None:
                fail(f"{lib}: not an archive of objects")
            if len(fields) == 2:  # no address: the member only uses it
                undefined[member].add(fields[1])
            else:
                defined.setdefault(fields[2], []).append((member, fields[1]))
    if not undefined:
        fail(f"{lib}: no objects in it")
    return defined, undefined


def member_folders(root, members):
    """Maps each member (poll.cc.o) to its folder through its source file.

    The archive keeps only basenames, so one source of that name must exist
    under tornel/, or the member cannot be placed."""
    by_name = {}
    for folder, dirs, files in os.walk(os.path.join(root, "tornel")):
        for name in files:
            rel = os.path.relpath(os.path.join(folder, name), root)
            by_name.setdefault(name, []).append(rel)
    folders = {}
    for member in members:
        source = member[:-2] if member.endswith(".o") else None
        paths = sorted(by_name.get(source, [])) if source else []
        if len(paths) == 1:
            folders[member] = folder_of(paths[0])
        elif not paths:
            cannot(f"{member}: no source file named {source or member} under tornel/")
        else:
            cannot(f"{member}: several source files named {source}: {' '.join(paths)}")
    return folders


def demangle(names):
    try:
        run = subprocess.run(["c++filt"], input="\n".join(names) + "\n",
                             capture_output=True, text=True)
        out = run.stdout.splitlines()
        if run.returncode == 0 and len(out) == len(names):
            return dict(zip(names, out))
    except OSError:
        pass
    return {n: n for n in names}


def check_symbols(root, lib):
    defined, undefined = read_archive(lib)
    folders = member_folders(root, sorted(undefined))
    found, checked = [], 0
    for member in sorted(undefined):
        user = folders.get(member)
        if user is None:
            continue
        for name in sorted(undefined[member]):
            definitions = defined.get(name)
            if not definitions:
                continue  # from outside the library: libc, libstdc++
            checked += 1
            # A strong definition is where a name lives. Of weak copies (a
            # template instantiated in several objects, a vtable beside its
            # key function) any one in a folder the user may use will do.
            strong = [m for m, t in definitions if t not in WEAK_TYPES]
            owners = strong or [m for m, t in definitions]
            if any(folders.get(o) and not against(user, folders[o]) for o in owners):
                continue
            owners = [o for o in owners if folders.get(o)]
            if owners:
                found.append((member, name, owners))
    shown = demangle(sorted({name for _, name, _ in found}))
    uses = []
    for member, name, owners in found:
        user = folders[member]
        where = ", ".join(f"{folders[o]}/{o}" for o in sorted(owners))
        uses.append(f"{user}/{member} -> {where}: {shown[name]}"
                    f" ({against(user, folders[sorted(owners)[0]])})")
    return sorted(uses), checked


def main():
    if len(sys.argv) != 3:
        print("usage: check_layers.py SOURCE_DIR LIBRARY")
        return 2
    root, lib = sys.argv[1], sys.argv[2]
    include_uses, includes = check_includes(root)
    symbol_uses, symbols = check_symbols(root, lib)
    uses = include_uses + symbol_uses
    for line in uses:
        print(line)
    for line in errors:
        print(f"cannot check: {line}")
    if errors:
        print(f"{len(errors)} files or objects outside the order; "
              f"{len(uses)} uses against the order besides")
        return 2
    if uses:
        print(f"{len(uses)} uses against the order")
        return 1
    print(f"no use against the order: {includes} includes and "
          f"{symbols} uses of names the library defines checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
