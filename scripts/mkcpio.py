#!/usr/bin/env python3
"""Writes a cpio "newc" archive for the kernel's initramfs, without needing root.

    mkcpio.py -o OUT [--root DIR] [--list FILE]... [--entry LINE]... [--mtime SECONDS]
              [--owner UID:GID] [--pad-to BYTES]

--root DIR    archives the tree under DIR: regular files, directories, symbolic links,
              FIFOs and sockets, with their permission bits and hard links kept, all owned
              by --owner (0:0 by default), since a build user cannot own files as root.
--list FILE   adds entries from a list file, one per line ('#' starts a comment):
                  PATH  dir   MODE UID:GID
                  PATH  file  MODE UID:GID SOURCE        (data copied from SOURCE)
                  PATH  link  MODE UID:GID TARGET
                  PATH  char  MODE UID:GID MAJOR:MINOR
                  PATH  block MODE UID:GID MAJOR:MINOR
                  PATH  fifo  MODE UID:GID
                  PATH  sock  MODE UID:GID
              MODE is octal permission bits; PATH is absolute or relative to the archive
              root. A relative SOURCE is taken from the list file's directory. Device nodes
              can only be written this way, as the build user cannot create them on disk.
--entry LINE  one line in the list format, given on the command line.

An entry of a list replaces an entry of --root with the same path. Missing parent
directories are added (0755, --owner). Entries come out sorted so that every directory
precedes what it holds; all times are --mtime (SOURCE_DATE_EPOCH or 0 by default), so the
same input gives the same bytes. The archive ends with "TRAILER!!!" and is padded with NUL
bytes to a multiple of 512, or to --pad-to bytes.
"""

import argparse
import os
import stat
import sys

S_TYPES = {
    "dir": stat.S_IFDIR,
    "file": stat.S_IFREG,
    "link": stat.S_IFLNK,
    "char": stat.S_IFCHR,
    "block": stat.S_IFBLK,
    "fifo": stat.S_IFIFO,
    "sock": stat.S_IFSOCK,
}


class Entry:
    def __init__(self, name, mode, uid, gid, data=b"", rdev=(0, 0), link_key=None):
        self.name = name          # archive name, no leading '/'
        self.mode = mode          # type and permission bits
        self.uid = uid
        self.gid = gid
        self.data = data          # file data or symlink target
        self.rdev = rdev          # (major, minor) of a device node
        self.link_key = link_key  # entries sharing a key are hard links of one file


class ListError(Exception):
    pass


def clean_name(path):
    parts = [p for p in path.split("/") if p not in ("", ".")]
    if not parts or ".." in parts:
        raise ListError("bad path %r" % path)
    return "/".join(parts)


def parse_owner(text):
    try:
        uid, gid = text.split(":")
        return int(uid, 10), int(gid, 10)
    except ValueError:
        raise ListError("bad owner %r (want UID:GID)" % text)


def parse_line(line, base_dir):
    words = line.split()
    if len(words) < 4:
        raise ListError("too few fields in %r" % line)
    path, kind, mode_text, owner = words[:4]
    rest = words[4:]
    if kind not in S_TYPES:
        raise ListError("unknown type %r" % kind)
    try:
        perm = int(mode_text, 8)
    except ValueError:
        raise ListError("bad mode %r" % mode_text)
    if perm & ~0o7777:
        raise ListError("mode %r has more than permission bits" % mode_text)
    uid, gid = parse_owner(owner)
    want = {"file": 1, "link": 1, "char": 1, "block": 1}.get(kind, 0)
    if len(rest) != want:
        raise ListError("%s entry %r takes %d more field(s)" % (kind, path, want))
    e = Entry(clean_name(path), S_TYPES[kind] | perm, uid, gid)
    if kind == "file":
        src = rest[0] if os.path.isabs(rest[0]) else os.path.join(base_dir, rest[0])
        with open(src, "rb") as f:
            e.data = f.read()
    elif kind == "link":
        e.data = rest[0].encode()
    elif kind in ("char", "block"):
        try:
            major, minor = (int(x, 10) for x in rest[0].split(":"))
        except ValueError:
            raise ListError("bad device number %r (want MAJOR:MINOR)" % rest[0])
        if not (0 <= major < 1 << 12 and 0 <= minor < 1 << 20):
            raise ListError("device number %r out of range" % rest[0])
        e.rdev = (major, minor)
    return e


def read_list(path):
    base = os.path.dirname(os.path.abspath(path))
    out = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            try:
                out.append(parse_line(line, base))
            except (ListError, OSError) as err:
                raise ListError("%s:%d: %s" % (path, n, err))
    return out


def walk_root(root, uid, gid):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames) + sorted(filenames):
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = clean_name(os.path.relpath(full, root))
            perm = stat.S_IMODE(st.st_mode)
            fmt = stat.S_IFMT(st.st_mode)
            e = Entry(rel, fmt | perm, uid, gid)
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    e.data = f.read()
                if st.st_nlink > 1:
                    e.link_key = (st.st_dev, st.st_ino)
            elif stat.S_ISLNK(st.st_mode):
                e.data = os.readlink(full).encode()
            elif stat.S_ISDIR(st.st_mode) or stat.S_ISFIFO(st.st_mode) or stat.S_ISSOCK(st.st_mode):
                pass
            else:
                raise ListError("%s: device nodes on disk are not archived; list them" % full)
            out.append(e)
    return out


def header(ino, e, nlink, mtime, namesize, filesize):
    fields = (ino, e.mode, e.uid, e.gid, nlink, mtime, filesize,
              0, 0, e.rdev[0], e.rdev[1], namesize, 0)
    return b"070701" + b"".join(b"%08X" % (v & 0xFFFFFFFF) for v in fields)


def pad4(buf):
    buf.extend(b"\0" * (-len(buf) % 4))


def build(entries, mtime):
    # The unpacker makes hard links from equal (ino, device) pairs on entries with nlink 2
    # or more; a link group's data travels once, with its last member.
    groups = {}
    for e in entries:
        if e.link_key is not None:
            groups.setdefault(e.link_key, []).append(e)
    out = bytearray()
    ino = 721
    inos = {}
    for e in entries:
        nlink = 2 if stat.S_ISDIR(e.mode) else 1
        data = e.data
        if e.link_key is not None and len(groups[e.link_key]) > 1:
            group = groups[e.link_key]
            nlink = len(group)
            if e.link_key not in inos:
                inos[e.link_key] = ino
                ino += 1
            this_ino = inos[e.link_key]
            if e is not group[-1]:
                data = b""
        else:
            this_ino = ino
            ino += 1
        name = e.name.encode() + b"\0"
        out += header(this_ino, e, nlink, mtime, len(name), len(data))
        out += name
        pad4(out)
        out += data
        pad4(out)
    trailer = Entry("TRAILER!!!", 0, 0, 0)
    out += header(0, trailer, 1, 0, len(b"TRAILER!!!\0"), 0) + b"TRAILER!!!\0"
    pad4(out)
    return out


def collect(args):
    uid, gid = parse_owner(args.owner)
    by_name = {}
    if args.root:
        for e in walk_root(args.root, uid, gid):
            by_name[e.name] = e
    for path in args.list:
        for e in read_list(path):
            by_name[e.name] = e
    for line in args.entry:
        e = parse_line(line, os.getcwd())
        by_name[e.name] = e
    for name in list(by_name):
        parts = name.split("/")
        for i in range(1, len(parts)):
            parent = "/".join(parts[:i])
            p = by_name.get(parent)
            if p is None:
                by_name[parent] = Entry(parent, stat.S_IFDIR | 0o755, uid, gid)
            elif not stat.S_ISDIR(p.mode):
                raise ListError("%s is inside %s, which is not a directory" % (name, parent))
    # Sorting on the path components puts each directory before what it contains.
    return [by_name[n] for n in sorted(by_name, key=lambda n: n.split("/"))]


def main(argv):
    ap = argparse.ArgumentParser(description="Write a cpio newc archive for the initramfs.")
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--root")
    ap.add_argument("--list", action="append", default=[])
    ap.add_argument("--entry", action="append", default=[])
    ap.add_argument("--owner", default="0:0")
    ap.add_argument("--mtime", type=int, default=int(os.environ.get("SOURCE_DATE_EPOCH", "0")))
    ap.add_argument("--pad-to", type=int, default=0)
    args = ap.parse_args(argv)
    try:
        entries = collect(args)
        out = build(entries, args.mtime)
    except (ListError, OSError) as err:
        print("mkcpio: %s" % err, file=sys.stderr)
        return 1
    if args.pad_to:
        if len(out) > args.pad_to:
            print("mkcpio: archive is %d bytes, more than --pad-to %d" % (len(out), args.pad_to),
                  file=sys.stderr)
            return 1
        out += b"\0" * (args.pad_to - len(out))
    else:
        out += b"\0" * (-len(out) % 512)
    tmp = args.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
