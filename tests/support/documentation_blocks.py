"""The shell examples of the documentation, as a reader sees them: the `sh` blocks of README.md, and the
examples of the manual page's EXAMPLES section taken from the page as it renders.

    for block in readme_blocks(README):          # Block: document, heading, ordinal, text, line, not_run
        ...
    page = rendered_man_page("build/doc/vouchctl.1.gz")
    for block in man_page_blocks(open("doc/vouchctl.1.in").read(), page):
        ...
    expected_names(block.text)      # the names of its "# Expects: A, B" comment lines
    referenced_names(block.text)    # every $NAME and ${NAME...} outside comment lines
    assigned_names(block.text)      # NAME=... and the names of shell functions it defines

A block that must not run (it installs packages or builds) carries a marker just before it: in
README.md the line `<!-- not run: REASON -->`; in the page's source the comment `.\\" not run: REASON`
anywhere between the previous example and the `.nf` that starts this one.
"""
import dataclasses
import gzip
import re
import shutil
import subprocess

_README_MARKER = re.compile(r"^<!--\s*not run:\s*(.*?)\s*-->$")
_MAN_MARKER = re.compile(r'^\.\\"\s*not run:\s*(.*?)\s*$')
_HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*$")
_FENCE = re.compile(r"^```(\S*)\s*$")


@dataclasses.dataclass
class Block:
    document: str       # "README.md" or "vouchctl(1)"
    heading: str        # the nearest heading above it (the page: "EXAMPLES")
    ordinal: int        # 1 for the first shell block under that heading, and so on
    text: str           # the commands, as a reader copies them
    line: int           # where the block starts in its source file
    not_run: object     # the marker's reason, or None for a block that runs

    @property
    def key(self):
        return (self.document, self.heading, self.ordinal)

    def __str__(self):
        return f"{self.document}, {self.heading}, block {self.ordinal} (line {self.line})"


def readme_blocks(path):
    """Every fenced `sh` block of a Markdown file, in order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks, counts, heading, i = [], {}, "", 0
    while i < len(lines):
        fence = _FENCE.match(lines[i])
        if not fence:
            heading_match = _HEADING.match(lines[i])
            if heading_match:
                heading = heading_match.group(1)
            i += 1
            continue
        end = i + 1
        while end < len(lines) and lines[end].rstrip() != "```":
            end += 1
        if fence.group(1) == "sh":
            before = next((lines[j].strip() for j in range(i - 1, -1, -1) if lines[j].strip()), "")
            marker = _README_MARKER.match(before)
            counts[heading] = counts.get(heading, 0) + 1
            blocks.append(Block("README.md", heading, counts[heading], "\n".join(lines[i + 1:end]) + "\n", i + 1,
                                marker.group(1) if marker else None))
        i = end + 1
    return blocks


def rendered_man_page(path):
    """The page (plain or gzipped source) as plain text: mandoc's ASCII output, or groff's where there
    is no mandoc, without the overstriking that marks bold and underlined text."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        source = f.read()
    if shutil.which("mandoc"):
        command = ["mandoc", "-Tascii"]
    else:
        command = ["groff", "-man", "-Tascii", "-P-c"]
    proc = subprocess.run(command, input=source, capture_output=True, text=True, timeout=60,
                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
    if proc.returncode != 0:
        raise AssertionError(f"{command[0]} could not render {path}: {proc.stderr}")
    return re.sub(r".\x08", "", proc.stdout)


def _section(lines, is_heading, name):
    start = next(i for i, line in enumerate(lines) if is_heading(line) == name) + 1
    end = next((i for i in range(start, len(lines)) if is_heading(lines[i])), len(lines))
    return lines[start:end]


def man_page_blocks(source, rendered):
    """The examples of the EXAMPLES section: the text from the rendered page, the markers from the
    source. The examples are the page's no-fill (.nf) regions there, indented deeper than the prose."""
    def source_heading(line):
        return line[4:].strip() if line.startswith(".SH ") else None

    def rendered_heading(line):
        return line.strip() if re.fullmatch(r"[A-Z][A-Z ]*", line) else None

    reasons, pending, starts = [], None, []
    source_lines = source.split("\n")
    section_start = next(i for i, line in enumerate(source_lines) if source_heading(line) == "EXAMPLES")
    for number, line in enumerate(_section(source_lines, source_heading, "EXAMPLES"), section_start + 2):
        marker = _MAN_MARKER.match(line)
        if marker:
            pending = marker.group(1)
        elif line.startswith(".nf"):
            reasons.append(pending)
            starts.append(number)
            pending = None

    section = _section(rendered.split("\n"), rendered_heading, "EXAMPLES")
    prose = min(len(line) - len(line.lstrip()) for line in section if line.strip())
    # An example runs from its first deeper line to the last one before the next prose line; blank
    # lines inside it belong to it.
    groups, current = [], []
    for line in section + ["end"]:
        if not line.strip():
            if current:
                current.append(line)
        elif len(line) - len(line.lstrip()) > prose:
            current.append(line)
        elif current:
            while not current[-1].strip():
                current.pop()
            groups.append(current)
            current = []
    if len(groups) != len(reasons):
        raise AssertionError(f"the rendered EXAMPLES show {len(groups)} examples, the source has {len(reasons)}")
    blocks = []
    for ordinal, (group, reason, start) in enumerate(zip(groups, reasons, starts), 1):
        indent = min(len(line) - len(line.lstrip()) for line in group if line.strip())
        text = "\n".join(line[indent:] for line in group) + "\n"
        blocks.append(Block("vouchctl(1)", "EXAMPLES", ordinal, text, start, reason))
    return blocks


def _code_lines(text):
    return [line for line in text.splitlines() if not line.lstrip().startswith("#")]


def expected_names(text):
    """The variable names listed on the block's "# Expects:" comment lines."""
    names = set()
    for line in text.splitlines():
        match = re.match(r"^\s*#\s*Expects:(.*)$", line)
        if match:
            names.update(re.findall(r"\b[A-Z][A-Z0-9_]*\b", match.group(1)))
    return names


def referenced_names(text):
    return set(re.findall(r"\$\{?([A-Za-z_][A-Za-z0-9_]*)", "\n".join(_code_lines(text))))


def assigned_names(text):
    code = "\n".join(_code_lines(text))
    return set(re.findall(r"(?:^|[\s;(])([A-Za-z_][A-Za-z0-9_]*)=", code)) | set(
        re.findall(r"(?:^|[\s;])([A-Za-z_][A-Za-z0-9_]*)\(\)", code))
