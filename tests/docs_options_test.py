#!/usr/bin/env python3
"""Checks that the hand-written documents name every long option.

usage: docs_options_test.py KRELBY SOURCE_DIR

The options are those that `KRELBY --help` lists, which it prints from the
option table (kOptions in cli/options.cpp): every line of its OPTIONS
section that begins with `-x, --name` or `--name`. The man page
docs/krelby.1 (where each '-' is written '\\-', between font changes such
as '\\fB'), the manual docs/manual.md and the README's option table must
each name every one of them as `--name`, not followed by more of a name
(`--end` does not count for `--end-level`).
"""

import os
import re
import subprocess
import sys

HELP_OPTION = re.compile(r"^  (?:-[A-Za-z0-9], )?--([a-z][a-z0-9-]*)")
NAMED = re.compile(r"(?<![A-Za-z0-9-])--([a-z][a-z0-9-]*)")


def help_options(krelby):
    """The long option names that --help lists, in its order."""
    p = subprocess.run([krelby, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=30)
    if p.returncode != 0:
        raise SystemExit(f"{krelby} --help: status {p.returncode}\n{p.stderr}")
    lines = p.stdout.splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.startswith("OPTIONS"))
    except StopIteration:
        raise SystemExit(f"{krelby} --help printed no OPTIONS section:\n{p.stdout}")
    names = []
    for line in lines[start + 1:]:
        m = HELP_OPTION.match(line)
        if m and m.group(1) not in names:
            names.append(m.group(1))
    if len(names) < 10:
        raise SystemExit(f"only {len(names)} options found in --help: {names}")
    return names


def readme_option_table(text):
    """The rows of the README's option table (under its "### Options" heading)."""
    section = re.search(r"^### Options$(.*?)^#", text, re.M | re.S)
    if not section:
        return ""
    return "\n".join(line for line in section.group(1).splitlines() if line.startswith("|"))


def main():
    krelby, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    options = help_options(krelby)

    def read(name):
        with open(os.path.join(source, name), encoding="utf-8") as f:
            return f.read()

    documents = {
        "docs/krelby.1": re.sub(r"\\f(?:\(..|\[[^]]*\]|.)", " ",
                                read(os.path.join("docs", "krelby.1"))).replace("\\-", "-"),
        "docs/manual.md": read(os.path.join("docs", "manual.md")),
        "the README's option table": readme_option_table(read("README.md")),
    }
    failures = 0
    for name, text in documents.items():
        named = set(NAMED.findall(text))
        missing = [o for o in options if o not in named]
        if missing:
            failures += 1
            print(f"{name} does not name: " + ", ".join("--" + o for o in missing))
    print(f"{len(options)} options, {len(documents)} documents, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
