#!/usr/bin/env python3
"""Writes the backup benchmark's corpus and prints a hash of the tree.

    mkcorpus.py DIR [FILES]

FILES (default 100000) files of 1 to 16 KB, half text-like (lines of words),
half random bytes, 50 to a leaf directory, the leaf directories spread over
40 top directories (100,000 files: 2,000 leaves, 50 under each top). Every
byte, size and name comes from a fixed generator and every file and
directory gets a fixed modification time, so two runs give the same tree and
the same hash: SHA-256 over each path (sorted), its size, its time and its
content. DIR must not exist.
"""
import hashlib
import os
import random
import sys

TOPS = 40
PER_LEAF = 50
MTIME = 1600000000  # fixed times: 2020-09-13
WORDS = [
    "backup", "archive", "restore", "server", "client", "volume", "object", "version", "policy", "class",
    "copy", "group", "file", "space", "node", "session", "verb", "transaction", "commit", "abort", "data",
    "block", "stream", "tree", "directory", "attribute", "owner", "mode", "time", "size", "the", "a", "of",
    "to", "and", "in", "is", "it", "that", "for", "on", "with", "as", "by", "at", "from", "or", "an",
]


def text_bytes(rng, size):
    out = bytearray()
    while len(out) < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14)))
        out += line.encode() + b"\n"
    return bytes(out[:size])


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    root = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) == 3 else 100000
    if files <= 0:
        sys.stderr.write("mkcorpus.py: FILES must be positive\n")
        return 2
    os.makedirs(root)
    rng = random.Random(20261227)
    leaves = (files + PER_LEAF - 1) // PER_LEAF
    tops = min(TOPS, leaves)
    made = 0
    dirs = []
    for leaf in range(leaves):
        top = os.path.join(root, "top%02d" % (leaf % tops))
        d = os.path.join(top, "leaf%04d" % leaf)
        os.makedirs(d, exist_ok=True)
        dirs.append(d)
        for i in range(min(PER_LEAF, files - made)):
            size = rng.randint(1024, 16384)
            if made % 2 == 0:
                data = text_bytes(rng, size)
                name = "doc%05d.txt" % made
            else:
                data = rng.getrandbits(8 * size).to_bytes(size, "little")
                name = "blob%05d.bin" % made
            p = os.path.join(d, name)
            with open(p, "wb") as f:
                f.write(data)
            os.utime(p, (MTIME, MTIME))
            made += 1
    for d in dirs:
        os.utime(d, (MTIME, MTIME))
    for t in range(tops):
        os.utime(os.path.join(root, "top%02d" % t), (MTIME, MTIME))
    os.utime(root, (MTIME, MTIME))

    h = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root)
        st = os.stat(dirpath)
        h.update(("D %s %d\n" % (rel, int(st.st_mtime))).encode())
        for n in sorted(filenames):
            p = os.path.join(dirpath, n)
            st = os.stat(p)
            h.update(("F %s %d %d\n" % (os.path.join(rel, n), st.st_size, int(st.st_mtime))).encode())
            with open(p, "rb") as f:
                h.update(f.read())
    print("%s %d files in %d directories" % (h.hexdigest(), made, len(dirs) + tops))
    return 0


if __name__ == "__main__":
    sys.exit(main())
