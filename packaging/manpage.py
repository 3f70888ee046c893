#!/usr/bin/env python3
"""Writes a manual page (roff) made from a program's usage text.

    manpage.py NAME SECTION VERSION DATE SUMMARY < usage.txt > NAME.SECTION
"""
import sys


def roff_line(line):
    line = line.replace("\\", "\\e").replace("-", "\\-")
    # A line that begins with a control character would be read as a request.
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def main():
    name, section, version, date, summary = sys.argv[1:6]
    usage = sys.stdin.read().expandtabs(8).rstrip("\n").split("\n")
    title, escaped = roff_line(name.upper()), roff_line(name)
    out = [
        f'.TH {title} {section} "{date}" "vexaro {version}" "User Commands"',
        ".SH NAME",
        f"{escaped} \\- {roff_line(summary)}",
        ".SH DESCRIPTION",
        ".nf",
    ]
    out += [roff_line(line) for line in usage]
    out += [".fi", ".SH SEE ALSO",
            "The README and the plugin author's guide (docs/plugins.md) of the Vexaro sources."]
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
