#!/usr/bin/env python3
"""Writes a reference hash list for a simulated device image, or adds
records to one.

Sample mode (neither --add-to nor --output): creates the files that the
sample list names inside the image (programs, libraries, data files and
kernel modules of several packages under /opt, and /etc/init.conf) and
writes IMAGE/etc/refhashlist, a version 3 list with every record kind:
sources (the platform's own among them), packages, credentials, entry
types 0-4, attributes and the SHA-1 of every file. Files of the image named
with --existing (relative paths) are listed too, under the platform's
source, with their present SHA-1. When the image has a vdata file, its line
for /etc/refhashlist is brought up to date. The output is the same on every
run (fixed seed). It replaces only files it made itself: a list, an
/etc/init.conf or a sample file of the image that it would not write (an
integrator's own) is left alone and the run refused.

By hand: --add-to LIST appends a record for each --existing file of the
image (its present SHA-1, type 0, attributes 0 0 0, no credentials, under
the platform's source) behind the records LIST has; --output FILE writes a
new list of just those records to FILE, which must not exist yet. Nothing
else of the image is written, except the vdata file's line for LIST when
LIST is IMAGE/etc/refhashlist.

    make-sample-refhashlist.py IMAGE_DIR [--count N] [--platform-source NAME]
                               [--existing REL]...
    make-sample-refhashlist.py IMAGE_DIR (--add-to LIST | --output FILE)
                               [--platform-source NAME] --existing REL...
"""
import argparse
import hashlib
import os
import random
import re
import sys

INIT_CONF = b"# services started at boot\nstart on startup\n"
PACKAGES = [
    # (package, directory, suffix, share of files)
    (b"base-tools", "opt/base/bin", "", 4),
    (b"base-libs", "opt/base/lib", ".so", 4),
    (b"viewer", "opt/apps/viewer", "", 2),
    (b"viewer-data", "opt/apps/viewer/data", ".xml", 2),
    (b"kernel-modules", "opt/modules/kernel/drivers", ".ko", 2),
    (b"kernel-modules-debug", "opt/modules/debug", ".ko", 1),
    (b"kernel-modules-profiling", "opt/modules/profiling", ".ko", 1),
    (b"kernel-ltt-modules", "opt/modules/ltt", ".ko", 1),
    (b"vendor-modules", "opt/modules/vendor", ".ko", 1),
]
CREDENTIALS = [b"", b"UID::0,GID::0", b"GRP::100", b"CAP::net_admin CAP::sys_time",
               b"tcb", b"AID::com.example.apps/viewer", b"UID::0,GRP::100,tcb"]
HEADER = b"Tarvo3.0\n"


class Refused(Exception):
    pass


def counted(tag, data):
    return b"%c %d %s\n" % (tag, len(data), data)


def existing_record(image, rel):
    path = os.path.join(image, rel)
    try:
        with open(path, "rb") as f:
            digest = hashlib.sha1(f.read()).hexdigest().encode()
    except OSError as e:
        raise Refused("cannot read %s: %s" % (path, e.strerror))
    return b"X 0 A 0 0 0 H 40 %s\n" % digest + counted(ord("R"), rel.encode())


def sample(count, platform_source, existing_records):
    """The sample list and the files it names: (list text, {rel: content})."""
    rnd = random.Random(1729)
    sources = [platform_source, b"org.example.vendor", b"com.example.apps"]
    weights = [p[3] for p in PACKAGES]
    files = {}
    out = [HEADER]
    made = 0
    while made < count:
        source = rnd.choice(sources)
        out.append(counted(ord("S"), source))
        for _ in range(rnd.randint(5, 25)):
            if made >= count:
                break
            package, directory, suffix, _w = rnd.choices(PACKAGES, weights)[0]
            rel = "%s/f%04d%s" % (directory, made, suffix)
            content = ("%s %d\n" % (rel, rnd.getrandbits(64))).encode() * rnd.randint(1, 3)
            files[rel] = content
            kind = rnd.choice([0, 0, 0, 1, 3])
            out.append(b"X %d A %d %d %d " % (kind, rnd.randint(0, 3), 0, rnd.randint(0, 7)))
            out.append(b"H 40 %s\n" % hashlib.sha1(content).hexdigest().encode())
            out.append(counted(ord("P"), package))
            cred = rnd.choice(CREDENTIALS)
            if cred:
                out.append(counted(ord("W"), cred))
            out.append(counted(ord("R"), rel.encode()))
            made += 1
    # Directories (d, p) and the start-up configuration, under the platform.
    out.append(counted(ord("S"), sources[0]))
    for kind, rel in [(2, "opt/base"), (4, "opt/apps")]:
        out.append(b"X %d " % kind + counted(ord("W"), b"tcb") + counted(ord("R"), rel.encode()))
    out.append(b"H 40 %s\n" % hashlib.sha1(INIT_CONF).hexdigest().encode())
    out.append(counted(ord("R"), b"etc/init.conf"))
    out.extend(existing_records)
    files["etc/init.conf"] = INIT_CONF
    return b"".join(out), files


# The records --existing adds: "X 0 A 0 0 0 H 40 HASH" and "R LEN PATH".
EXISTING_RECORD = re.compile(rb"X 0 A 0 0 0 H 40 [0-9a-f]{40}\nR (\d+) ([^\n]*)\n")


def made_by_this_script(text, image):
    """Whether a list is one this script writes for some arguments: the
    sample part is made again from the count and source it holds and must
    be the same bytes; behind it only records of --existing files may
    follow, each as it would be written now."""
    end = text.find(b"R 13 etc/init.conf\n")
    if not text.startswith(HEADER) or end < 0:
        return False
    end += len(b"R 13 etc/init.conf\n")
    count = len(re.findall(rb"\nR \d+ opt/[a-z/]+/f\d{4}(?:\.so|\.xml|\.ko)?\n", text[:end]))
    platform = re.search(rb"\nS (\d+) ([^\n]*)\nX 2 W 3 tcb\nR 8 opt/base\n", text[:end])
    if not platform:
        return False
    made, _files = sample(count, platform.group(2), [])
    if made != text[:end]:
        return False
    rest = text[end:]
    while rest:
        m = EXISTING_RECORD.match(rest)
        if not m or int(m.group(1)) != len(m.group(2)):
            return False
        try:
            if existing_record(image, m.group(2).decode()) != m.group(0):
                return False
        except (Refused, UnicodeDecodeError):
            return False
        rest = rest[m.end():]
    return True


def sample_file_made_by_this_script(rel, content):
    return content.startswith(rel.encode() + b" ")


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def update_vdata(image, list_path, text):
    """The vdata file's line for the list, when the list is the image's."""
    if os.path.realpath(list_path) != os.path.realpath(os.path.join(image, "etc/refhashlist")):
        return
    vdata = os.path.join(image, "etc/tarvo_vdata")
    if not os.path.exists(vdata):
        return
    lines = {}
    with open(vdata, "rb") as f:
        for line in f.read().splitlines():
            digest, path = line.split(b"  ", 1)
            lines[path] = digest
    lines[b"/etc/refhashlist"] = hashlib.sha1(text).hexdigest().encode()
    with open(vdata, "wb") as f:
        for path in sorted(lines):
            f.write(lines[path] + b"  " + path + b"\n")


def listed_paths(text):
    return set(re.findall(rb"(?:^|\s)R \d+ ([^\n]*)\n", text))


def write_sample(args, records):
    text, files = sample(args.count, args.platform_source.encode(), records)
    list_path = os.path.join(args.image, "etc/refhashlist")
    old = read_or_none(list_path)
    if old is not None and old != text and not made_by_this_script(old, args.image):
        raise Refused("%s is not a list this script made: it is left as it is (add records "
                      "to it with --add-to, or write a list of your own with --output)"
                      % list_path)
    for rel, content in sorted(files.items()):
        path = os.path.join(args.image, rel)
        old_content = read_or_none(path)
        if old_content is None or old_content == content:
            continue
        if rel == "etc/init.conf" or not sample_file_made_by_this_script(rel, old_content):
            raise Refused("%s is not a file this script made: it is left as it is" % path)
    for rel, content in sorted(files.items()):
        path = os.path.join(args.image, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    with open(list_path, "wb") as f:
        f.write(text)
    update_vdata(args.image, list_path, text)


def add_records(args, records):
    added = counted(ord("S"), args.platform_source.encode()) + b"".join(records)
    if args.output:
        text = HEADER + added
        try:
            fd = os.open(args.output, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            raise Refused("%s exists: it is left as it is (--add-to adds to a list)" % args.output)
        with os.fdopen(fd, "wb") as f:
            f.write(text)
        list_path = args.output
    else:
        list_path = args.add_to
        old = read_or_none(list_path)
        if old is None:
            raise Refused("%s does not exist (--output writes a new list)" % list_path)
        if not old.startswith(HEADER):
            raise Refused("%s is not a version 3 list (it does not start with Tarvo3.0)"
                          % list_path)
        if not old.endswith(b"\n"):
            raise Refused("%s does not end with a newline: its last record is cut" % list_path)
        twice = listed_paths(old) & {r.rsplit(b" ", 1)[1].rstrip(b"\n") for r in records}
        if twice:
            raise Refused("%s lists %s already" % (list_path, b", ".join(sorted(twice)).decode()))
        with open(list_path, "ab") as f:
            f.write(added)
        text = old + added
    update_vdata(args.image, list_path, text)
    print("%s: %d records added" % (list_path, len(records)))


def main():
    ap = argparse.ArgumentParser(
        description="Writes the sample reference hash list into an image, or adds records "
                    "for files of the image to a list (--add-to) or a new list (--output).")
    ap.add_argument("image")
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--platform-source", default="org.keepstone.platform")
    ap.add_argument("--existing", action="append", default=[], metavar="REL")
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--add-to", metavar="LIST")
    mode.add_argument("--output", metavar="FILE")
    args = ap.parse_args()
    if (args.add_to or args.output) and not args.existing:
        ap.error("--add-to and --output need at least one --existing REL")
    try:
        records = [existing_record(args.image, rel) for rel in args.existing]
        if args.add_to or args.output:
            add_records(args, records)
        else:
            write_sample(args, records)
    except Refused as e:
        print("make-sample-refhashlist.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
