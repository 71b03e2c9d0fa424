#!/usr/bin/env python3
"""Checks the command blocks of the README and of doc/.

Every fenced block in the language `sh` carries a marker on the line before
it: `<!-- runnable -->` or `<!-- not-runnable: REASON -->`. The runnable
blocks of a page run in order, in one shell, in a scratch copy of the
source tree, with the built programs first on PATH (UPDATE_DEMO_BIN names
them too). For every block each command's program must be one of ours, a
program or script of the tree, or a known system tool, and each option it
uses must appear in that program's --help (for a script or a benchmark
program, in its source).

  doc_commands.py --source DIR --bin DIR [PAGE...]

Without PAGEs it checks README.md and doc/*.md of the source tree. Every
link of a page to a file must resolve, and a link's #anchor must name a
heading of its page; the README's layout table must name every top folder of
the tree.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

OURS = ("update", "upctl", "mkupfw", "boardsim")
# System tools the documents may name; their options are not checked,
# except for those whose --help lists every long option.
SYSTEM = {
    "apt-get", "cat", "cd", "chmod", "chown", "cmake", "cp", "cpack", "ctest",
    "curl", "dd", "dpkg", "dpkg-deb", "echo", "export", "false", "git", "grep",
    "ls", "man", "mkdir", "mkfs.ubifs", "mv", "openssl", "rm", "sed", "sha256sum",
    "sleep", "taskset", "tee", "test", "true", "ubinize", "wait",
}
SYSTEM_HELP_CHECKED = ("cmake", "ctest")
WRAPPERS = {"sudo", "time", "nohup", "env"}

MARKER = re.compile(r"^<!--\s*(?:(runnable)|not-runnable:\s*(\S.*?))\s*-->$")
ANY_MARKER = re.compile(r"^<!--\s*(?:runnable|not-runnable)\b")
FENCE = re.compile(r"^```(\S*)\s*$")
SHELL_LANGUAGES = {"bash", "shell", "console", "zsh"}
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
REDIRECTION = re.compile(r"^\d*(?:<|>|>>|<<|>&|<&)\d*$")


@dataclass
class Block:
    page: str
    line: int  # the line of the opening fence, from 1
    text: str
    runnable: bool
    reason: str = ""


@dataclass
class Findings:
    errors: list = field(default_factory=list)

    def add(self, where, message):
        self.errors.append(f"{where}: {message}")


def parse_page(path, findings):
    """The marked command blocks of one page; unmarked ones are findings."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            if ANY_MARKER.match(lines[i].strip()):
                following = lines[i + 1] if i + 1 < len(lines) else ""
                if not following.startswith("```sh"):
                    findings.add(f"{path}:{i + 1}", "a marker not followed by a sh block")
            i += 1
            continue
        language = fence.group(1)
        end = i + 1
        while end < len(lines) and lines[end].rstrip() != "```":
            end += 1
        if end == len(lines):
            findings.add(f"{path}:{i + 1}", "a fenced block that never closes")
            break
        where = f"{path}:{i + 1}"
        if not language:
            findings.add(where, "a fenced block without a language (sh for commands, text for the rest)")
        elif language in SHELL_LANGUAGES:
            findings.add(where, f"a command block fenced as {language}: use sh")
        elif language == "sh":
            marker = MARKER.match(lines[i - 1].strip()) if i > 0 else None
            if not marker:
                findings.add(where, "a command block without <!-- runnable --> or "
                             "<!-- not-runnable: REASON --> on the line before")
            else:
                blocks.append(Block(path, i + 1, "\n".join(lines[i + 1:end]),
                                    marker.group(1) == "runnable", marker.group(2) or ""))
        i = end + 1
    return blocks


def split_line(line):
    """The commands of one shell line: split at |, ||, &&, ; and & outside
    quotes and outside the [ ] of a synopsis; a comment ends the line."""
    parts, current, depth, quote = [], "", 0, None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            current += c
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
            current += c
        elif c == "#" and (i == 0 or line[i - 1].isspace()):
            break
        elif c == "[":
            depth += 1
            current += c
        elif c == "]":
            depth = max(0, depth - 1)
            current += c
        elif depth == 0 and c in "|;&" and not (c == "&" and current.endswith(">")):
            parts.append((current, c))
            current = ""
            if i + 1 < len(line) and line[i + 1] == c:
                i += 1
        else:
            current += c
        i += 1
    parts.append((current, ""))
    return parts


def words(text):
    try:
        return shlex.split(text)
    except ValueError:
        return text.split()


def command_words(text):
    """Each command of a block as its list of words (program first),
    redirections and leading assignments removed. A segment after a `|`
    that starts with an option, or is a word of the previous command's
    synopsis (`fault DIR SPEC... | clear`), continues that command."""
    text = re.sub(r"\\\n", " ", text)
    commands = []
    for line in text.split("\n"):
        previous_separator = ""
        line_segments = split_line(line)
        for segment, separator in line_segments:
            tokens = []
            skip_next = False
            for word in words(segment):
                if skip_next:
                    skip_next = False
                    continue
                if REDIRECTION.match(word):
                    skip_next = True
                    continue
                if re.match(r"^\d*[<>]", word):
                    continue
                tokens.append(word)
            while tokens and (ASSIGNMENT.match(tokens[0]) or tokens[0] in WRAPPERS):
                tokens.pop(0)
            if tokens and commands and previous_separator == "" and segment is line_segments[0][0] \
                    and tokens[0][:1] in "[-":
                # A synopsis line that continues the command of the line before.
                commands[-1].extend(tokens)
            elif tokens:
                continues = previous_separator == "|" and commands and (
                    tokens[0].startswith("-") or tokens[0].strip("[]") == tokens[0] and
                    not known_program_name(tokens[0]) and "/" not in tokens[0] and len(tokens) == 1)
                if continues:
                    commands[-1].extend(tokens)
                else:
                    commands.append(tokens)
            previous_separator = separator
    return commands


def known_program_name(name):
    return name in OURS or name in SYSTEM


def options_of(tokens):
    """The options a command uses: --long ones, and single-letter ones."""
    found = []
    for token in tokens[1:]:
        token = token.strip("[]").rstrip(",")
        if token.startswith("--") and len(token) > 2:
            found.append(token.split("=", 1)[0])
        elif re.fullmatch(r"-[A-Za-z]", token):
            found.append(token)
    return found


class Programs:
    """The help texts and sources that a command's options are checked against."""

    def __init__(self, source, bin_dir):
        self.source = source
        self.bin = bin_dir
        self.cache = {}

    def help_of(self, name):
        if name in self.cache:
            return self.cache[name]
        env = dict(os.environ)
        env.pop("UPDATE_BOARD", None)
        with tempfile.TemporaryDirectory() as scratch:
            if name in OURS:
                program = os.path.join(self.bin, name)
                if name == "update":
                    # A host build of update answers only on a simulated board.
                    board = os.path.join(scratch, "board")
                    subprocess.run([os.path.join(self.bin, "boardsim"), "create", board],
                                   check=True, capture_output=True)
                    env["UPDATE_BOARD"] = board
            else:
                program = shutil.which(name)
            result = subprocess.run([program, "--help"], env=env, capture_output=True,
                                    text=True, timeout=30, check=False)
        text = result.stdout + result.stderr
        self.cache[name] = text
        return text

    def source_of(self, name):
        """The text of the tree's program or script NAME names, or None."""
        path = os.path.join(self.source, name)
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        program = os.path.basename(name)
        if name.startswith("build/") and "/bin/" in name:
            for root, _dirs, files in os.walk(self.source):
                if os.path.relpath(root, self.source).split(os.sep)[0] in ("build", ".git"):
                    continue
                for candidate in (program + ".cpp", program + "_main.cpp", program + ".c"):
                    if candidate in files:
                        with open(os.path.join(root, candidate), encoding="utf-8") as f:
                            return f.read()
        return None


def mentions(text, option):
    return re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", text) is not None


def is_program_word(word):
    return word in OURS or (word.startswith("build/") and "/bin/" in word)


def check_commands(block, programs, findings):
    where = f"{block.page}:{block.line}"
    pending = command_words(block.text)
    while pending:
        tokens = pending.pop(0)
        name = tokens[0]
        # A script that runs a program (scripts/insn-count.sh PROGRAM ARG...):
        # the words from the program on are that program's command.
        if "/" in name and not is_program_word(name):
            for index, word in enumerate(tokens[1:], start=1):
                if is_program_word(word):
                    pending.insert(0, tokens[index:])
                    tokens = tokens[:index]
                    break
        options = options_of(tokens)
        if name in OURS:
            text = programs.help_of(name)
            what = f"{name} --help"
        elif name.startswith("build/") and "/bin/" in name and os.path.basename(name) in OURS:
            name = os.path.basename(name)
            text = programs.help_of(name)
            what = f"{name} --help"
        elif "/" in name:
            text = programs.source_of(name)
            what = f"the source of {name}"
            if text is None:
                findings.add(where, f"{name} is no program or script of the tree")
                continue
        elif name in SYSTEM:
            if name not in SYSTEM_HELP_CHECKED or not shutil.which(name):
                continue
            text = programs.help_of(name)
            what = f"{name} --help"
            options = [o for o in options if o.startswith("--")]
        else:
            findings.add(where, f"unknown program {name!r}: neither ours nor a known system tool")
            continue
        for option in options:
            if not mentions(text, option):
                findings.add(where, f"{name} {option}: not in {what}")


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def prose_lines(path):
    """The lines of a page outside its fenced blocks, numbered from 1."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    fenced = False
    for number, line in enumerate(lines, 1):
        if FENCE.match(line) or (fenced and line.rstrip() == "```"):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading):
    """A heading's anchor, as the usual renderers make it."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    return {slug(m.group(1)) for _, line in prose_lines(path) if (m := HEADING.match(line))}


def check_links(page, findings):
    for number, line in prose_lines(page):
        for m in LINK.finditer(line):
            target = m.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # a web address
            name, _, anchor = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(page), name)) if name else page
            where = f"{page}:{number}"
            if not os.path.exists(path):
                findings.add(where, f"the link {target} names no file")
            elif anchor and path.endswith(".md") and anchor not in anchors(path):
                findings.add(where, f"the link {target} names no heading of {os.path.basename(path)}")


def top_folders(source):
    """The tree's top folders: git's, or every folder but build and hidden ones."""
    try:
        files = subprocess.run(["git", "-C", source, "ls-files"], capture_output=True, text=True,
                               check=True).stdout.split("\n")
        folders = {f.split("/", 1)[0] for f in files if "/" in f}
    except (OSError, subprocess.CalledProcessError):
        folders = {n for n in os.listdir(source) if os.path.isdir(os.path.join(source, n))}
    return sorted(f for f in folders if not f.startswith(".") and f != "build")


def check_layout(readme, source, findings):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    for folder in top_folders(source):
        if f"| `{folder}/` |" not in text:
            findings.add(readme, f"the layout table does not name the folder {folder}/")


def run_page(page, blocks, source, bin_dir, findings, timeout):
    runnable = [b for b in blocks if b.runnable]
    if not runnable:
        return
    with tempfile.TemporaryDirectory(prefix="doc-commands-") as scratch:
        tree = os.path.join(scratch, "tree")
        shutil.copytree(source, tree, symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == source and n in ("build", ".git")])
        lines = ["set -euo pipefail",
                 "trap 'echo \"doc_commands: the block at line $doc_block failed (status $?)\" >&2' ERR"]
        for block in runnable:
            lines.append(f"doc_block={block.line}")
            lines.append(block.text)
        env = dict(os.environ)
        env.pop("UPDATE_BOARD", None)
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        env["UPDATE_DEMO_BIN"] = bin_dir
        env["TMPDIR"] = scratch
        try:
            result = subprocess.run(["bash", "-c", "\n".join(lines)], cwd=tree, env=env,
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=timeout, check=False)
        except subprocess.TimeoutExpired:
            findings.add(page, f"its runnable blocks did not end within {timeout} s")
            return
        if result.returncode != 0:
            failed = re.findall(r"the block at line (\d+) failed", result.stderr)
            line = failed[-1] if failed else "?"
            tail = "\n".join((result.stdout + result.stderr).splitlines()[-30:])
            findings.add(f"{page}:{line}", f"a runnable block failed (exit {result.returncode}):\n{tail}")


def check(pages, source, bin_dir, timeout=120):
    """Every finding on the pages, as text; empty when all is well."""
    findings = Findings()
    programs = Programs(source, bin_dir)
    for page in pages:
        blocks = parse_page(page, findings)
        check_links(page, findings)
        if os.path.abspath(page) == os.path.join(os.path.abspath(source), "README.md"):
            check_layout(page, source, findings)
        for block in blocks:
            check_commands(block, programs, findings)
        run_page(os.path.relpath(page, source) if page.startswith(source) else page,
                 blocks, source, bin_dir, findings, timeout)
    return findings.errors


def default_pages(source):
    doc = os.path.join(source, "doc")
    pages = [os.path.join(source, "README.md")]
    if os.path.isdir(doc):
        pages += sorted(os.path.join(doc, n) for n in os.listdir(doc) if n.endswith(".md"))
    return pages


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("pages", nargs="*")
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    bin_dir = os.path.abspath(args.bin)
    pages = [os.path.abspath(p) for p in args.pages] or default_pages(source)
    errors = check(pages, source, bin_dir)
    for error in errors:
        print(f"doc_commands: {error}")
    print(f"doc_commands: {len(pages)} pages, {len(errors)} findings")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
