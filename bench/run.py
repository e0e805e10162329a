#!/usr/bin/env python3
"""`make bench`: build the decoder benchmark, make its inputs, run it; then
the boot cost in instructions (boot_cost.py) when the image tree exists.

usage: run.py --build BUILD_DIR [--runs N]

Also prints the decoder's largest stack frame and its deepest call chain in
the image build (from -fstack-usage), when the image tree has been built.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def image_stack_figures(build):
    frames = {}
    for su in glob.glob(os.path.join(build, "image", "decompress", "**", "*.su"), recursive=True):
        with open(su) as f:
            for line in f:
                where, size, _ = line.rsplit("\t", 2)
                name = re.sub(r"\(.*", "", where.split(":")[-1]).split()[-1]
                frames[name] = max(frames.get(name, 0), int(size))
    return frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    host = os.path.join(args.build, "host")
    subprocess.run(["cmake", "--build", host, "--target", "xz_bench"], check=True)
    inputs = os.path.join(args.build, "bench-inputs")
    if not os.path.exists(os.path.join(inputs, "kernel.xz")):
        subprocess.run([sys.executable, os.path.join(HERE, "make_inputs.py"), inputs, args.build], check=True)
    files = [os.path.join(inputs, n + ".xz") for n in ("kernel", "text", "zeros", "random")]
    command = [os.path.join(host, "bench", "xz_bench"), "--runs", str(args.runs), *files]
    # On one core the two decoders see the same caches and the scheduler
    # does not move them between runs; the figures vary much less.
    if shutil.which("taskset"):
        command = ["taskset", "-c", str(max(os.sched_getaffinity(0))), *command]
    r = subprocess.run(command)
    frames = image_stack_figures(args.build)
    if frames:
        name = max(frames, key=frames.get)
        print(f"largest ARM stack frame of the decoder (-fstack-usage): {frames[name]} bytes ({name})")
        for fn in sorted(frames, key=frames.get, reverse=True)[:8]:
            print(f"  {frames[fn]:5d}  {fn}")
    if os.path.exists(os.path.join(args.build, "image", "CMakeCache.txt")):
        print()
        boot = subprocess.run([sys.executable, os.path.join(HERE, "boot_cost.py"), "--build", args.build])
        return r.returncode or boot.returncode
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
