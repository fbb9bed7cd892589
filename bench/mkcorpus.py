#!/usr/bin/env python3
"""Makes the benchmark corpus: COUNT files (default 100,000) of 1 to 16 KB,
every even one text-like, every odd one random bytes, in leaf directories of
50 files spread over 40 top directories (2,000 leaves for the full count),
every file and directory with one fixed time. The same COUNT always gives
the same tree; the last line printed is a hash of it (names, sizes and
contents).

    mkcorpus.py DEST [--count N]
    mkcorpus.py DEST [N]
"""
import argparse
import hashlib
import os
import random
import sys

TOP_DIRS = 40
PER_LEAF = 50
FIXED_TIME = 1600000000
WORDS = ("restore backup archive volume server client object stream verb "
         "session node policy class group file space directory data block "
         "attribute owner mode time size list query batch media mount").split()


def text_like(rng, size):
    out = bytearray()
    line = 0
    while len(out) < size:
        out += rng.choice(WORDS).encode()
        line += 1
        out += b"\n" if line % 12 == 0 else b" "
    return bytes(out[:size])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest")
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("files", type=int, nargs="?")
    args = ap.parse_args()
    if args.files is not None:
        args.count = args.files
    if os.path.exists(args.dest) and os.listdir(args.dest):
        sys.exit("mkcorpus: %s is not empty" % args.dest)
    os.makedirs(args.dest, exist_ok=True)
    rng = random.Random(24)
    leaves = (args.count + PER_LEAF - 1) // PER_LEAF
    digest = hashlib.sha256()
    made_dirs = []
    n = 0
    for leaf in range(leaves):
        top = "t%02d" % (leaf % TOP_DIRS)
        rel_dir = os.path.join(top, "l%04d" % leaf)
        path = os.path.join(args.dest, rel_dir)
        os.makedirs(path, exist_ok=True)
        made_dirs.append(path)
        for i in range(PER_LEAF):
            if n >= args.count:
                break
            size = rng.randint(1024, 16 * 1024)
            data = text_like(rng, size) if n % 2 == 0 else rng.randbytes(size)
            name = "f%03d.%s" % (i, "txt" if n % 2 == 0 else "bin")
            fp = os.path.join(path, name)
            with open(fp, "wb") as f:
                f.write(data)
            os.utime(fp, (FIXED_TIME, FIXED_TIME))
            digest.update(("%s/%s %d " % (rel_dir, name, size)).encode())
            digest.update(hashlib.sha256(data).digest())
            n += 1
    for top in range(min(TOP_DIRS, leaves)):
        made_dirs.append(os.path.join(args.dest, "t%02d" % top))
    for d in made_dirs:
        os.utime(d, (FIXED_TIME, FIXED_TIME))
    print("%d files in %d leaf directories" % (n, leaves))
    print(digest.hexdigest())


if __name__ == "__main__":
    main()
