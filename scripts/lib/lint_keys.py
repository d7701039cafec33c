#!/usr/bin/env python3
"""Prints "<key> <file>" for each source file named on the command line: the key is a
hash of what clang-tidy would see of it (the preprocessed unit, without line markers, so
the clone's folder does not change it), the compile flags that are not paths, the checks'
configuration and the tool's version. scripts/lint skips a file whose key is in its cache.

usage: lint_keys.py BUILD_DIR ROOT JOBS FILE...
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys


def main():
    build, root, jobs, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    with open(os.path.join(build, "compile_commands.json")) as f:
        db = {os.path.realpath(e["file"]): e for e in json.load(f)}
    common = hashlib.sha256()
    for cmd in (["clang-tidy", "--version"], ["clang++", "--version"]):
        common.update(subprocess.run(cmd, capture_output=True, check=True).stdout)
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        common.update(f.read())
    # The extra argument scripts/lint passes to every check.
    common.update(b"-Wthread-safety")

    def key(path):
        entry = db.get(os.path.realpath(os.path.join(root, path)))
        if entry is None:
            return None
        args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
        # Drop the output and the -c input; preprocess to stdout instead.
        out, flags, skip = [], [], False
        for a in args:
            if skip:
                skip = False
                continue
            if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a in ("-MD", "-MMD"):
                continue
            out.append(a)
            if root not in a and os.path.realpath(build) not in a:
                flags.append(a)
        r = subprocess.run(out + ["-E", "-P", "-o", "-", entry["file"]], cwd=entry["directory"],
                           capture_output=True)
        if r.returncode != 0:
            return None
        h = common.copy()
        h.update("\0".join(flags).encode())
        h.update(path.encode())
        h.update(r.stdout)
        return h.hexdigest()

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for path, k in zip(files, pool.map(key, files)):
            if k is not None:
                print(k, path)


if __name__ == "__main__":
    main()
