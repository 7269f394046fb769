#!/usr/bin/env python3
"""docs_page_claims_test: the checkable claims of every page (docs/*.md,
README.md and the manual page), each against the code or a tool:

  quotes    every text a page quotes in double quotes (joined across line
            breaks, per paragraph or table row) is found in the code, the
            sample image or the pages' examples: a quoted text whose pieces
            are not there is a message, path or name the program does not
            have. Words in capitals (N, FILE, LANG, ...) and "..." stand for
            what varies and split a text into pieces; every piece of three
            or more characters must be found.
  options   the options of the manual page, of operating.md and of the
            program's --help agree with its option parser, and the three
            synopses name the same.
  ks-sim    every `ks-sim COMMAND` a page names is a command of ks-sim help.
  faults    every fault name a page names is one ks-sim known-faults lists.
  flags     every --flag a page gives one of the system's tools is one that
            tool takes.
  links     every link between pages leads to a page and a heading that
            exist, and an installed page links only to installed pages.
  errors    every error line that keepstone-init writes is on some page
            (a few that no operator meets are named below, with why).

    docs/tests/page_claims_test.py SOURCE-DIR BUILD-DIR [PAGES-DIR]

PAGES-DIR (default SOURCE-DIR/docs) lets the test read a copy of the pages.
"""
import os
import re
import subprocess
import sys

SRC = os.path.abspath(sys.argv[1])
BUILD = os.path.abspath(sys.argv[2])
PAGES = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else os.path.join(SRC, "docs")
README = os.path.join(os.path.dirname(PAGES) if len(sys.argv) > 3 else SRC, "README.md")
failures = []


def fail(check, text):
    failures.append("%s: %s" % (check, text))


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def page_files():
    pages = sorted(os.path.join(PAGES, n) for n in os.listdir(PAGES) if n.endswith(".md"))
    if os.path.exists(README):
        pages.append(README)
    pages.append(os.path.join(PAGES, "keepstone-init.8"))
    return pages


def name_of(path):
    return os.path.relpath(path, os.path.dirname(PAGES))


# ---- a page as units of prose ------------------------------------------------

def man_text(text):
    """The manual page as text: requests, fonts and escapes taken out."""
    out = []
    for line in text.split("\n"):
        if re.match(r"^\.(TH|SH|SS|TP|RS|RE|PP|P|LP)\b", line):
            out.append("")
            continue
        m = re.match(r"^\.(B|I|BR|IR|RB|RI|BI|IB)\s+(.*)$", line)
        if m:
            args = re.findall(r'"[^"]*"|\S+', m.group(2))
            line = "".join(a[1:-1] if a.startswith('"') else a for a in args)
        line = re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-").replace("\\(em", "-")
        out.append(line)
    return "\n".join(out)


def prose_units(path):
    """Paragraphs (joined across line breaks) and table rows, outside
    fenced and indented code blocks, with inline code taken out."""
    text = read(path)
    if path.endswith(".8"):
        text = man_text(text)
    units, para, fenced = [], [], False
    for line in text.split("\n"):
        if line.startswith("```"):
            fenced = not fenced
            if para:
                units.append(" ".join(para))
                para = []
            continue
        if fenced or line.startswith("    ") or line.startswith("<!--"):
            continue
        if line.startswith("|"):
            if para:
                units.append(" ".join(para))
                para = []
            units.append(line)
        elif not line.strip():
            if para:
                units.append(" ".join(para))
                para = []
        else:
            para.append(line.strip())
    if para:
        units.append(" ".join(para))
    return [re.sub(r"`[^`]*`", " ", u) for u in units]


# ---- quotes -------------------------------------------------------------------

def corpus():
    parts = []
    for top in ["init", "support", "creds", "cal", "secbins", "crypto", "storage", "restok",
                "sim", "scripts", "docs/examples"]:
        for d, _dirs, files in os.walk(os.path.join(SRC, top)):
            for f in files:
                if f.endswith("_test.cpp"):
                    continue
                if re.search(r"\.(cpp|h|in|py|sh|txt|conf|placeholders)$", f) or f == "refhashlist":
                    parts.append(read(os.path.join(d, f)))
    image = os.path.join(SRC, "sim/sample/image")
    for top in [image, os.path.join(SRC, "sim/pictures")]:
        for d, dirs, files in os.walk(top):
            for f in files + dirs:
                path = os.path.join(d, f)
                parts.append(path[len(image):] if path.startswith(image) else path)
                if f in files and top == image:
                    parts.append(read(path))
    # A message the code writes as string literals one after another.
    return re.sub(r'"\s*\n\s*"', "", "\n".join(parts))


CORPUS = corpus()
# Quoted texts that are the pages' own words, not the program's.
NOT_THE_PROGRAMS = {"excerpt", "usr/lib", "usr/lib/<multiarch>", "/usr/include/keepstone",
                    "[seconds.microseconds] ", "System Administration", "run", "output",
                    "a.b.c.d", "a.b.c.d:port",
                    # shapes of lines, not texts
                    "keepstone-init: SIGNAL:frame:frame...", "Sub: vdata 0x..."}
PREFIXES = ["keepstone-init: ", "ks-sandbox: ", "ks-sim: ", "make_sample_device: ",
            "make-sample-refhashlist.py: "]


def found(piece):
    if piece in CORPUS:
        return True
    for prefix in PREFIXES:
        if piece.startswith(prefix) and len(piece) > len(prefix) and found(piece[len(prefix):]):
            return True
    # A name without spaces that the code joins from parts ("dpkg-journal" ".bad").
    if " " not in piece and re.search(r"[._:]", piece):
        if all(len(p) < 3 or p in CORPUS for p in re.split(r"[._/:]+", piece)):
            return True
    # A path also by its last component, which the code may join to a directory.
    if piece.startswith("/"):
        base = piece.rsplit("/", 1)[1].rstrip("*")
        if len(base) >= 3 and base in CORPUS:
            return True
    # A message whose last words the code prints from a value ("R&D mode is
    # %s"): the words before them, then a conversion, are in the code.
    # Or its first words ("%s %s; it is the newer half").
    words = piece.split()
    conversion = r"%[-0-9.]*l*[dusxc]"
    for k in range(len(words) - 1, 1, -1):
        if re.search(re.escape(" ".join(words[:k])) + r"[ '\"(]*" + conversion, CORPUS):
            return True
    for k in range(1, len(words) - 1):
        if re.search(conversion + r"[ '\";:,()]*" + re.escape(" ".join(words[k:])), CORPUS):
            return True
    return False


def pieces(text):
    t = text.replace("...", "\n")
    # A value the message quotes in single quotes ('config') varies too.
    t = re.sub(r"'[^' ]+'", "\n", t)
    t = re.sub(r"\b[A-Z][A-Z0-9_-]*\b", "\n", t)
    t = re.sub(r"(_|0x)[A-Z]+\b", r"\1\n", t)
    t = re.sub(r"\b(0x[0-9a-f]+|[0-9]+)\b", "\n", t)
    t = re.sub(r"(/[^ ]*)", r"\n\1\n", t)
    for p in t.split("\n"):
        p = re.sub(r"^[][ (,:.]+", "", p)
        p = re.sub(r"[][ ),:.]+$", "", p)
        if len(p) >= 3:
            yield p


def check_quotes(pages):
    for page in pages:
        for unit in prose_units(page):
            if unit.count('"') % 2:
                fail("quotes", '%s: an odd number of quotes in "%s"' % (name_of(page), unit[:100]))
                continue
            for quoted in re.findall(r'"([^"]*)"', unit):
                if not quoted.strip() or quoted != quoted.strip() and quoted.strip() in NOT_THE_PROGRAMS:
                    continue
                if quoted in NOT_THE_PROGRAMS or quoted.strip() in NOT_THE_PROGRAMS:
                    continue
                for piece in pieces(quoted):
                    if not found(piece):
                        fail("quotes", '%s: "%s": "%s" is not in the code'
                             % (name_of(page), quoted, piece))


# ---- options ------------------------------------------------------------------

def parser_options():
    text = read(os.path.join(SRC, "init/options.cpp"))
    short = re.search(r'getopt_long\(argc, argv, "([^"]+)"', text).group(1)
    takes = {c: short[i + 1:i + 2] == ":" for i, c in enumerate(short) if c != ":"}
    longs = dict((letter, name) for name, letter in
                 re.findall(r'\{"([a-z0-9-]+)", (?:no|required)_argument, nullptr, \'(.)\'\}', text))
    return {(c, longs.get(c), takes[c]) for c in takes}


def sandbox_run(args):
    """Runs a command on a scratch simulated device: (status, output)."""
    import tempfile
    with tempfile.TemporaryDirectory(dir=BUILD, prefix="docs-claims.") as work:
        p = subprocess.run([os.path.join(BUILD, "sim/ks-sandbox"), "--root", work + "/dev",
                            "--image", os.path.join(SRC, "sim/sample/image"), "--"] + args,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        subprocess.run(["rm", "-rf", "--one-file-system", "--", work + "/dev"])
        return p.returncode, p.stdout.decode(errors="replace")


def check_options():
    want = parser_options()
    synopsis = " ".join("[-%s%s]" % (c, " FILE" if arg else "") for c, _l, arg in sorted(want)) + " [/]"
    # The manual page: OPTIONS entries and the synopsis.
    man = read(os.path.join(PAGES, "keepstone-init.8"))
    opts = man.split(".SH OPTIONS", 1)[1].split("\n.SH ", 1)[0]
    have = set()
    for short, long_, rest in re.findall(r'^\.BR \\-(\w) ", " \\-\\-([\w\\-]+)(.*)$', opts, re.M):
        have.add((short, long_.replace("\\-", "-"), "\\fI" in rest or '" \\f' in rest or "file" in rest))
    if have != want:
        fail("options", "keepstone-init.8's OPTIONS %s are not the parser's %s" % (sorted(have), sorted(want)))
    syn = man_text(man.split(".SH SYNOPSIS", 1)[1].split("\n.SH ", 1)[0]).split()
    syn = " ".join(syn[1:]).replace("[-s file]", "[-s FILE]")
    if syn != synopsis:
        fail("options", 'keepstone-init.8\'s SYNOPSIS "%s" is not "%s"' % (syn, synopsis))
    # operating.md: the table and the synopsis.
    op = read(os.path.join(PAGES, "operating.md"))
    rows = re.findall(r"^\| `-(\w)(?: FILE)?` \| `--([\w-]+)( FILE)?` \|", op, re.M)
    have = {(s, l, bool(a)) for s, l, a in rows}
    if have != want:
        fail("options", "operating.md's options %s are not the parser's %s" % (sorted(have), sorted(want)))
    if "    keepstone-init %s\n" % synopsis not in op:
        fail("options", 'operating.md has no synopsis "keepstone-init %s"' % synopsis)
    # --help, as the program prints it.
    status, out = sandbox_run([os.path.join(BUILD, "init/keepstone-init"), "--help"])
    if status != 255:
        fail("options", "keepstone-init --help exits with %d, not 255" % status)
    first = out.split("\n", 1)[0]
    if not first.startswith("Usage: ") or not first.endswith(" " + synopsis):
        fail("options", 'the usage line "%s" does not end in "%s"' % (first, synopsis))
    have = set()
    for short, long_, arg in re.findall(r"^  -(\w),--([\w-]+)(?: (FILE|filename))?", out, re.M):
        have.add((short, long_, bool(arg)))
    if have != want:
        fail("options", "--help's options %s are not the parser's %s" % (sorted(have), sorted(want)))


# ---- ks-sim commands, faults, tool flags ---------------------------------------

def all_text(page):
    text = read(page)
    return man_text(text) if page.endswith(".8") else text


def ks_sim_lines(args):
    import tempfile
    with tempfile.TemporaryDirectory() as state:
        try:
            p = subprocess.run([os.path.join(BUILD, "sim/ks-sim"), "--state", state] + args,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        except OSError:  # an ARM build's ks-sim on the host
            return -1, ""
        return p.returncode, p.stdout.decode(errors="replace")


def check_ks_sim(pages):
    status, help_text = ks_sim_lines(["help"])
    if status != 0:
        print("ks-sim does not run on this host: its commands and faults are not checked")
        return
    commands = set(re.findall(r"^  ([a-z][a-z0-9_-]*)", help_text, re.M)) | {"help"}
    _s, known = ks_sim_lines(["known-faults"])
    faults = set(known.split())
    models = {f.split(".")[0] for f in faults}
    files = {f.split(".")[1] for f in faults if f.startswith("keepstone.")}
    for page in pages:
        text = all_text(page)
        for cmd in re.findall(r"\bks-sim +(?:--(?:root|state) \S+ +)?([a-z][a-z0-9_-]*)",
                              "\n".join(code_of(page))):
            if cmd not in commands:
                fail("ks-sim", "%s: `ks-sim %s` is no command of ks-sim help" % (name_of(page), cmd))
        for cmd in re.findall(r"\bks_sim (\w[\w-]*)", "\n".join(code_of(page))):
            if cmd not in commands:
                fail("ks-sim", "%s: `ks_sim %s` is no command of ks-sim help" % (name_of(page), cmd))
        # Fault names: a model's name, a dot, and more.
        for m in re.finditer(r"(?<![\w/.-])(%s)\.([a-z0-9_.A-Z]+(?:\[[^\]]*\])?)" % "|".join(sorted(models)), text):
            name = m.group(1) + "." + m.group(2)
            name = re.sub(r"\[\.(\w+)\|\.(\w+)\]", r"", name)   # mtd.otpselect[.on|.off]
            name = re.sub(r"\[=[^\]]*\]$", "", name).rstrip(".")
            if re.search(r"\.(h|cpp|key|bin|png|so|pc|txt|md|conf|log)$", name):
                continue
            names = [name.replace("FILE", f) for f in files] if "FILE" in name else [name]
            for n in names:
                if n not in faults:
                    fail("faults", "%s: %s is no fault of ks-sim known-faults" % (name_of(page), n))


TOOLS = {
    "ks-sandbox": "sim/ks-sandbox.in",
    "ks-sim": "sim/ks-sim.cpp",
    "make_sample_device": "sim/sample/make_sample_device.cpp",
    "make-sample-refhashlist.py": "scripts/make-sample-refhashlist.py",
    "keepstone-init": "init/options.cpp",
}
# Commands of others that the pages give flags to.
OTHERS = ["cmake", "rm", "unshare", "pkg-config", "cp", "grep", "ld", "c++"]


# Flags of commands the pages name without the command.
EXTERNAL_FLAGS = {"--no-undefined", "--strip"}


def code_of(page):
    """The page's code: each inline code span, each line of a fenced or
    indented block (the manual page's text as one)."""
    text = all_text(page)
    if page.endswith(".8"):
        return [text]
    out, fenced = [], False
    for line in text.split("\n"):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    "):
            out.append(re.sub(r"(^|\s)#.*$", "", line))  # not a shell comment
        else:
            out.extend(re.findall(r"`([^`]+)`", line))
    return out


def check_flags(pages):
    tool_re = re.compile(r"(?<![\w-])(%s)(?![\w.-])" % "|".join(
        re.escape(t) for t in list(TOOLS) + OTHERS))
    union = [read(os.path.join(SRC, s)) for s in TOOLS.values()]
    for page in pages:
        for code in code_of(page):
            for m in re.finditer(r"(?<![\w-])--([a-z][a-z0-9-]*)", code):
                before = [t.group(1) for t in tool_re.finditer(code[:m.start()])]
                tool = before[-1] if before else None
                flag = "--" + m.group(1)
                if tool in OTHERS or (tool is None and flag in EXTERNAL_FLAGS):
                    continue
                sources = union if tool is None else [read(os.path.join(SRC, TOOLS[tool]))]
                if not any(re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(flag), s) for s in sources):
                    fail("flags", "%s: %s %s is no flag of %s" % (
                        name_of(page), tool or "a tool", flag, TOOLS.get(tool, "the tools")))


# ---- links --------------------------------------------------------------------

def slug(heading):
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def check_links(pages):
    md = {os.path.basename(p): p for p in pages if p.endswith(".md") and os.path.dirname(p) == PAGES}
    anchors = {n: {slug(h) for h in re.findall(r"^#+ (.*)$", read(p), re.M)} for n, p in md.items()}
    cm = read(os.path.join(PAGES, "CMakeLists.txt"))
    block = re.search(r"install\(FILES ([^)]*?)DESTINATION \$\{CMAKE_INSTALL_DATAROOTDIR\}/doc/keepstone",
                      cm, re.S)
    installed = set(re.findall(r"([\w-]+\.md)", block.group(1))) if block else set()
    for page in pages:
        if not page.endswith(".md"):
            continue
        here = os.path.basename(page) if os.path.dirname(page) == PAGES else None
        for target in re.findall(r"\]\(([^)\s]+)\)", read(page)):
            if re.match(r"^[a-z]+://", target):
                continue
            path, _, anchor = target.partition("#")
            if here is None:  # README.md links into docs/
                if path.startswith("docs/"):
                    path = path[5:]
                elif path:
                    if not os.path.exists(os.path.join(SRC, path)):
                        fail("links", "README.md: %s does not exist" % target)
                    continue
            name = path or here
            if name not in md:
                if path and not name.endswith(".md") and os.path.exists(os.path.join(PAGES, path)):
                    continue
                fail("links", "%s: %s leads to no page" % (name_of(page), target))
                continue
            if anchor and anchor not in anchors[name]:
                fail("links", "%s: %s: no heading #%s on %s" % (name_of(page), target, anchor, name))
            if here in installed and name not in installed:
                fail("links", "%s (installed) links to %s, which is not installed" % (here, name))
    man = read(os.path.join(PAGES, "keepstone-init.8"))
    for name in re.findall(r"/usr/share/doc/keepstone/([\w-]+\.md)", man):
        if name not in installed:
            fail("links", "keepstone-init.8 names %s, which is not installed" % name)


# ---- error lines ----------------------------------------------------------------

# Error lines of keepstone-init that no page needs to give, and why.
NOT_FOR_OPERATORS = {
    "E %d\n": "the crash handler's errno part of a backtrace line",
    "SRC %ld\n": "a token definition that fails only with a broken token module",
    ":%s": "a frame of the backtrace line",
    "\n": "the end of the backtrace line",
    "keepstone-init: %d": "the signal number of the backtrace line",
    "plain too\n": "a test's own line",
    "errors go to the console only\n": "written only while the log file cannot be opened, on the console",
    "malf filename malloc failed\n": "no memory for a file name",
}


def check_error_lines(pages):
    texts = " ".join(" ".join(prose_units(p)) + " " + all_text(p) for p in pages)
    texts = re.sub(r"\s+", " ", texts)
    init = os.path.join(SRC, "init")
    formats = set()
    for f in os.listdir(init):
        if f.endswith(".cpp") and not f.endswith("_test.cpp"):
            for m in re.finditer(r'log_error(?:_plain)?\("((?:[^"\\]|\\.)*)"', read(os.path.join(init, f))):
                formats.add(m.group(1).encode().decode("unicode_escape"))
    for fmt in sorted(formats):
        if fmt in NOT_FOR_OPERATORS:
            continue
        literal = [p.strip() for p in re.split(r"%[-0-9.]*l*[dusxc]", fmt.strip()) if p.strip()]
        longest = max(literal, key=len) if literal else ""
        if len(longest) >= 4 and longest not in texts:
            fail("errors", 'the error line "%s" is on no page' % fmt.strip())


def main():
    pages = page_files()
    checks = {"quotes": lambda: check_quotes(pages), "options": check_options,
              "ks-sim": lambda: check_ks_sim(pages), "flags": lambda: check_flags(pages),
              "links": lambda: check_links(pages), "errors": lambda: check_error_lines(pages)}
    only = os.environ.get("KS_PAGE_CHECK")
    for name, check in checks.items():
        if not only or only == name:
            check()
    for f in failures:
        print(f)
    if failures:
        return 1
    print("every checked claim of the pages holds (%s)" % ", ".join(checks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
