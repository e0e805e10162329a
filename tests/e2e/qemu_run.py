"""Run qemu-system-arm for the end-to-end tests and read what came out.

A run starts QEMU on one machine with one loader (QEMU's own -kernel loader,
U-Boot, or EDK2's UEFI firmware, or none: the case's own loader devices),
collects the console and the semihosting output separately, and stops when
QEMU exits (the test kernel ends it with SYS_EXIT), when the console shows a
chosen line, or at a timeout.  The test kernel's report is a set of key=value
lines between two marker lines.  A run may also be watched by gdb-multiarch
through QEMU's gdb stub: QEMU then waits for gdb, which runs a script (break
points whose commands print what they see) while the guest runs.

A Case is one row of a table: machine, processor, loader, arguments and the
expected report.  Expected values are exact strings, compiled regular
expressions (matched in full), PRESENT/ABSENT, or callables given the value
and the run's facts (sizes, addresses known only when the test runs).

Standard library only; every QEMU run has a timeout.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

QEMU = "qemu-system-arm"
GDB = "gdb-multiarch"
UBOOT_BIOS = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
REPORT_BEGIN = "kovra-test-kernel report begin"
REPORT_END = "kovra-test-kernel report end"

PRESENT = object()
ABSENT = object()


@dataclass
class Case:
    name: str
    machine: str                 # e.g. "virt", "virt,virtualization=on", "versatilepb"
    cpu: str | None = None
    memory: str = "512"
    loader: str = "kernel"       # "kernel", "uboot", "uefi" or "uefi-shell" (see command())
    image: str = "image"         # which of the run's files is loaded
    extra: tuple = ()            # further QEMU arguments; "{name}" takes a file of the run
    expect: dict = field(default_factory=dict)   # report key -> expected value
    console: tuple = ()          # regexes the console must show ("{fact}" is filled in)
    absent_console: tuple = ()   # regexes it must not show
    stop_at: str | None = None   # stop once the console shows this (no report then)
    exit_code: int | None = 0    # QEMU's status; None when the run is stopped
    timeout: float = 30.0
    mutate: object = None        # callable(bytes) -> bytes applied to a copy of the file


@dataclass
class Result:
    command: list
    exit_code: int | None
    timed_out: bool
    stopped: bool
    console: str
    semihosting: str
    report: dict | None
    gdb: str = ""
    read_back: dict = field(default_factory=dict)   # files the run left, by name


def parse_report(text):
    """The key=value lines between the markers, or None when there is no report."""
    lines = text.splitlines()
    if REPORT_BEGIN not in lines:
        return None
    report = {}
    for line in lines[lines.index(REPORT_BEGIN) + 1:]:
        if line == REPORT_END:
            return report
        key, sep, value = line.partition("=")
        if sep:
            report[key] = value
    report["<unterminated>"] = "yes"
    return report


# The image's name on the shell road's FAT disk, and the shell script that
# finds the volume holding it (volume names follow the devices present), runs
# it, prints its status and powers the machine off.
SHELL_IMAGE_NAME = "kovra.efi"
SHELL_RESULT = "kovra.efi returned"
STARTUP_NSH = (
    "echo -off\r\n"
    "for %i in 0 1 2 3 4 5 6 7 8 9\r\n"
    "  if exist fs%i:\\kovra.efi then\r\n"
    "    fs%i:\r\n"
    "    kovra.efi\r\n"
    "    echo \"kovra.efi returned %lasterror%\"\r\n"
    "    reset -s\r\n"
    "  endif\r\n"
    "endfor\r\n")


def uefi_firmware(tmp):
    """QEMU arguments for EDK2's firmware, with a fresh copy of its variable
    store: a used one changes the boot order."""
    variables = os.path.join(tmp, "vars.fd")
    shutil.copyfile(AAVMF_VARS, variables)
    return ["-drive", f"if=pflash,format=raw,readonly=on,file={AAVMF_CODE}",
            "-drive", f"if=pflash,format=raw,file={variables}"]


def fat_disk(tmp, files, size=16 << 20):
    """A FAT disk image holding files ({name on the disk: path or bytes})."""
    disk = os.path.join(tmp, "fat.img")
    with open(disk, "wb") as f:
        f.truncate(size)
    subprocess.run(["mkfs.vfat", "-n", "KOVRA", disk], check=True, capture_output=True)
    for name, content in files.items():
        source = content
        if isinstance(content, bytes):
            source = os.path.join(tmp, "disk-" + name)
            with open(source, "wb") as f:
                f.write(content)
        subprocess.run(["mcopy", "-i", disk, source, "::" + name], check=True, capture_output=True)
    return disk


def command(case, image, tmp, files):
    """The QEMU command line of a case; the loader decides how the image gets in:
    kernel (QEMU's loader), uboot (U-Boot loads the -kernel file), uefi (EDK2
    loads the -kernel file) or uefi-shell (EDK2's shell runs it from a FAT disk)."""
    semihosting = os.path.join(tmp, "semihosting.txt")
    args = [QEMU, "-M", case.machine, "-m", case.memory, "-nographic", "-monitor", "none",
            "-nic", "none", "-audiodev", "none,id=snd0",
            "-chardev", f"file,id=semihosting,path={semihosting}",
            "-semihosting-config", "enable=on,target=native,chardev=semihosting"]
    if case.cpu:
        args += ["-cpu", case.cpu]
    if case.loader == "kernel":
        args += ["-kernel", image]
    elif case.loader == "uboot":
        args += ["-bios", UBOOT_BIOS, "-kernel", image]
    elif case.loader == "uefi":
        args += uefi_firmware(tmp) + ["-kernel", image]
    elif case.loader == "none":
        pass  # the case's extra arguments load everything (-device loader,...)
    elif case.loader == "uefi-shell":
        disk = fat_disk(tmp, {SHELL_IMAGE_NAME: image, "startup.nsh": STARTUP_NSH.encode()})
        args += uefi_firmware(tmp) + ["-drive", f"if=none,file={disk},format=raw,id=hd0",
                                      "-device", "virtio-blk-device,drive=hd0"]
    else:
        raise ValueError(f"unknown loader {case.loader}")
    args += [a.format(**files) for a in case.extra]
    return args


def _collect(stream, chunks):
    for chunk in iter(lambda: stream.read1(4096), b""):
        chunks.append(chunk)


def symbols(nm, elf):
    """The ELF's symbol table as {name: value}, read with nm."""
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _start_gdb(script, tmp, args):
    """Make QEMU wait for gdb on a free port and start gdb on the script,
    whose lines may name {port}, {tmp} and the run's {files}."""
    port = free_port()
    args += ["-S", "-gdb", f"tcp:127.0.0.1:{port}"]
    path = os.path.join(tmp, "probe.gdb")
    with open(path, "w") as f:
        f.write("set pagination off\nset confirm off\nset tcp connect-timeout 10\n")
        f.write(f"target remote 127.0.0.1:{port}\n")
        f.write("\n".join(script) + "\n")
    return lambda: subprocess.Popen([GDB, "-q", "-nx", "-batch", "-x", path],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)


def run(case, files, timeout=None, gdb_script=None, prepare=None, read_back=()):
    """Run one case; files maps names to paths (the loaded image among them).

    gdb_script: lines for gdb, which then watches the run (see the module's
    text); the run ends when QEMU exits or gdb does.  prepare(tmp, files) may
    add files made for this run (the map it returns replaces files);
    read_back names files that the run may leave in its folder (gdb's dumps),
    returned in the result."""
    timeout = case.timeout if timeout is None else timeout
    with tempfile.TemporaryDirectory(prefix="kovra-qemu-") as tmp:
        files = dict(files)
        if case.mutate is not None:
            image = files[case.image]
            with open(image, "rb") as f:
                changed = case.mutate(f.read())
            files[case.image] = os.path.join(tmp, "mutated-" + os.path.basename(image))
            with open(files[case.image], "wb") as f:
                f.write(changed)
        if prepare is not None:
            files = prepare(tmp, files)
        semihosting_path = os.path.join(tmp, "semihosting.txt")
        args = command(case, files[case.image], tmp, files)
        start_gdb = None
        if gdb_script is not None:
            script = [line.format(tmp=tmp, **files) for line in gdb_script]
            start_gdb = _start_gdb(script, tmp, args)
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        gdb = start_gdb() if start_gdb else None
        chunks = []
        reader = threading.Thread(target=_collect, args=(proc.stdout, chunks), daemon=True)
        reader.start()
        deadline = time.monotonic() + timeout
        stop = re.compile(case.stop_at) if case.stop_at else None
        timed_out = stopped = False
        while proc.poll() is None:
            if stop and stop.search(b"".join(chunks).decode(errors="replace")):
                time.sleep(0.3)  # let the line that follows arrive
                stopped = True
                break
            if gdb is not None and gdb.poll() is not None:
                # gdb ends once QEMU has exited, or it ended the run itself.
                try:
                    proc.wait(2)
                except subprocess.TimeoutExpired:
                    stopped = True
                break
            if time.monotonic() > deadline:
                timed_out = True
                break
            time.sleep(0.05)
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        gdb_output = ""
        if gdb is not None:
            try:
                gdb_output = gdb.communicate(timeout=10)[0]
            except subprocess.TimeoutExpired:
                gdb.kill()
                gdb_output = gdb.communicate()[0]
        reader.join(5)
        semihosting = ""
        if os.path.exists(semihosting_path):
            with open(semihosting_path, errors="replace") as f:
                semihosting = f.read()
        left = {}
        for name in read_back:
            if os.path.exists(os.path.join(tmp, name)):
                with open(os.path.join(tmp, name), "rb") as f:
                    left[name] = f.read()
    exit_code = None if (timed_out or stopped) else proc.returncode
    console = b"".join(chunks).decode(errors="replace")
    return Result(args, exit_code, timed_out, stopped, console, semihosting,
                  parse_report(semihosting), gdb_output, left)


def _value_matches(expected, value, facts):
    if expected is PRESENT:
        return value is not None
    if expected is ABSENT:
        return value is None
    if value is None:
        return False
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(value) is not None
    if callable(expected):
        return bool(expected(value, facts))
    return value == expected


def check(case, result, facts):
    """What differs from the case's expectations, as a list of sentences."""
    failures = []
    if result.timed_out:
        failures.append(f"no end within {case.timeout} s")
    if case.exit_code is not None and result.exit_code != case.exit_code:
        failures.append(f"QEMU exit status {result.exit_code}, expected {case.exit_code}")
    if case.stop_at and not result.stopped:
        failures.append(f"the console never showed /{case.stop_at}/")
    if case.expect and result.report is None:
        failures.append("no report from the test kernel")
    report = result.report or {}
    for key, expected in case.expect.items():
        value = report.get(key)
        if not _value_matches(expected, value, facts):
            failures.append(f"report {key}={value!r} does not match {_describe(expected)}")
    for pattern in case.console:
        if not re.search(pattern.format(**facts), result.console):
            failures.append(f"console lacks /{pattern.format(**facts)}/")
    for pattern in case.absent_console:
        if re.search(pattern, result.console):
            failures.append(f"console shows /{pattern}/")
    return failures


def _describe(expected):
    if expected is PRESENT:
        return "a value"
    if expected is ABSENT:
        return "no value"
    if isinstance(expected, re.Pattern):
        return f"/{expected.pattern}/"
    if callable(expected):
        return getattr(expected, "__doc__", None) or "the case's rule"
    return repr(expected)


def hex_word(value):
    """How the test kernel writes a 32-bit value."""
    return f"{value:#010x}"


def main(cases, facts_for, argv=None):
    """A command line over a case table: --list, or --case NAME with --file NAME=PATH.

    facts_for(files) gives the facts that the expectations may use."""
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true", help="print the case names")
    ap.add_argument("--case", action="append", default=[], help="run this case (repeatable)")
    ap.add_argument("--file", action="append", default=[], metavar="NAME=PATH")
    ap.add_argument("--verbose", action="store_true", help="print the console and the report")
    args = ap.parse_args(argv)
    by_name = {c.name: c for c in cases}
    if args.list:
        print(";".join(by_name))
        return 0
    files = dict(item.split("=", 1) for item in args.file)
    facts = facts_for(files)
    status = 0
    for name in args.case:
        case = by_name[name]
        result = run(case, files)
        failures = check(case, result, facts)
        if failures or args.verbose:
            print("$ " + " ".join(result.command))
            print("--- console ---\n" + result.console)
            print("--- semihosting ---\n" + result.semihosting)
        for f in failures:
            print(f"FAIL {name}: {f}")
        if failures:
            status = 1
        else:
            print(f"ok: {name}")
    return status


if __name__ == "__main__":
    sys.exit("qemu_run is a module; run a case table such as tests/e2e/kernel/standalone.py")
