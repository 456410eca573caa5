#!/usr/bin/env python3
"""The reference keeps up with the sources: every tornel_ call that the
public header declares has a heading of its own in the API reference, and
every row of the options table a heading in the options page with its name
and letter; and neither page has a heading for a call or an option that is
gone. Prints one line per fault, exit status 1 when there is one.

    check_reference.py HEADER OPTIONS_TABLE API_PAGE OPTIONS_PAGE
"""
import re
import sys


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def header_names(path):
    """The calls (a name and its argument list) and every tornel_ name the
    header's code declares, types included."""
    code = without_comments(open(path, encoding="utf-8").read())
    calls = set(re.findall(r"\b(tornel_\w+)\s*\(", code))
    names = set(re.findall(r"\b(tornel_\w+)\b", code))
    return calls, names


def table_options(path):
    """(letter, name) of each row: {'d', "document_root", ...}."""
    code = without_comments(open(path, encoding="utf-8").read())
    return re.findall(r"\{\s*'(.)'\s*,\s*\"(\w+)\"", code)


def headings(path):
    return [line for line in open(path, encoding="utf-8").read().splitlines() if line.startswith("#")]


def main(header, table, api_page, options_page):
    faults = []
    calls, names = header_names(header)
    api = headings(api_page)
    for call in sorted(calls):
        if not any(re.search(r"`%s\b" % call, h) for h in api):
            faults.append("%s: no heading for %s" % (api_page, call))
    for h in api:
        for named in re.findall(r"`(tornel_\w+)", h):
            if named not in names:
                faults.append("%s: a heading for %s, which the header does not declare" % (api_page, named))

    rows = table_options(table)
    if not rows:
        faults.append("%s: no options read" % table)
    page = headings(options_page)
    for letter, name in rows:
        if not any(("`%s`" % name) in h and ("`-%s`" % letter) in h for h in page):
            faults.append("%s: no heading for -%s %s" % (options_page, letter, name))
    known = {name for _, name in rows}
    for h in page:
        for letter, name in re.findall(r"`-(\w)`\s*`(\w+)`", h):
            if name not in known:
                faults.append("%s: a heading for %s, which the options table lacks" % (options_page, name))
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
