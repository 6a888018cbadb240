#!/usr/bin/env python3
"""Runs the usage examples of the README and the manual as a reader pastes them.

usage: readme_examples_test.py KRELBY SOURCE_DIR

Every ```sh block under the README's "## Usage" heading (its subsections
included) and every ```sh block of docs/manual.md runs in bash -euo pipefail,
and every ```make block of those is written to a makefile and asked for the
target its pattern rule makes from examples/speech.wav. (The README's other
blocks, Quick start and Install, are run by CI.) They run one after the other
in a scratch copy of the source tree (build folders and earlier outputs left
out), with KRELBY first on the PATH as `krelby`, standing in for the
installed program, no standard input, and a folder samples/ of WAV files, the
one the batch examples name. Each must end with status 0 and write what it
names; the source tree itself is never touched.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)\s*$")

# The documents and the level-2 section of each whose examples run (None:
# the whole document).
EXAMPLES = [("README.md", "Usage"), (os.path.join("docs", "manual.md"), None)]


def usage_blocks(text, section):
    """(language, text) of each sh or make block in the section (or anywhere)."""
    blocks, inside, lang, lines, in_section = [], False, "", [], section is None
    for line in text.splitlines():
        if not inside and line.startswith("## "):
            in_section = section is None or line.strip() == "## " + section
            continue
        m = FENCE.match(line.strip())
        if m and not inside:
            inside, lang, lines = True, m.group(1), []
        elif line.strip() == "```" and inside:
            inside = False
            if in_section and lang in ("sh", "make"):
                blocks.append((lang, "\n".join(lines) + "\n"))
        elif inside:
            lines.append(line)
    return blocks


def scratch_copy(source, scratch):
    def ignore(folder, names):
        top = os.path.abspath(folder) == os.path.abspath(source)
        return [n for n in names
                if (top and (n.startswith("build") or n == ".git")) or "_dpcm_r" in n]
    shutil.copytree(source, scratch, ignore=ignore, symlinks=True)


def run_make(block, scratch, env):
    """Writes the rule to a makefile and asks for its target for examples/speech.wav."""
    rule = next(line for line in block.splitlines() if ":" in line and "%" in line)
    target_pattern, prereq_pattern = (p.strip() for p in rule.split(":", 1))
    prereq = "examples/speech.wav"
    if not prereq_pattern.startswith("%") or not prereq.endswith(prereq_pattern[1:]):
        return f"the rule {rule!r} does not make anything from {prereq}"
    target = target_pattern.replace("%", prereq[: len(prereq) - len(prereq_pattern) + 1])
    with open(os.path.join(scratch, "readme-example.mk"), "w") as f:
        f.write(block)
    p = subprocess.run(["make", "-f", "readme-example.mk", target], cwd=scratch, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        return f"make {target}: status {p.returncode}\n{p.stdout}{p.stderr}"
    if not os.path.isfile(os.path.join(scratch, target)):
        return f"make {target}: status 0 but {target} was not written"
    return None


def run_sh(block, scratch, env):
    p = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=scratch, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        return f"status {p.returncode}\n{p.stdout}{p.stderr}"
    # Each output the block names must be there afterwards.
    for name in re.findall(r"[\w./-]+_dpcm_r\d+_a\d+_\d+b(?:_decoded)?\.(?:wav|bin)", block):
        if not os.path.isfile(os.path.join(scratch, name)):
            return f"status 0 but {name} was not written\n{p.stdout}{p.stderr}"
    for folder in re.findall(r"(?<![\w-])(?:-o|--output-dir=?)\s*([\w./-]+)", block):
        path = os.path.join(scratch, folder)
        if not os.path.isdir(path) or not os.listdir(path):
            return f"status 0 but nothing was written into {folder}\n{p.stdout}{p.stderr}"
    return None


def main():
    krelby, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    blocks = []
    for name, section in EXAMPLES:
        with open(os.path.join(source, name), encoding="utf-8") as f:
            found = usage_blocks(f.read(), section)
        if not found:
            where = f"under the {section} heading of {name}" if section else f"in {name}"
            print(f"no sh or make block found {where}")
            return 1
        blocks += [(name, lang, block) for lang, block in found]
    failures = []
    with tempfile.TemporaryDirectory(prefix="krelby-readme-") as tmp:
        scratch = os.path.join(tmp, "krelby")
        scratch_copy(source, scratch)
        bin_dir = os.path.join(tmp, "bin")
        os.mkdir(bin_dir)
        os.symlink(krelby, os.path.join(bin_dir, "krelby"))
        # The folder of recordings that the batch example converts.
        os.makedirs(os.path.join(scratch, "samples", "more"))
        shutil.copy(os.path.join(scratch, "examples", "speech.wav"),
                    os.path.join(scratch, "samples", "speech.wav"))
        shutil.copy(os.path.join(scratch, "examples", "speech.wav"),
                    os.path.join(scratch, "samples", "more", "voice.wav"))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        for name, lang, block in blocks:
            error = (run_make if lang == "make" else run_sh)(block, scratch, env)
            if error:
                failures.append(f"{name}:\n```{lang}\n{block}```\n{error}")
    for failure in failures:
        print(failure)
    print(f"{len(blocks) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
