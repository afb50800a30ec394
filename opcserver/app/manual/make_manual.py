#!/usr/bin/python3
"""Builds the OPC server's user's manual (one HTML file, pictures embedded) from sections
of the README. Usage: make_manual.py README.md OUTPUT.html

Only the Markdown the README uses is understood: headings, paragraphs, fenced code,
tables, lists, images, inline code, emphasis and links."""
import base64
import html
import os
import re
import sys

# Level-2 sections taken, in this order (level-3 sections inside them come along).
SECTIONS = [
    "OPC server",
    "OPC clients over D-Bus",
    "The engine's window",
    "Command-line tools",
    "Environment",
    "Installing",
]
TITLE = "Vestrel.CAN DA Server: User's Manual"


def sections(lines):
    """{title: [lines]} of the level-2 sections; the intro (before the first) under ''."""
    found, title, body, fence = {}, "", [], False
    for line in lines:
        if line.startswith("```"):
            fence = not fence
        if not fence and line.startswith("## "):
            found[title] = body
            title, body = line[3:].strip(), []
        else:
            body.append(line)
    found[title] = body
    return found


def inline(text, base):
    parts = re.split(r"(`[^`]*`)", text)
    out = []
    for part in parts:
        if part.startswith("`") and part.endswith("`") and len(part) >= 2:
            out.append("<code>" + html.escape(part[1:-1]) + "</code>")
            continue
        part = html.escape(part, quote=False)
        part = re.sub(r"!\[([^\]]*)\]\(([^)]+)\)", lambda m: image(m.group(1), m.group(2), base), part)
        part = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", r'<a href="\2">\1</a>', part)
        part = re.sub(r"\*\*([^*]+)\*\*", r"<strong>\1</strong>", part)
        part = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])", r"<em>\1</em>", part)
        out.append(part)
    return "".join(out)


def image(alt, path, base):
    full = os.path.join(base, path)
    try:
        with open(full, "rb") as f:
            data = base64.b64encode(f.read()).decode("ascii")
    except OSError:
        return "[" + alt + "]"
    return '<figure><img alt="%s" src="data:image/png;base64,%s"><figcaption>%s</figcaption></figure>' % (
        html.escape(alt), data, alt)


def render(lines, base):
    out, i = [], 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            code, i = [], i + 1
            while i < len(lines) and not lines[i].startswith("```"):
                code.append(lines[i])
                i += 1
            out.append("<pre>" + html.escape("\n".join(code)) + "</pre>")
            i += 1
        elif line.startswith("### "):
            out.append("<h3>" + inline(line[4:].strip(), base) + "</h3>")
            i += 1
        elif line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                if not all(re.fullmatch(r":?-+:?", c) for c in cells):
                    rows.append(cells)
                i += 1
            table = ["<table>"]
            for n, cells in enumerate(rows):
                tag = "th" if n == 0 else "td"
                table.append("<tr>" + "".join("<%s>%s</%s>" % (tag, inline(c, base), tag) for c in cells) + "</tr>")
            table.append("</table>")
            out.append("\n".join(table))
        elif re.match(r"^(- |\d+\. )", line):
            ordered = not line.startswith("- ")
            items = []
            while i < len(lines) and lines[i].strip():
                if re.match(r"^(- |\d+\. )", lines[i]):
                    items.append(re.sub(r"^(- |\d+\. )", "", lines[i]))
                else:
                    items[-1] += " " + lines[i].strip()
                i += 1
            tag = "ol" if ordered else "ul"
            out.append("<%s>%s</%s>" % (tag, "".join("<li>" + inline(t, base) + "</li>" for t in items), tag))
        elif not line.strip():
            i += 1
        else:
            para = []
            while i < len(lines) and lines[i].strip() and not re.match(r"^(```|### |\||- |\d+\. )", lines[i]):
                para.append(lines[i].strip())
                i += 1
            out.append("<p>" + inline(" ".join(para), base) + "</p>")
    return "\n".join(out)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_manual.py README.md OUTPUT.html")
    readme, output = sys.argv[1], sys.argv[2]
    with open(readme, encoding="utf-8") as f:
        found = sections(f.read().splitlines())
    base = os.path.dirname(os.path.abspath(readme))
    body = ["<h1>" + html.escape(TITLE) + "</h1>", render(found.get("", [])[1:], base)]
    body.append("<nav><ul>" + "".join('<li><a href="#s%d">%s</a></li>' % (n, inline(t, base))
                                      for n, t in enumerate(SECTIONS) if t in found) + "</ul></nav>")
    for n, title in enumerate(SECTIONS):
        if title not in found:
            sys.exit("make_manual.py: the README has no section \"%s\"" % title)
        body.append('<h2 id="s%d">%s</h2>' % (n, inline(title, base)))
        body.append(render(found[title], base))
    page = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>%s</title>
<style>
body { font-family: sans-serif; max-width: 60em; margin: 1em auto; padding: 0 1em; line-height: 1.4; }
pre { background: #f4f4f4; padding: 0.5em; overflow-x: auto; }
code { background: #f4f4f4; }
table { border-collapse: collapse; } td, th { border: 1px solid #bbb; padding: 0.2em 0.5em; vertical-align: top; }
img { max-width: 100%%; border: 1px solid #ccc; } figcaption { font-style: italic; }
</style></head><body>
%s
</body></html>
""" % (html.escape(TITLE), "\n".join(body))
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
