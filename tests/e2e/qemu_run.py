"""The one way the end-to-end tests run qemu-system-arm and read what came out.

A Case is one QEMU run: the machine and processor; what the machine starts
(QEMU's own -kernel loader, U-Boot or EDK2's UEFI firmware, or the processor
started at an address where the case's loader devices put a program); the
disks, devices and files it gets; and what the run must show.  run() makes a
fresh folder for the run, builds the command line, starts a software TPM when
the case asks for one, collects the console and the semihosting output
separately, and stops when QEMU exits (the test kernel ends it with SYS_EXIT),
when the console shows a chosen line, when gdb is done, or at the timeout.

Two watchers can be attached to a run:
- gdb: gdb-multiarch connects to QEMU's gdb stub (QEMU waits for it) and runs
  the case's command list while the guest runs: break points whose commands
  print what they see, memory dumps into the run's folder, register writes;
  or, with gdb_waits off, it looks in on a guest that runs from the start,
  detaching and attaching again until it sees what it waits for (a halt
  whose place is known only once the guest runs).
- the execution log: QEMU logs each visit of chosen instruction addresses,
  with the registers when every instruction is its own block.

Reports are "key=value" lines: the test kernel's between two marker lines,
a bare-metal program's over the whole semihosting output, gdb's over its
output (parse_report reads all of them).  A test kernel's report must be
whole: one without its end line, or with a key written twice, fails check().
The expectations of a case are exact strings, compiled regular expressions
(matched in full), PRESENT/ABSENT, or callables given the value and the run's
facts (sizes, addresses known only when the test runs); a driver with its own
rules adds its checks with Checks.

Templates: the strings of extra, devices, loads, disks, initrd and the gdb
lines may name the run's files as "{name}"; "{image}" is the case's image
(after mutate, which its own name then means too) and "{tmp}" the run's
folder.

Every case table (a driver script) answers --list and --case NAME through
main(); tests/e2e/CMakeLists.txt makes one ctest per row.

Standard library only; every QEMU run has a timeout.
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

QEMU = "qemu-system-arm"
GDB = "gdb-multiarch"
SWTPM = "swtpm"
UBOOT_BIOS = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
REPORT_BEGIN = "kovra-test-kernel report begin"
REPORT_END = "kovra-test-kernel report end"
MIB = 1 << 20

PRESENT = object()
ABSENT = object()


@dataclass(frozen=True)
class Board:
    """What QEMU's board gives a program it loads with -kernel: RAM, the
    machine number in r1 and the boot data in r2 (a device tree, or the
    loader's tagged boot data)."""
    ram: int
    ram_size: int | None = None
    machine_number: int | None = None
    boot_data: int | None = None
    tree: bool = False

    @property
    def kernel_load(self):
        return self.ram + 0x10000   # where QEMU's -kernel loader puts a raw image


BOARDS = {
    "virt": Board(0x40000000, 512 * MIB, 0xFFFFFFFF, 0x48000000, True),
    "vexpress-a9": Board(0x60000000, 256 * MIB, 0x8E0, 0x60000100),
    "vexpress-a15": Board(0x80000000, 256 * MIB, 0x8E0, 0x80000100),
    "versatilepb": Board(0, 256 * MIB, 0x183, 0x100),
    "realview-eb-mpcore": Board(0, 256 * MIB, 0x33B, 0x100),
    "realview-pb-a8": Board(0),
    "integratorcp": Board(0, 128 * MIB, 0x113, 0x100),
    "xilinx-zynq-a9": Board(0),
    "collie": Board(0xC0000000, machine_number=0x208),
    "sx1": Board(0x10000000),
    "spitz": Board(0xA0000000),
    "tosa": Board(0xA0000000),
}


# Where U-Boot's bootz on virt runs the image it loaded (its kernel_addr_r).
UBOOT_LOAD = 0x40400000


def board(machine):
    """The Board of a -M value ("virt,virtualization=on" is virt)."""
    return BOARDS[machine.split(",")[0]]


@dataclass(frozen=True)
class Disk:
    """A FAT file system made for the run: {path on the disk: "{file}"
    template or bytes}.  partitioned puts it in the one partition (type 0xef,
    from sector 2048) of an MBR disk, as U-Boot's EFI boot wants it; device is
    the -device that carries it ("drive=" is added)."""
    files: dict
    partitioned: bool = False
    device: str = "virtio-blk-device"
    size: int = 16 * MIB


@dataclass(frozen=True)
class Load:
    """A file that QEMU's loader device puts at an address, as it stands."""
    file: str            # "{file}" template
    address: int


@dataclass(frozen=True)
class ExecLog:
    """QEMU's log of every visit of the instructions at these addresses.
    registers: every instruction is its own block and each visit is logged
    with the registers (-singlestep -d cpu); otherwise one line per visited
    block start (-d exec)."""
    addresses: tuple
    registers: bool = False


@dataclass
class Case:
    name: str
    machine: str                 # e.g. "virt", "virt,virtualization=on", "versatilepb"
    cpu: str | None = None
    memory: str | None = "512"   # None: the board's own size (some boards take no other)
    image: str = "image"         # which of the run's files is the image under test
    kernel: bool = True          # -kernel {image}: QEMU loads it, or hands it to the firmware
    firmware: str | None = None  # None, "uboot" (-bios) or "edk2" (flash, fresh variables)
    initrd: str | None = None    # -initrd, a "{file}" template
    append: str | None = None    # -append
    disks: tuple = ()            # Disk records
    devices: tuple = ()          # further -device values (templates)
    loads: tuple = ()            # Load records: files put in memory by the loader device
    start: int | None = None     # the processor starts here (the loader device sets the pc)
    tpm: bool = False            # a software TPM 2.0, started for this run alone
    semihosting: bool = True     # output to the run's semihosting file
    program_args: tuple = ()     # the semihosting command line, name first
    extra: tuple = ()            # further QEMU arguments (templates)
    gdb: tuple | None = None     # gdb's command list; QEMU waits for gdb (-S)
    gdb_waits: bool = True       # False: the guest runs at once, gdb stops it when it attaches
    exec_log: ExecLog | None = None
    prepare: object = None       # callable(tmp, files) -> files: files made for this run
    read_back: tuple = ()        # files the run leaves in its folder (gdb's dumps)
    expect: dict = field(default_factory=dict)   # report key -> expected value
    console: tuple = ()          # regexes the console must show ("{fact}" is filled in)
    absent_console: tuple = ()   # regexes it must not show
    stop_at: str | None = None   # stop once the console shows this (no report then)
    exit_code: int | None = 0    # QEMU's status; None when the run is stopped
    timeout: float = 30.0
    mutate: object = None        # callable(bytes) -> bytes applied to a copy of the image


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
    exec_log: str = ""
    read_back: dict = field(default_factory=dict)   # files the run left, by name


def parse_report(text, begin=REPORT_BEGIN, end=REPORT_END):
    """The key=value lines of a report as a dict, or None when there is none.

    With begin None the whole text is read; otherwise the lines between the
    markers, and a report without its end line gets "<unterminated>".  A key
    written as "key+" continues the value of key; a key written twice is
    listed under "<repeated>" (a program that started again)."""
    lines = text.splitlines()
    if begin is not None:
        if begin not in lines:
            return None
        lines = lines[lines.index(begin) + 1:]
    report, repeated, ended = {}, [], begin is None
    for line in lines:
        if end is not None and line == end:
            ended = True
            break
        key, sep, value = line.strip().partition("=")
        if not sep or not key or " " in key:
            continue
        if key.endswith("+"):
            report[key[:-1]] = report.get(key[:-1], "") + value
            continue
        if key in report:
            repeated.append(key)
        report[key] = value
    if repeated:
        report["<repeated>"] = " ".join(repeated)
    if not ended:
        report["<unterminated>"] = "yes"
    return report


def tagged_lines(gdb_output, tag):
    """The key=value fields (numbers, as gdb's printf "%#x" writes them) of
    every line of gdb's output that begins with the tag."""
    return [{k: int(v, 16) for k, v in (kv.split("=") for kv in line.split()[1:])}
            for line in gdb_output.splitlines() if line.startswith(tag + " ")]


def hex_values(report):
    """The values of a report that are numbers (gdb's printf "%#x" forms)."""
    values = {}
    for key, value in (report or {}).items():
        try:
            values[key] = int(value, 16)
        except ValueError:
            pass
    return values


# The image's name on the shell road's FAT disk, and the shell script that
# finds the volume holding it (volume names follow the devices present), runs
# it, prints its status and powers the machine off.
SHELL_IMAGE_NAME = "kovra.efi"
SHELL_RESULT = "kovra.efi returned"


def shell_script(arguments=""):
    """startup.nsh for the image, run with the arguments after its name (the
    shell hands the whole line to the image as its load options)."""
    return ("echo -off\r\n"
            "for %i in 0 1 2 3 4 5 6 7 8 9\r\n"
            "  if exist fs%i:\\kovra.efi then\r\n"
            "    fs%i:\r\n"
            f"    {' '.join(['kovra.efi', arguments]).rstrip()}\r\n"
            "    echo \"kovra.efi returned %lasterror%\"\r\n"
            "    reset -s\r\n"
            "  endif\r\n"
            "endfor\r\n")


STARTUP_NSH = shell_script()
# Where U-Boot's EFI boot looks for an application on a removable disk.
UBOOT_EFI_PATH = "EFI/BOOT/BOOTARM.EFI"


def shell_disk(script=STARTUP_NSH, files=None, device=None):
    """The disk from which EDK2's shell runs the image with startup.nsh;
    files adds further files to it, device names the -device that carries it."""
    contents = {SHELL_IMAGE_NAME: "{image}", "startup.nsh": script.encode(), **(files or {})}
    return Disk(contents, device=device) if device else Disk(contents)


def efi_boot_disk():
    """The MBR disk from which U-Boot's default boot runs the image as an EFI
    application."""
    return Disk({UBOOT_EFI_PATH: "{image}"}, partitioned=True)


def _fill(template, files, tmp):
    return template.format(tmp=tmp, **files)


def make_fat(path, size, files, tmp):
    """A FAT file system image holding files ({path on the disk: path or bytes})."""
    with open(path, "wb") as f:
        f.truncate(size)
    subprocess.run(["mkfs.vfat", "-n", "KOVRA", path], check=True, capture_output=True)
    for name, content in files.items():
        source = content
        if isinstance(content, bytes):
            source = os.path.join(tmp, "disk-" + os.path.basename(name))
            with open(source, "wb") as f:
                f.write(content)
        folders = name.split("/")[:-1]
        for depth in range(1, len(folders) + 1):
            subprocess.run(["mmd", "-D", "s", "-i", path, "::" + "/".join(folders[:depth])],
                           capture_output=True)
        subprocess.run(["mcopy", "-i", path, source, "::" + name], check=True, capture_output=True)
    return path


PARTITION_START = 2048 * 512


def make_disk(disk, index, files, tmp):
    """The file of one Disk record, in the run's folder."""
    contents = {name: value if isinstance(value, bytes) else _fill(value, files, tmp)
                for name, value in disk.files.items()}
    fat = make_fat(os.path.join(tmp, f"fat{index}.img"), disk.size, contents, tmp)
    if not disk.partitioned:
        return fat
    path = os.path.join(tmp, f"disk{index}.img")
    with open(path, "wb") as f:
        f.truncate(PARTITION_START + disk.size)
    subprocess.run(["sfdisk", "-q", path], input=f"label: dos\nstart=2048, type=ef\n",
                   text=True, check=True, capture_output=True)
    with open(fat, "rb") as source, open(path, "r+b") as target:
        target.seek(PARTITION_START)
        shutil.copyfileobj(source, target)
    return path


def edk2_flash(tmp):
    """QEMU arguments for EDK2's firmware, with a fresh copy of its variable
    store: a used one changes the boot order."""
    variables = os.path.join(tmp, "vars.fd")
    shutil.copyfile(AAVMF_VARS, variables)
    return ["-drive", f"if=pflash,format=raw,readonly=on,file={AAVMF_CODE}",
            "-drive", f"if=pflash,format=raw,file={variables}"]


def tpm_arguments(tmp):
    """The TPM device that talks to the run's swtpm (see _start_tpm)."""
    return ["-chardev", f"socket,id=chrtpm,path={os.path.join(tmp, 'tpm', 'sock')}",
            "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis-device,tpmdev=tpm0"]


def command(case, tmp, files):
    """The QEMU command line of a case, its files made in tmp."""
    args = [QEMU, "-M", case.machine]
    if case.memory is not None:
        args += ["-m", case.memory]
    args += ["-nographic", "-monitor", "none", "-nic", "none", "-audiodev", "none,id=snd0"]
    if case.semihosting:
        config = "enable=on,target=native,chardev=semihosting"
        config += "".join(",arg=" + a for a in case.program_args)
        args += ["-chardev", f"file,id=semihosting,path={os.path.join(tmp, 'semihosting.txt')}",
                 "-semihosting-config", config]
    if case.cpu:
        args += ["-cpu", case.cpu]
    if case.firmware == "uboot":
        args += ["-bios", UBOOT_BIOS]
    elif case.firmware == "edk2":
        args += edk2_flash(tmp)
    elif case.firmware is not None:
        raise ValueError(f"unknown firmware {case.firmware}")
    if case.kernel:
        args += ["-kernel", files["image"]]
    if case.initrd:
        args += ["-initrd", _fill(case.initrd, files, tmp)]
    if case.append is not None:
        args += ["-append", case.append]
    # Devices first: a disk may sit on a bus that one of them provides.
    for device in case.devices:
        args += ["-device", _fill(device, files, tmp)]
    for i, disk in enumerate(case.disks):
        path = make_disk(disk, i, files, tmp)
        args += ["-drive", f"if=none,file={path},format=raw,id=hd{i}",
                 "-device", f"{disk.device},drive=hd{i}"]
    for load in case.loads:
        args += ["-device", f"loader,file={_fill(load.file, files, tmp)},addr={load.address:#x},"
                 "force-raw=on"]
    if case.start is not None:
        args += ["-device", f"loader,addr={case.start:#x},cpu-num=0"]
    if case.tpm:
        args += tpm_arguments(tmp)
    if case.exec_log is not None:
        log = case.exec_log
        ranges = ",".join(f"{a:#x}+4" for a in sorted(log.addresses))
        args += (["-singlestep", "-d", "cpu,nochain"] if log.registers else ["-d", "exec,nochain"])
        args += ["-dfilter", ranges, "-D", os.path.join(tmp, "exec.log")]
    args += [_fill(a, files, tmp) for a in case.extra]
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


def shim_prepare(shim_symbols, words, then=None):
    """A Case.prepare that writes the tests' shim (shim/shim.S) with its
    parameter words ({symbol: value}) set as files["shim_run"]; then(tmp,
    files) may make further files."""
    def prepare(tmp, files):
        with open(files["shim"], "rb") as f:
            program = bytearray(f.read())
        for name, value in words.items():
            struct.pack_into("<I", program, shim_symbols[name], value & 0xFFFFFFFF)
        files = dict(files, shim_run=os.path.join(tmp, "shim.bin"))
        with open(files["shim_run"], "wb") as f:
            f.write(program)
        return then(tmp, files) if then else files
    return prepare


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _start_gdb(lines, tmp, args, wait=True):
    """Open QEMU's gdb stub on a free port (QEMU waits for gdb unless told
    otherwise); the returned function starts gdb on the case's command list.
    The list may "detach" (the guest runs on) and "reattach" (it stops again)."""
    port = free_port()
    args += (["-S"] if wait else []) + ["-gdb", f"tcp:127.0.0.1:{port}"]
    path = os.path.join(tmp, "probe.gdb")
    with open(path, "w") as f:
        f.write("set pagination off\nset confirm off\nset tcp connect-timeout 10\n")
        f.write(f"define reattach\n  target remote 127.0.0.1:{port}\nend\n")
        f.write(f"target remote 127.0.0.1:{port}\n")
        f.write("\n".join(lines) + "\n")
    return lambda: subprocess.Popen([GDB, "-q", "-nx", "-batch", "-x", path],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)


def _start_tpm(tmp):
    """A swtpm for one QEMU run, serving the socket that tpm_arguments names."""
    state = os.path.join(tmp, "tpm")
    os.makedirs(state)
    sock = os.path.join(state, "sock")
    tpm = subprocess.Popen([SWTPM, "socket", "--tpm2", "--tpmstate", f"dir={state}",
                            "--ctrl", f"type=unixio,path={sock}"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(sock) and time.monotonic() < deadline and tpm.poll() is None:
        time.sleep(0.05)
    return tpm


def _stop(proc, wait=5):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _mutated_image(case, files, tmp):
    image = files[case.image]
    if case.mutate is None:
        return image
    with open(image, "rb") as f:
        changed = case.mutate(f.read())
    path = os.path.join(tmp, "mutated-" + os.path.basename(image))
    with open(path, "wb") as f:
        f.write(changed)
    return path


def _read(path, mode="r"):
    if not os.path.exists(path):
        return "" if mode == "r" else None
    with open(path, mode, **({"errors": "replace"} if mode == "r" else {})) as f:
        return f.read()


def run(case, files):
    """Run one case; files maps names to paths (the case's image among them)."""
    with tempfile.TemporaryDirectory(prefix="kovra-qemu-") as tmp:
        files = dict(files)
        files[case.image] = files["image"] = _mutated_image(case, files, tmp)
        if case.prepare is not None:
            files = case.prepare(tmp, files)
        args = command(case, tmp, files)
        start_gdb = None
        if case.gdb is not None:
            start_gdb = _start_gdb([_fill(line, files, tmp) for line in case.gdb], tmp, args,
                                   case.gdb_waits)
        tpm = _start_tpm(tmp) if case.tpm else None
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        gdb = start_gdb() if start_gdb else None
        chunks = []
        reader = threading.Thread(target=_collect, args=(proc.stdout, chunks), daemon=True)
        reader.start()
        deadline = time.monotonic() + case.timeout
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
        _stop(proc)
        gdb_output = ""
        if gdb is not None:
            try:
                gdb_output = gdb.communicate(timeout=10)[0]
            except subprocess.TimeoutExpired:
                gdb.kill()
                gdb_output = gdb.communicate()[0]
        if tpm is not None:
            _stop(tpm)
        reader.join(5)
        semihosting = _read(os.path.join(tmp, "semihosting.txt"))
        exec_log = _read(os.path.join(tmp, "exec.log"))
        left = {}
        for name in case.read_back:
            content = _read(os.path.join(tmp, name), "rb")
            if content is not None:
                left[name] = content
    exit_code = None if (timed_out or stopped) else proc.returncode
    console = b"".join(chunks).decode(errors="replace")
    return Result(args, exit_code, timed_out, stopped, console, semihosting,
                  parse_report(semihosting), gdb_output, exec_log, left)


class Checks:
    """The checks of one case: each names what it checks; the failures are kept."""

    def __init__(self):
        self.count = 0
        self.failures = []

    def true(self, what, condition):
        self.count += 1
        if not condition:
            self.failures.append(what)
        return bool(condition)

    def equal(self, what, got, want):
        return self.true(f"{what}: got {_shown(got)}, want {_shown(want)}", got == want)


def _shown(value):
    if isinstance(value, int) and not isinstance(value, bool):
        return f"{value:#010x}"
    return repr(value)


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


def report_faults(report):
    """What is wrong with a test kernel's report as a whole (parse_report's
    markers), as sentences: its keys may all be there and still not be one
    whole report of one run."""
    faults = []
    if "<unterminated>" in report:
        faults.append("the test kernel's report is cut short: it has no end line")
    if "<repeated>" in report:
        faults.append(f"the test kernel reported {report['<repeated>']} more than once "
                      "(it started again)")
    return faults


def check(case, result, facts, checks=None):
    """Compares the run with the case's expectations; returns the Checks."""
    c = checks if checks is not None else Checks()
    c.true(f"no end within {case.timeout} s", not result.timed_out)
    if case.exit_code is not None:
        c.true(f"QEMU exit status {result.exit_code}, expected {case.exit_code}",
               result.exit_code == case.exit_code)
    if case.stop_at:
        c.true(f"the console never showed /{case.stop_at}/", result.stopped)
    if case.expect:
        c.true("no report from the test kernel", result.report is not None)
    report = result.report or {}
    faults = report_faults(report)
    c.true("; ".join(faults), not faults)
    for key, expected in case.expect.items():
        value = report.get(key)
        c.true(f"report {key}={value!r} does not match {_describe(expected)}",
               _value_matches(expected, value, facts))
    for pattern in case.console:
        c.true(f"console lacks /{pattern.format(**facts)}/",
               re.search(pattern.format(**facts), result.console))
    for pattern in case.absent_console:
        c.true(f"console shows /{pattern}/", not re.search(pattern, result.console))
    return c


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


def show(result, details=""):
    """What a failing (or --verbose) case prints about its run."""
    print("$ " + " ".join(result.command))
    if details:
        print(details)
    if result.gdb:
        print("--- gdb ---\n" + result.gdb)
    print("--- console ---\n" + result.console[-3000:])
    print("--- semihosting ---\n" + result.semihosting[-3000:])


def run_and_check(case, files, tools, facts_for=lambda files: {}):
    """The run_row of a table of plain Cases: run, then compare with the case."""
    result = run(case, files)
    return check(case, result, facts_for(files)), result


def tools_and_files(argv=None, description=None):
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--list", action="store_true", help="print the case names")
    ap.add_argument("--case", action="append", default=[], help="run this case (repeatable)")
    ap.add_argument("--file", action="append", default=[], metavar="NAME=PATH")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--readelf", default="arm-none-eabi-readelf")
    ap.add_argument("--verbose", action="store_true", help="print the run of every case")
    return ap.parse_args(argv)


def main(table, run_row=None, facts_for=lambda files: {}, argv=None, description=None):
    """A command line over a case table: --list, or --case NAME with --file NAME=PATH.

    table holds rows with a name: Cases, or a driver's own rows.
    run_row(row, files, tools) -> (Checks, Result or None) runs one row; by
    default a Case is run and compared with its expectations, with the facts
    that facts_for(files) gives."""
    args = tools_and_files(argv, description)
    by_name = {row.name: row for row in table}
    if args.list:
        print(";".join(by_name))
        return 0
    if run_row is None:
        def run_row(case, files, tools):
            return run_and_check(case, files, tools, facts_for)
    files = dict(item.split("=", 1) for item in args.file)
    status = 0
    for name in args.case:
        checks, result = run_row(by_name[name], files, args)
        if (checks.failures or args.verbose) and result is not None:
            show(result, getattr(checks, "details", ""))
        for f in checks.failures:
            print(f"FAIL {name}: {f}")
        status |= bool(checks.failures)
        print(f"{'FAIL' if checks.failures else 'ok'}: {name} ({checks.count} checks, "
              f"{len(checks.failures)} failed)")
    return status


if __name__ == "__main__":
    sys.exit("qemu_run is a module; run a case table such as tests/e2e/kernel/standalone.py")
