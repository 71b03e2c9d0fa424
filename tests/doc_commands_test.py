#!/usr/bin/env python3
"""Tests of the documented-commands checker on small pages.

  doc_commands_test.py SOURCE_DIR BIN_DIR
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doc_commands  # noqa: E402

SOURCE = BIN = ""

BOARD = """<!-- runnable -->
```sh
boardsim create board
export UPDATE_BOARD=board
```
"""


def block(marker, text):
    return f"{marker}\n```sh\n{text}\n```\n"


RUNNABLE = "<!-- runnable -->"
NOT_RUNNABLE = "<!-- not-runnable: a synopsis -->"

# (what, page, one entry for each finding: the texts it must hold)
CASES = [
    ("a runnable page that works", BOARD + block(RUNNABLE, "update -v\nupctl status --json > status.json"), []),
    ("synopsis alternatives and continued lines",
     block(NOT_RUNNABLE, "boardsim fault DIR SPEC... | clear\nboardsim create DIR [--page-size N]\n"
           "               [--eeprom CODE | --no-eeprom] [--key FILE.pub]...\nboardsim --help | --version"), []),
    ("a pipe into our program and a redirection",
     block(NOT_RUNNABLE, "curl -fsS http://host/upfw.bin | upctl install --timeout 5 - 2>&1"), []),
    ("a drifted option of ours", block(NOT_RUNNABLE, "upctl install --hold-limt 4M -"),
     ["upctl --hold-limt: not in upctl --help"]),
    ("a drifted short option of update", block(NOT_RUNNABLE, "update -Z"), ["update -Z: not in update --help"]),
    ("a drifted option after a pipe", block(NOT_RUNNABLE, "cat upfw.bin | mkupfw --infoo upfw.bin"),
     ["mkupfw --infoo: not in mkupfw --help"]),
    ("an option a script does not take", block(NOT_RUNNABLE, "scripts/fuzz.sh --shortest"),
     ["scripts/fuzz.sh --shortest: not in the source of scripts/fuzz.sh"]),
    ("a script the tree lacks", block(NOT_RUNNABLE, "scripts/no-such.sh"),
     ["scripts/no-such.sh is no program or script of the tree"]),
    ("an unknown program", block(NOT_RUNNABLE, "frobnicate --all"), ["unknown program 'frobnicate'"]),
    ("a benchmark's option, in its source", block(NOT_RUNNABLE, "build/release/bin/upgrade_bench --runs 3"), []),
    ("a benchmark's drifted option", block(NOT_RUNNABLE, "build/release/bin/upgrade_bench --rounds 3"),
     ["--rounds: not in the source of build/release/bin/upgrade_bench"]),
    ("a broken runnable block", BOARD + block(RUNNABLE, "update -v >/dev/null\nboardsim show no-such-board"),
     [("page.md:9: a runnable block failed (exit 1)", "no-such-board")]),
    ("a runnable block whose pipe fails", block(RUNNABLE, "mkupfw --info missing.bin | cat"),
     ["a runnable block failed"]),
    ("a block without a marker", "```sh\nupdate -v\n```\n", ["without <!-- runnable -->"]),
    ("a marker without a block", "<!-- runnable -->\n\n```sh\nupdate -v\n```\n",
     ["page.md:3: a marker not followed by a sh block", "page.md:5: a command block without"]),
    ("a fence without a language", "```\nupdate -v\n```\n", ["without a language"]),
    ("a shell block fenced as bash", "```bash\nupdate -v\n```\n", ["use sh"]),
    ("a text block is not checked", "```text\nfrobnicate --all\n```\n", []),
    ("links that resolve", "## Two words\n\nSee [below](#two-words), [the web](https://example.org/x)"
     " and [this page](page.md#a-page).\n", []),
    ("a link to no file", "See [the guide](no-such.md).\n", ["the link no-such.md names no file"]),
    ("a link to no heading", "See [below](#nowhere) and [this page](page.md#nor-here).\n",
     ["the link #nowhere names no heading", "the link page.md#nor-here names no heading"]),
    ("a link inside a command block is not a link", block(NOT_RUNNABLE, "echo '[x](no-such.md)'"), []),
]


class DocCommandsTest(unittest.TestCase):
    def test_cases(self):
        for what, page, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                path = os.path.join(scratch, "page.md")
                with open(path, "w", encoding="utf-8") as f:
                    f.write("# A page\n\n" + page)
                errors = doc_commands.check([path], SOURCE, BIN, timeout=60)
                self.assertEqual(len(errors), len(expected), errors)
                for error, texts in zip(errors, expected):
                    for text in (texts,) if isinstance(texts, str) else texts:
                        self.assertIn(text, error)

    def test_runnable_blocks_run_in_a_scratch_copy_in_order(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "page.md")
            marker = os.path.join(scratch, "seen")
            with open(path, "w", encoding="utf-8") as f:
                f.write(block(RUNNABLE, "test -f scripts/demo.sh\ntest ! -e build\necho first > order") +
                        block(RUNNABLE, f"grep -qx first order\nrm scripts/demo.sh\necho \"$PWD\" > {marker}"))
            self.assertEqual(doc_commands.check([path], SOURCE, BIN, timeout=60), [])
            with open(marker, encoding="utf-8") as f:
                tree = f.read().strip()
            self.assertNotEqual(os.path.realpath(tree), os.path.realpath(SOURCE))
            self.assertFalse(os.path.exists(tree), "the scratch copy is removed")
            self.assertTrue(os.path.isfile(os.path.join(SOURCE, "scripts", "demo.sh")))


if __name__ == "__main__":
    SOURCE, BIN = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main()
