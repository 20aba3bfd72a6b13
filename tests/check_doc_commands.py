#!/usr/bin/env python3
"""Every command a document shows in a fenced block still parses: a verb of
./dev, the handset command's options and verbs, a server's methods, the
console's verbs and serve's options, each as the built command's own help
lists them, so that the documents cannot drift from the verbs; and every
link to a file of the checkout (a document, a source, an image) names one
that exists, taken from the linking document's folder as a reader's viewer
takes it. Nothing is run but the command's --help.

    check_doc_commands.py HANDSET_COMMAND CHECKOUT

exits 1 naming each document, line and command that no longer parses.
"""
import glob
import os
import re
import shlex
import subprocess
import sys

FENCE = re.compile(r"^\s*```(\w*)\s*$")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def help_of(command, *args):
    run = subprocess.run([command, *args, "--help"], capture_output=True, text=True, timeout=30)
    return run.stdout + run.stderr


def words_listed(text, start):
    """The first word of each line below the line `start`, indented by two."""
    out, inside = set(), False
    for line in text.splitlines():
        if line.strip() == start:
            inside = True
            continue
        if inside and not line.strip():
            break
        if inside and line.startswith("  ") and not line.startswith("   "):
            out.add(line.split()[0].rstrip(","))
            out.update(w.strip(",") for w in line.split()[1:3] if w.endswith(",") or w in ("restore",))
    return out


def dev_verbs(checkout):
    text = open(os.path.join(checkout, "dev"), encoding="utf-8").read()
    block = text[text.index('case "$verb" in'):]
    return set(re.findall(r"^\s+([a-z0-9|-]+)\)", block, re.M)) | {"help", "-h", "--help"}


def commands(path):
    """(line number, words) of each shell command in the file's fenced blocks."""
    out, lang, pending, start = [], None, "", 0
    for n, line in enumerate(open(path, encoding="utf-8"), 1):
        m = FENCE.match(line)
        if m:
            lang = None if lang is not None else m.group(1)
            continue
        if lang not in ("sh", "bash", "console"):
            continue
        text = line.rstrip("\n")
        if not pending:
            start = n
        if text.endswith("\\"):
            pending += text[:-1] + " "
            continue
        text, pending = pending + text, ""
        try:
            words = shlex.split(text, comments=True)
        except ValueError:
            continue
        while words and re.match(r"^[A-Z_][A-Z0-9_]*=", words[0]):
            words = words[1:]
        if words:
            out.append((start, words))
    return out


def broken_links(path):
    """(line number, target) of each link outside code that names a file of
    the checkout which is not there."""
    out, fenced = [], False
    folder = os.path.dirname(path)
    for n, line in enumerate(open(path, encoding="utf-8"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if fenced:
            continue
        for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                continue
            if not os.path.exists(os.path.join(folder, target.split("#")[0])):
                out.append((n, target))
    return out


def main():
    command, checkout = os.path.abspath(sys.argv[1]), sys.argv[2]
    main_help = help_of(command)
    verbs = words_listed(main_help, "verbs:")
    methods = {s: words_listed(help_of(command, s), "methods:") or set(
        re.findall(r"^  (\w+)", help_of(command, s), re.M)) for s in ("quillonlink", "hivegate")}
    ctl_verbs = words_listed(help_of(command, "ctl"), "verbs:")
    serve_usage = help_of(command, "serve").split("\n\n")[0]
    serve_options = set(re.findall(r"\[(--[\w-]+)", serve_usage))
    global_options = {"--registry", "--json", "--version", "--help", "-h", "--"}
    dev = dev_verbs(checkout)
    documents = [os.path.join(checkout, "README.md")] + sorted(glob.glob(os.path.join(checkout, "docs", "*.md"))) + [
        os.path.join(checkout, d, "README.md") for d in ("python", "interop") if os.path.exists(
            os.path.join(checkout, d, "README.md"))]
    problems, checked = [], 0
    for doc in documents:
        rel = os.path.relpath(doc, checkout)
        for n, target in broken_links(doc):
            problems.append("%s:%d: the link %s names no file" % (rel, n, target))
        for n, words in commands(doc):
            where = "%s:%d: %s" % (rel, n, " ".join(words))
            if words[0] == "./dev":
                checked += 1
                if len(words) < 2 or words[1] not in dev:
                    problems.append(where + ": no verb of ./dev")
                    continue
                if words[1] != "handset":
                    continue
                words = ["handset"] + words[2:]
            if os.path.basename(words[0]) != "handset" and words[0] != "handset":
                continue
            checked += 1
            args = words[1:]
            rest = []
            i = 0
            while i < len(args):
                a = args[i]
                if a in ("--registry", "--snapshot"):
                    i += 2
                    continue
                if a.startswith(("--registry=", "--snapshot=")) or a in ("--json", "--version"):
                    i += 1
                    continue
                rest = args[i:]
                break
            if not rest or rest[0] in ("--help", "-h", "help", "--version"):
                continue
            verb = rest[0]
            if verb not in verbs:
                problems.append(where + ": no verb %r of handset" % verb)
            elif verb in methods and len(rest) > 1 and rest[1] not in ("--help", "-h", "help") and \
                    rest[1] not in methods[verb]:
                problems.append(where + ": no method %r of %s" % (rest[1], verb))
            elif verb == "ctl":
                tail = rest[1:]
                if tail[:1] == ["--url-file"]:
                    tail = tail[2:]
                elif tail and "://" in tail[0]:
                    tail = tail[1:]
                elif tail and tail[0].startswith("$"):
                    tail = tail[1:]
                if tail and tail[0] not in ctl_verbs and tail[0] not in ("--help", "-h", "help"):
                    problems.append(where + ": no verb %r of handset ctl" % tail[0])
            elif verb == "serve":
                for a in rest[1:]:
                    if a.startswith("--") and a.split("=")[0] not in serve_options | {"--help", "--registry"}:
                        problems.append(where + ": no option %r of handset serve" % a)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("%d commands in %d documents, each as the command's own help lists it" % (checked, len(documents)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
