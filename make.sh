#!/usr/bin/env bash
# The README's commands: installs whatever is missing on a Debian 12 machine
# (make included, which a bare machine lacks), then runs the Makefile target.
#   ./make.sh boot [KERNEL=path]    ./make.sh test
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh "${BUILD:-build}"
exec make "$@"
