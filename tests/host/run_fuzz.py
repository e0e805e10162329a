#!/usr/bin/env python3
"""Run a libFuzzer target for a bounded time on a copy of its seed corpus.

usage: run_fuzz.py FUZZER SEED_DIR SECONDS

The committed seeds are never written to: new inputs go to a scratch corpus.
The fuzzer's exit status is the test's result.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    fuzzer, seeds, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with tempfile.TemporaryDirectory(prefix="fuzz-") as scratch:
        corpus = os.path.join(scratch, "corpus")
        shutil.copytree(seeds, corpus)
        cmd = [fuzzer, corpus, f"-max_total_time={seconds}", "-print_final_stats=1",
               f"-artifact_prefix={scratch}/", "-timeout=10", "-rss_limit_mb=2048"]
        result = subprocess.run(cmd, cwd=scratch)
        if result.returncode != 0:
            for name in os.listdir(scratch):
                if name.startswith(("crash-", "leak-", "timeout-", "oom-")):
                    kept = os.path.join(os.getcwd(), os.path.basename(fuzzer) + "-" + name)
                    shutil.copy(os.path.join(scratch, name), kept)
                    print(f"reproducer kept at {kept}")
        return result.returncode


if __name__ == "__main__":
    sys.exit(main())
