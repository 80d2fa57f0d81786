#!/usr/bin/env python3
"""Doxygen's input filter for the public headers: reads a header and writes
it with its comments marked the way Doxygen reads them.

The headers are written in the project's own style, plain `//` comments, for
the people who read them in an editor. Doxygen takes only `///`, so this
filter decides which comments document something, leaving the headers as
they are:

- the comment at the top of a header describes the file;
- a comment directly above a declaration (no blank line between) documents
  it, and every declaration that follows it without a blank line or another
  comment in between (overloads, a getter and its setter), as one member
  group; a destructor, an override (documented by its base) or a declaration
  with a comment at its end is not drawn into such a group;
- a comment at the end of a declaration's line documents that declaration;
- a comment followed by a blank line heads a section and documents nothing,
  nor does a `// ---` title, nor a tool's NOLINT marker;
- indented lines in a comment (examples, tables, diagrams) stay as written;
- deleted copy operations without a comment are left out: they say what a
  class cannot do, which its documentation says where it matters.

Lines are only ever added for the member groups' markers, so a warning's
line number is the header's own until the first group of a file.

usage: doc_comments.py HEADER   (Doxygen's FILTER_PATTERNS run it so)
"""
import os
import re
import sys

COMMENT = re.compile(r"^(\s*)//(?!/)\s?(.*)$")
# Code (string literals whole: a `//` in one is no comment), then a comment.
TRAILING = re.compile(r'^((?:[^"/]|"(?:\\.|[^"\\])*"|/(?!/))*?\S)(\s+)//(?!/)\s?(.*)$')
DELETED = re.compile(r"=\s*delete\s*;")
UNDOCUMENTED = re.compile(r"NOLINT|^---")
CODE_INDENT = 2  # deeper than this after `//` is preformatted text


def statement_ends(code, depth):
    """How many declarations end on this line of code, and the bracket depth
    after it (a declaration may span lines)."""
    text = re.sub(r'"(\\.|[^"\\])*"', '""', code)
    ends = 0
    prev = ""
    for ch in text:
        if ch in "({[":
            depth += 1
        elif ch in ")}]":
            depth -= 1
            if ch == "}" and depth == 0:
                ends += 1
        elif ch == ";" and depth == 0 and not prev.endswith("}"):
            ends += 1
        if not ch.isspace():
            prev = ch
    return ends, depth


def opens_body(code):
    """Whether the line opens a brace that a later line closes."""
    text = re.sub(r'"(\\.|[^"\\])*"', '""', code)
    return text.count("{") > text.count("}")


def stands_alone(line):
    """Whether a declaration keeps out of the group of those before it: a
    destructor, an override (which has its base's documentation) and a
    declaration with a comment of its own."""
    t = TRAILING.match(line)
    if t and not UNDOCUMENTED.search(t.group(3)):
        return True
    code = t.group(1) if t else line
    return code.lstrip().startswith(("~", "virtual ~")) or re.search(r"\boverride\b", code) is not None


def closes_body(code):
    """Whether the line closes a brace that an earlier line opened."""
    text = re.sub(r'"(\\.|[^"\\])*"', '""', code)
    return text.count("}") > text.count("{")


def doc_lines(block, indent, header):
    """A comment block as Doxygen documentation; preformatted runs kept."""
    out = []
    preformatted = False
    for i, (_, text) in enumerate(block):
        raw = re.match(r"^\s*//(.*)$", text).group(1)
        deep = len(raw) - len(raw.lstrip(" ")) > CODE_INDENT and raw.strip()
        if deep and not preformatted:
            out.append(f"{indent}/// @verbatim")
            preformatted = True
        elif not deep and preformatted and raw.strip():
            out.append(f"{indent}/// @endverbatim")
            preformatted = False
        body = raw[1:] if raw.startswith(" ") else raw
        if i == 0 and header:
            body = f"@file {header} {body}"
        out.append(f"{indent}/// {body}".rstrip())
    if preformatted:
        out.append(f"{indent}/// @endverbatim")
    return out


def convert(lines, name):
    out = []
    i = 0
    n = len(lines)
    first_block = True
    while i < n:
        line = lines[i]
        m = COMMENT.match(line)
        if not m:
            out.append(code_line(line))
            i += 1
            continue
        # A block of comment-only lines.
        start = i
        while i < n and COMMENT.match(lines[i]):
            i += 1
        block = [(k, lines[k]) for k in range(start, i)]
        indent = m.group(1)
        if first_block and start == 0:
            first_block = False
            # The file's description, unless it is only a tool's marker.
            kept = [b for b in block if not UNDOCUMENTED.search(COMMENT.match(b[1]).group(2))]
            out.extend(doc_lines(kept, indent, name) if kept else [b[1] for b in block])
            continue
        first_block = False
        # Titles and markers at the block's start stay plain.
        while block and UNDOCUMENTED.search(COMMENT.match(block[0][1]).group(2)):
            out.append(block[0][1])
            block = block[1:]
        if not block:
            continue
        following = lines[i] if i < n else ""
        directive = following.lstrip().startswith("#") and not following.lstrip().startswith("#define")
        documents = following.strip() and not directive and not any(
            UNDOCUMENTED.search(COMMENT.match(b[1]).group(2)) for b in block)
        if not documents:
            out.extend(b[1] for b in block)
            continue
        # The declarations the block documents: up to a blank or comment line.
        # A class, struct or enum whose body spans lines ends the run (the
        # block documents it alone when it comes first), as does the end of
        # the enclosing one.
        run_end = i
        statements = 0
        depth = 0
        while run_end < n and lines[run_end].strip() and not COMMENT.match(lines[run_end]):
            code = TRAILING.sub(r"\1", lines[run_end])
            if closes_body(code):
                break
            if run_end > i and stands_alone(lines[run_end]):
                break
            if opens_body(code):
                if run_end == i:
                    statements = 1
                break
            ends, depth = statement_ends(code, depth)
            if not DELETED.search(code):
                statements += ends
            run_end += 1
        grouped = statements > 1
        out.extend(doc_lines(block, indent, None))
        if grouped:
            # The comment before the group's opening is its members' own
            # (DISTRIBUTE_GROUP_DOC).
            out.append(f"{indent}///@{{")
            out.extend(code_line(lines[k]) for k in range(i, run_end))
            out.append(f"{indent}///@}}")
            i = run_end
    return out


def code_line(line):
    t = TRAILING.match(line)
    if DELETED.search(line) and not t:
        return ""
    if t and not line.lstrip().startswith("//") and not UNDOCUMENTED.search(t.group(3)):
        return f"{t.group(1)}{t.group(2)}///< {t.group(3)}".rstrip()
    return line


def main():
    path = sys.argv[1]
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    sys.stdout.write("\n".join(convert(lines, os.path.basename(path))) + "\n")


if __name__ == "__main__":
    main()
