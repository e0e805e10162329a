#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine and fetches
# the ARM build of libfdt into the build tree.  Quick and silent when all of it
# is already there, so every top-level command can run it first.
set -euo pipefail

build_dir=${1:-build}

packages=(
  make cmake ninja-build g++ python3
  gcc-arm-none-eabi binutils-arm-none-eabi
  g++-arm-linux-gnueabi qemu-user
  qemu-system-arm qemu-efi-arm u-boot-qemu
  libfdt-dev device-tree-compiler
  xz-utils liblzma-dev
  googletest libgtest-dev
  gdb-multiarch
  mtools dosfstools fdisk
  swtpm swtpm-tools
  sbsigntool python3-pefile
  clang lld libclang-rt-14-dev
)

say() { printf 'setup: %s\n' "$*" >&2; }

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq >/dev/null || { say "apt-get update failed"; exit 1; }
  if ! as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    # Find the package that broke the batch so the message names it.
    for p in "${missing[@]}"; do
      as_root apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 ||
        { say "could not install package '$p' (apt-get install $p)"; exit 1; }
    done
  fi
fi

# Debian's armel libfdt serves both the image and the ARM unit tests.  It is
# unpacked into the build tree; the machine's dpkg architectures stay as they are.
deps="$build_dir/deps"
fdt_lib="$deps/libfdt-armel/usr/lib/arm-linux-gnueabi/libfdt.a"
if [ ! -f "$fdt_lib" ]; then
  say "fetching libfdt-dev:armel into $deps"
  apt_state="$deps/apt"
  mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
  opts=(-o APT::Architecture=armel -o APT::Architectures::=armel
        -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache"
        -o Dir::State::Status=/dev/null)
  apt-get "${opts[@]}" -qq update >/dev/null 2>&1 ||
    { say "could not read the armel package lists (package libfdt-dev:armel)"; exit 1; }
  rm -f "$deps"/libfdt-dev_*_armel.deb
  (cd "$deps" && apt-get "${opts[@]}" -qq download libfdt-dev:armel >/dev/null 2>&1) ||
    { say "could not download package 'libfdt-dev:armel'"; exit 1; }
  rm -rf "$deps/libfdt-armel"
  dpkg-deb -x "$deps"/libfdt-dev_*_armel.deb "$deps/libfdt-armel"
  [ -f "$fdt_lib" ] || { say "libfdt-dev:armel holds no libfdt.a"; exit 1; }
fi
