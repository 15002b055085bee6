#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Power cuts during installs on the emulated board, and the install's time
# on a disk as slow as the device's flash. Started by board.sh with the
# board's kernel, initrd and freshly made disk:
#
#   powercut.py --gate ...         the cut points of a seed (the gate)
#   powercut.py --cut I ...        one of them again (replay), then a boot
#   powercut.py --flash MIBS ...   the install on a throttled disk:
#                                  the fallback's writes alone, and
#                                  every write of the disk
#
# The board boots once, to where the daemon is connected and waiting
# (check.sh, phase "wait"); that running state is saved (a migration
# to a file), and each cut starts from it with -incoming in seconds, on a
# copy of the disk as it was at the save. The disk is served through disk.py
# (nbdkit): writes since the guest's last flush are held there, as in a
# flash device's volatile cache, and dropped or torn at the cut, which kills
# qemu with SIGKILL at a point of the install's progress as the disk sees it
# (after the K-th durable 64 KiB block of the fallback partition, plus a
# seeded delay, or at the flush that follows the write of the K-th block,
# the block still in the cache).
#
# After each cut, on the host: the bootloader model (updater-status on the
# disk's partitions) must name an image whose checksum verifies. If it is
# the running image, that partition is byte-identical to before the install;
# if the new one, it is the complete new image (all but bytes 32..47 of
# block 0) with the raised boot sequence. Besides, every burn the daemon had
# logged before the cut (it logs a block once it reached the device) is on
# the disk, and an install that had reported Success boots the new image.
# For three cuts (early, middle, finalisation or verification) the board
# boots from the cut disk with the command line the model chose, and a
# further install must end in Success.
#
# Before the cuts the gate records one whole install, uncut, with the disk's
# write log; states.py enumerates from it every state a cut can leave and
# judges each distinct one by the same rules, beside the cuts.
import argparse
import concurrent.futures
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

# The write log's reader, shared with the enumeration of the crash states
# (beside this script, on the path when it runs).
import states

BLOCK = 65536
BLOCKS = 227
HOLE = (32, 48)
SEQ_OFFSET = 40

# The categories of the cut points, in the order the gate's points take
# them; the first seven already cover each one, the three boots come first.
PATTERN = ["early", "middle", "final", "verify", "success", "last", "late",
           "early", "middle", "verify", "final", "late", "early", "middle", "last", "success",
           "early", "middle", "final", "verify", "late", "early", "middle", "final",
           "verify", "last", "early", "middle", "late", "success", "final", "verify"]
BOOTED = {0, 1, 2}

lock = threading.Lock()
children = []



def log(text):
    with lock:
        print("powercut: " + text, flush=True)


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    with lock:
        children.append(p)
    return p


def reap(p, timeout=10):
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def schedule(seed, index):
    """The point of cut INDEX under SEED: (category, k, delay in ms, tear, on the write)."""
    rng = random.Random("%d:%d" % (seed, index))
    cat = PATTERN[index % len(PATTERN)]
    delay = rng.uniform(0, 60)
    k = {"early": lambda: rng.randint(0, 40), "middle": lambda: rng.randint(41, 185),
         "late": lambda: rng.randint(186, 225), "last": lambda: 226, "final": lambda: 227,
         "verify": lambda: 228, "success": lambda: None}[cat]()
    if cat == "verify":
        delay = rng.uniform(0, 400)
    tear = rng.random() < 0.5
    # Half of the burn's points fall between a block's write and its flush:
    # the cut comes with the flush that follows the write.
    written = cat in ("early", "middle", "late", "last", "final") and rng.random() < 0.5
    if written:
        k, delay = k + 1, 0.0
    return cat, k, delay, tear, written


class Qmp:
    def __init__(self, path, timeout=60):
        until = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > until:
                    raise
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb")
        self.read()
        self.call("qmp_capabilities")

    def read(self):
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("QMP closed")
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def call(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        self.file.flush()
        reply = self.read()
        if "error" in reply:
            raise RuntimeError("QMP %s: %s" % (command, reply["error"]))
        return reply.get("return")

    def close(self):
        self.sock.close()


class Board:
    """One qemu process of the board, its console and its monitor."""

    def __init__(self, a, folder, drive, append, incoming=None):
        self.folder = folder
        self.console = os.path.join(folder, "console.log")
        self.serial = os.path.join(folder, "serial.sock")
        self.pidfile = os.path.join(folder, "qemu.pid")
        qmp = os.path.join(folder, "qmp.sock")
        args = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-smp", "2", "-m", "1024",
                "-accel", "tcg", "-kernel", a.kernel, "-initrd", a.initrd, "-append", append,
                "-drive", "if=none,id=disk," + drive, "-device", "virtio-blk-device,drive=disk",
                "-nic", "none", "-display", "none", "-monitor", "none", "-no-reboot",
                "-chardev", "socket,id=con,path=%s,server=on,wait=off,logfile=%s" % (self.serial, self.console),
                "-serial", "chardev:con", "-qmp", "unix:%s,server=on,wait=off" % qmp, "-pidfile", self.pidfile]
        if a.rtc:
            args += ["-rtc", "base=" + a.rtc]
        if incoming is not None:
            args += ["-incoming", "exec:cat " + incoming]
        self.proc = spawn(args, stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "qemu.err"), "w"))
        self.qmp = Qmp(qmp)
        self.line = None

    def text(self):
        try:
            with open(self.console, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_for(self, pattern, timeout):
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            m = re.search(pattern, self.text())
            if m:
                return m
            if self.proc.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def wait_running(self, timeout=120):
        until = time.monotonic() + timeout
        while self.qmp.call("query-status")["status"] != "running":
            if time.monotonic() > until:
                raise RuntimeError("the saved state was not restored within %d s" % timeout)
            time.sleep(0.05)

    def send(self, text):
        if self.line is None:
            self.line = socket.socket(socket.AF_UNIX)
            self.line.connect(self.serial)
            # What the board writes to the line is read off it (the console's
            # log file has it), or the board's output would stall.
            threading.Thread(target=self.drain, args=(self.line,), daemon=True).start()
        self.line.sendall(text.encode())

    @staticmethod
    def drain(line):
        try:
            while line.recv(65536):
                pass
        except OSError:
            pass

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        reap(self.proc)
        self.qmp.close()
        if self.line is not None:
            self.line.close()


# The board's clock past 2038 (--rtc): check.sh checks it then.
after2038 = ""


def append_line(header, fallback, phase, extra=""):
    return ("console=ttyAMA0 root=/dev/vda1 rw rootwait header=/dev/vda%d fallback=/dev/vda%d board.phase=%s%s%s"
            % (header, fallback, phase, after2038, extra))


def prepare(a):
    """Boots the board to the waiting daemon and saves that state."""
    folder = os.path.join(a.work, "prepare")
    os.makedirs(folder)
    start = time.monotonic()
    board = Board(a, folder, "file=%s,format=raw" % a.disk, append_line(2, 3, "wait"))
    ready = board.wait_for(r"BOARD (ready|done)", a.boot_timeout)
    fails = re.findall(r"BOARD FAIL: [^\r\n]*", board.text())
    if ready is None or ready.group(1) != "ready" or fails:
        board.kill()
        raise RuntimeError("the board did not get to the waiting daemon: %s\n%s"
                           % ("; ".join(fails) or "no BOARD ready", board.text()[-3000:]))
    booted = time.monotonic() - start
    state = os.path.join(a.work, "state")
    board.qmp.call("migrate", uri="exec:cat > " + state)
    while True:
        status = board.qmp.call("query-migrate").get("status")
        if status == "completed":
            break
        if status in ("failed", "cancelled"):
            raise RuntimeError("saving the running state: migration " + status)
        time.sleep(0.1)
    board.qmp.call("quit")
    reap(board.proc, 30)
    board.qmp.close()
    os.rename(a.disk, os.path.join(a.work, "saved.img"))
    log("the board booted to the waiting daemon in %.0f s; its running state saved (%d MiB) in %.1f s"
        % (booted, os.path.getsize(state) >> 20, time.monotonic() - start - booted))


def copy_disk(a, dest):
    subprocess.run(["cp", "--sparse=always", os.path.join(a.work, "saved.img"), dest], check=True)


def read_part(disk, n, a):
    start = a.p2 if n == 2 else a.p3
    with open(disk, "rb") as f:
        f.seek(start * 512)
        return f.read(a.sectors * 512)


def model(a, folder, disk, header, fallback):
    """updater-status on the disk's partitions: (json or None, exit code, text)."""
    paths = {}
    for n in (2, 3):
        paths[n] = os.path.join(folder, "vda%d" % n)
        with open(paths[n], "wb") as f:
            f.write(read_part(disk, n, a))
    cmdline = os.path.join(folder, "cmdline")
    with open(cmdline, "w") as f:
        f.write("header=%s fallback=%s\n" % (paths[header], paths[fallback]))
    r = subprocess.run([os.path.join(a.tools, "updater-status"), "--json", "--cmdline", cmdline],
                       capture_output=True, text=True)
    try:
        return json.loads(r.stdout), r.returncode, r.stdout.strip()
    except ValueError:
        return None, r.returncode, (r.stdout + r.stderr).strip()


def same_but_hole(a, b):
    return len(a) == len(b) and a[:HOLE[0]] == b[:HOLE[0]] and a[HOLE[1]:] == b[HOLE[1]:]


def burn_faults(burns, fallback, image, raised):
    """What of the burns the daemon logged (their offsets, in order) is not in FALLBACK, the partition after the cut.

    Every logged block must be the image's. A block the sender sent again
    (its acknowledgement later than the sender's wait) is burned and logged
    again, so the finalisation is not the 228th line but the burn of block 0
    that follows one of the last block; it must hold the raised sequence."""
    faults = []
    last_seen = False
    for n, offset in enumerate(burns, 1):
        block, want = fallback[offset:offset + BLOCK], image[offset:offset + BLOCK]
        if offset % BLOCK or offset + BLOCK > len(image) or not same_but_hole(block, want):
            faults.append("burn %d (offset %d) was logged but is not on the disk" % (n, offset))
            break
        if offset == (BLOCKS - 1) * BLOCK:
            last_seen = True
        elif offset == 0 and last_seen and int.from_bytes(block[SEQ_OFFSET:SEQ_OFFSET + 4], "little") != raised:
            faults.append("the finalisation was logged but the raised boot sequence is not on the disk")
    return faults


def check_burn_rule():
    """The rule above on made-up partitions, before any cut: a checker that misjudges fails the gate at once."""
    image = bytes(range(256)) * (BLOCKS * BLOCK // 256)
    raised = 7
    done = bytearray(image)
    done[SEQ_OFFSET:SEQ_OFFSET + 4] = raised.to_bytes(4, "little")
    blocks = [i * BLOCK for i in range(BLOCKS)]
    resent = blocks[:100] + [100 * BLOCK] + blocks[100:] + [(BLOCKS - 1) * BLOCK]
    cases = [
        ("every block, then the finalisation", blocks + [0], done, 0),
        ("two blocks sent again, then the finalisation", resent + [0], done, 0),
        ("the blocks, no finalisation logged", blocks, bytes(image), 0),
        ("the finalisation logged, the sequence not raised", blocks + [0], bytes(image), 1),
        ("a block sent again, the finalisation logged, not raised", resent + [0], bytes(image), 1),
        ("a logged block not on the disk", blocks, bytes(image[:BLOCK]) + bytes(len(image) - BLOCK), 1),
    ]
    for what, burns, fallback, want in cases:
        got = len(burn_faults(burns, fallback, image, raised))
        if got != want:
            sys.exit("powercut: the burn-line rule misjudges '%s': %d faults, not %d" % (what, got, want))


def check_cut(a, folder, disk, console):
    """The rules after a cut; (choice text, the faults)."""
    faults = []
    status, rc, text = model(a, folder, disk, 2, 3)
    if status is None:
        return "no answer", ["updater-status gave no JSON (exit %d): %s" % (rc, text[:300])], 0, None
    nxt = status.get("nextBoot")
    old, new = read_part(disk, 2, a), read_part(disk, 3, a)
    choice = "nothing"
    if nxt == "running":
        r = status.get("running") or {}
        choice = "old %s (vda2)" % r.get("version")
        if not r.get("checksumOk"):
            faults.append("the model boots the running image, whose checksum does not verify")
        if old != a.running_bytes:
            faults.append("the running image's partition changed")
    elif nxt == "fallback":
        f = status.get("fallback") or {}
        choice = "new %s seq %s (vda3)" % (f.get("version"), f.get("bootSequence"))
        if not f.get("checksumOk"):
            faults.append("the model boots the fallback, whose checksum does not verify")
        if not same_but_hole(new, a.new_bytes):
            faults.append("the fallback is not the complete new image")
        if f.get("bootSequence") != a.raised:
            faults.append("the fallback's boot sequence is %s, not %d" % (f.get("bootSequence"), a.raised))
    else:
        faults.append("nothing to boot: %s" % text[:300])
    # What the daemon had reported before the cut must have reached the disk.
    # Only whole lines count: the cut may end the console in the middle of
    # one, and the digits written so far are not the offset it reported.
    burns = [int(x) for x in re.findall(r"BOARD burn (\d+)\r?\n", console)]
    faults += burn_faults(burns, new, a.new_bytes, a.raised)
    if re.search(r"BOARD installed newer: exit 0 ", console) and nxt != "fallback":
        faults.append("the install had ended in Success, but the model does not boot the new image")
    return choice, faults, len(burns), status


def phase_of(record, success):
    if success:
        return "after Success"
    if record is None:
        return "unknown"
    d = record["durableFallbackBlocks"]
    if d >= BLOCKS + 1:
        return "verification"
    if d == BLOCKS:
        return "finalisation"
    name = "early burn" if d <= 40 else "middle" if d <= 185 else "last block" if d == BLOCKS - 1 else "late burn"
    return "%s: block %d of %d" % (name, d + 1, BLOCKS)


def start_disk_model(a, folder, sock, plugin):
    """The disk model (nbdkit with disk.py and PLUGIN's settings) serving on SOCK, once it listens."""
    errors = os.path.join(folder, "nbdkit.err")
    nbd = spawn(["nbdkit", "-f", "--exit-with-parent", "-U", sock, "python", a.plugin] + plugin,
                stdout=subprocess.DEVNULL, stderr=open(errors, "w"))
    while not os.path.exists(sock):
        if nbd.poll() is not None:
            raise RuntimeError("nbdkit did not start: " + open(errors).read())
        time.sleep(0.02)
    return nbd


def run_cut(a, index, boot):
    cat, k, delay, tear, written = schedule(a.seed, index)
    folder = os.path.join(a.work, "cut-%02d" % index)
    os.makedirs(folder)
    start = time.monotonic()
    disk = os.path.join(folder, "disk.img")
    copy_disk(a, disk)
    sock = os.path.join(folder, "disk.sock")
    record_file, cutfile = os.path.join(folder, "record.json"), os.path.join(folder, "cut-now")
    plugin = ["file=" + disk, "fallback=%d:%d" % (a.p3 * 512, a.sectors * 512), "seed=%d%02d" % (a.seed, index),
              "tear=%d" % tear, "qemu-pidfile=" + os.path.join(folder, "qemu.pid"), "cutfile=" + cutfile,
              "record=" + record_file]
    if k is not None:
        plugin.append("cut=%d:%.1f%s" % (k, delay, ":written" if written else ""))
    nbd = start_disk_model(a, folder, sock, plugin)
    board = Board(a, folder, "file=nbd:unix:%s,format=raw" % sock, append_line(2, 3, "wait"),
                  incoming=os.path.join(a.work, "state"))
    note = ""
    try:
        board.wait_running()
        restored = time.monotonic() - start
        board.send("install newer\n")
        until = time.monotonic() + a.cut_timeout
        while nbd.poll() is None:
            if not os.path.exists(cutfile):
                if re.search(r"BOARD installed newer", board.text()):
                    if k is not None:
                        note = "; the install ended before the planned point"
                    open(cutfile, "w").close()
                elif time.monotonic() > until:
                    note = "; no planned point within %d s" % a.cut_timeout
                    open(cutfile, "w").close()
            time.sleep(0.005)
    finally:
        reap(nbd, 30)
        board.kill()
    record = json.load(open(record_file)) if os.path.exists(record_file) else None
    console = board.text()
    success = bool(re.search(r"BOARD installed newer: exit 0 ", console))
    installed = re.search(r"BOARD installed newer: exit (\d+)", console)
    if installed and installed.group(1) != "0":
        note += "; the install ended in exit %s before the cut" % installed.group(1)
    choice, faults, burns, status = check_cut(a, folder, disk, console)
    if record is None:
        faults.append("the disk layer left no record of the cut")
    for part in note.split("; "):
        if part.startswith(("no planned point", "the install ended in exit")):
            faults.append(part)
    cache = "-"
    if record is not None:
        cache = ("tore %d of %d" % (record["tornWritesApplied"], record["pendingWrites"]) if tear
                 else "dropped %d" % record["pendingWrites"])
    plan = ("after Success" if k is None else "at flush after write %d" % k if written
            else "durable %d+%.0fms" % (k, delay))
    row = {"index": index, "category": cat, "plan": plan, "pending": record["pendingWrites"] if record else 0,
           "phase": phase_of(record, success), "burns": burns, "cache": cache, "choice": choice,
           "ms": None if record is None else record["msSinceFirstFallbackWrite"],
           "restore": restored, "wall": time.monotonic() - start, "faults": faults, "note": note, "boot": None}
    if boot and not faults:
        row["boot"] = boot_after(a, folder, disk, status)
    elif boot:
        row["boot"] = "not booted (the cut failed)"
    if not (os.environ.get("POWERCUT_KEEP") == "1"):
        for name in ("disk.img", "vda2", "vda3"):
            if os.path.exists(os.path.join(folder, name)) and not (faults or (row["boot"] or "").startswith("FAIL")):
                os.unlink(os.path.join(folder, name))
    log("cut %2d %-14s %s" % (index, row["phase"].split(":")[0], "ok" if not faults else "FAIL: " + "; ".join(faults)))
    return row


def record_install(a):
    """One whole install, uncut, with the disk's write log: (the log, when the harness saw the Success)."""
    folder = os.path.join(a.work, "record")
    os.makedirs(folder)
    start = time.monotonic()
    disk, sock = os.path.join(folder, "disk.img"), os.path.join(folder, "disk.sock")
    copy_disk(a, disk)
    log_file, cutfile = os.path.join(folder, "writes.log"), os.path.join(folder, "cut-now")
    nbd = start_disk_model(a, folder, sock, ["file=" + disk, "qemu-pidfile=" + os.path.join(folder, "qemu.pid"),
                                             "cutfile=" + cutfile, "record=" + os.path.join(folder, "record.json"),
                                             "log=" + log_file])
    board = Board(a, folder, "file=nbd:unix:%s,format=raw" % sock, append_line(2, 3, "wait"),
                  incoming=os.path.join(a.work, "state"))
    seen = None
    try:
        board.wait_running()
        board.send("install newer\n")
        until = time.monotonic() + a.cut_timeout
        while seen is None and time.monotonic() < until and board.proc.poll() is None:
            if re.search(r"BOARD installed newer", board.text()):
                # The disk's clock and this one are the host's monotonic
                # clock: the log's entries up to now are those before the
                # harness saw the sender's answer.
                seen = time.monotonic()
            time.sleep(0.005)
        # What the guest writes just after the answer belongs to the log too.
        time.sleep(1)
        open(cutfile, "w").close()
        reap(nbd, 30)
    finally:
        reap(nbd, 30)
        board.kill()
    os.unlink(disk)
    answer = re.search(r"BOARD installed newer: exit (\d+)", board.text())
    if seen is None or answer is None or answer.group(1) != "0":
        raise RuntimeError("the recorded install did not end in Success (%s)"
                           % (answer.group(0) if answer else "no answer"))
    log("the write log of one whole install recorded in %.1f s" % (time.monotonic() - start))
    return log_file, seen


def crash_states(a, recorded):
    """Starts the enumeration of the states a cut can leave, and the checker's mutations, on the recorded log.

    It runs beside the cuts, niced: where cores are few it takes what the
    cuts leave idle. Gives a function that waits for it: whether it passed."""
    log_file, seen = recorded
    out = os.path.join(a.work, "states.txt")
    p = spawn(["nice", "-n", "19", sys.executable, states.__file__,
               "--log", log_file, "--success-time", repr(seen), "--disk", os.path.join(a.work, "saved.img"),
               "--p2", str(a.p2), "--p3", str(a.p3), "--sectors", str(a.sectors),
               "--running-image", a.running_image, "--new-image", a.new_image, "--tools", a.tools,
               "--work", os.path.join(a.work, "states"), "--jobs", str(a.state_jobs), "--teeth",
               "--tear", os.environ.get("POWERCUT_TEAR", "4096")],
              stdout=open(out, "w"), stderr=subprocess.STDOUT)

    def wait():
        rc = p.wait()
        with open(out) as f:
            for line in f:
                log(line.rstrip("\n"))
        return rc == 0
    return wait


def boot_after(a, folder, disk, status):
    """Boots the cut disk as the model chose; a further install must succeed."""
    header, fallback = (2, 3) if status["nextBoot"] == "running" else (3, 2)
    expect = status["running" if header == 2 else "fallback"]["version"]
    boot_folder = os.path.join(folder, "boot")
    os.makedirs(boot_folder)
    start = time.monotonic()
    board = Board(a, boot_folder, "file=%s,format=raw" % disk,
                  append_line(header, fallback, "recover", " board.expect=" + expect))
    try:
        reap(board.proc, a.boot_timeout)
    finally:
        board.kill()
    text = board.text()
    done = re.findall(r"BOARD done: ([^\r\n]*)", text)
    took = re.findall(r"BOARD install of a further image \(Success\) took (\d+) ms, exit (\d+)", text)
    if done != ["0 failed"]:
        fails = re.findall(r"BOARD FAIL: [^\r\n]*", text)
        return "FAIL: header=/dev/vda%d: %s %s" % (header, done or "no result", "; ".join(fails))
    return "booted /dev/vda%d (%s) in %.0f s; a further install: Success in %s ms" % (
        header, expect, time.monotonic() - start, took[0][0] if took else "?")


def gate(a, indexes):
    check_burn_rule()
    log("seed %d, %d cut points (POWERCUT_POINTS), %d at a time (POWERCUT_JOBS); "
        "replay one: tests/board/board.sh --power-cut INDEX --seed %d" % (a.seed, len(indexes), a.jobs, a.seed))
    start = time.monotonic()
    prepare(a)
    boots = [i for i in indexes if i in BOOTED or a.replay]
    rows = []
    recorded = None
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        if not a.replay:
            # The write log comes first; its states are judged while the cuts run.
            recorded = pool.submit(lambda: crash_states(a, record_install(a)))
        futures = {i: pool.submit(run_cut, a, i, i in boots) for i in sorted(indexes, key=lambda i: i not in boots)}
        for i, f in futures.items():
            try:
                rows.append(f.result())
            except Exception as e:  # a cut that could not be made fails the gate, with its reason
                log("cut %2d could not be made: %s" % (i, e))
                rows.append({"index": i, "category": "", "plan": "", "phase": "not made", "burns": 0, "cache": "-",
                             "choice": "-", "ms": None, "wall": 0.0, "faults": ["not made: %s" % e], "note": "",
                             "boot": "not booted" if i in boots else None})
    rows.sort(key=lambda r: r["index"])
    print()
    print("  (burns: the daemon's burn lines seen before the cut; ms: from the first write to the fallback to the cut;")
    print("   wall: the cut's run, restore included)")
    print("  %-6s %-3s %-28s %-25s %5s %-14s %-24s %7s %6s" % ("seed", "cut", "phase (as the disk saw it)", "planned",
                                                              "burns", "disk cache", "the model boots", "ms", "wall"))
    for r in rows:
        print("  %-6d %-3d %-28s %-25s %5d %-14s %-24s %7s %5.1fs%s" % (
            a.seed, r["index"], r["phase"], r["plan"], r["burns"], r["cache"], r["choice"],
            "-" if r["ms"] is None else r["ms"], r["wall"], r["note"]))
        for fault in r["faults"]:
            print("         FAIL: " + fault)
        if r["boot"]:
            print("         then: " + r["boot"])
    failed = [r for r in rows if r["faults"] or (r["boot"] or "").startswith(("FAIL", "not"))]
    old = sum(1 for r in rows if r["choice"].startswith("old"))
    new = sum(1 for r in rows if r["choice"].startswith("new"))
    cached = [r for r in rows if r.get("pending")]
    torn = sum(1 for r in cached if r["cache"].startswith("tore"))
    booted = [r for r in rows if r["boot"] and r["boot"].startswith("booted")]
    states_ok = True
    if recorded is not None:
        print()
        try:
            states_ok = recorded.result()()
        except Exception as e:  # no log, no enumeration: the gate fails
            log("FAIL: the states a cut can leave were not enumerated: %s" % e)
            states_ok = False
    print()
    log("summary: %d of %d cuts passed (seed %d): %d boot the old image, %d the new, %d nothing; %d found unflushed "
        "writes in the disk's cache (%d torn, %d dropped); %d of %d boots after a cut ended in Success; "
        "%.0f s in all, %.1f s a cut (its boot apart; the disk's copy and the restore %.1f s)"
        % (len(rows) - len(failed), len(rows), a.seed, old, new, len(rows) - old - new, len(cached), torn,
           len(cached) - torn, len(booted), len(boots),
           time.monotonic() - start, sum(r["wall"] for r in rows) / max(1, len(rows)),
           sum(r.get("restore", 0) for r in rows) / max(1, len(rows))))
    return not failed and len(booted) == len(boots) and states_ok


def flash_install(a, name, throttle=None, whole_disk=None):
    """One install's time from the saved state: on the disk through the disk model (THROTTLE: bytes per second
    on the fallback alone), or (WHOLE_DISK not None) on the disk's file with qemu's throttle over every write."""
    folder = os.path.join(a.work, "flash-" + name)
    os.makedirs(folder)
    disk = os.path.join(folder, "disk.img")
    copy_disk(a, disk)
    nbd = None
    if whole_disk is None:
        sock = os.path.join(folder, "disk.sock")
        plugin = ["file=" + disk, "fallback=%d:%d" % (a.p3 * 512, a.sectors * 512),
                  "log=" + os.path.join(folder, "writes.log")]
        if throttle is not None:
            plugin.append("throttle=%d" % throttle)
        nbd = start_disk_model(a, folder, sock, plugin)
        drive = "file=nbd:unix:%s,format=raw" % sock
    else:
        drive = "file=%s,format=raw%s" % (disk, ",throttling.bps-write=%d" % whole_disk if whole_disk else "")
    board = Board(a, folder, drive, append_line(2, 3, "wait"), incoming=os.path.join(a.work, "state"))
    try:
        board.wait_running()
        board.send("install newer\n")
        m = board.wait_for(r"BOARD installed newer: exit (\d+) in (\d+) ms", a.cut_timeout)
    finally:
        board.kill()
        if nbd is not None:
            nbd.kill()
            reap(nbd)
    if m is None or m.group(1) != "0":
        log("flash: the install (%s) did not end in Success" % name)
        return None
    return int(m.group(2)) / 1000


def flash_gaps(a, name, rate):
    """Where a block's time goes as the disk saw it (medians, ms): from a block's write reaching the disk to the
    next block's, the flash programming it (at RATE), from its arrival to the last flush before the next block
    (its sync), and from that flush to the next block's arrival (the next writer's start)."""
    path = os.path.join(a.work, "flash-" + name, "writes.log")
    if not os.path.exists(path):
        return None
    entries = states.read_log(path)
    lo, hi = a.p3 * 512, (a.p3 + a.sectors) * 512
    blocks = sorted(e[4] for e in entries if e[0] == "W" and lo <= e[1] < hi and len(e[2]) == BLOCK)
    flushes = sorted(e[4] for e in entries if e[0] == "F")
    cycle, synced, started = [], [], []
    for t0, t1 in zip(blocks, blocks[1:]):
        last = max((t for t in flushes if t0 <= t < t1), default=t0)
        cycle.append((t1 - t0) * 1000)
        synced.append((last - t0) * 1000)
        started.append((t1 - last) * 1000)

    def med(values):
        return sorted(values)[len(values) // 2] if values else 0.0
    return ("a block reaches the disk every %.1f ms (the flash programs it in %.1f): its sync's last flush comes "
            "%.1f ms after it, the next block %.1f ms after that flush"
            % (med(cycle), BLOCK / rate * 1000 if rate else 0.0, med(synced), med(started)))


def flash(a):
    """The install's time on the board, unthrottled and at the flash's rate."""
    prepare(a)
    rate = int(a.flash * 1048576)
    floor = BLOCKS * BLOCK / rate
    runs = (("unthrottled", {}), ("fallback", {"throttle": rate}),
            ("disk-unthrottled", {"whole_disk": 0}), ("disk", {"whole_disk": rate}))
    t = {}
    for name, how in runs:
        t[name] = flash_install(a, name, **how)
        if t[name] is None:
            return False
    log("flash: the floor for %d blocks of 64 KiB at %g MiB/s is %.2f s" % (BLOCKS, a.flash, floor))
    log("flash: the fallback's writes alone at %g MiB/s (the disk model's throttle; the root's journal at full "
        "speed): %.2f s, unthrottled %.2f s: %.2f x max(unthrottled, floor), %.2f x the floor"
        % (a.flash, t["fallback"], t["unthrottled"], t["fallback"] / max(t["unthrottled"], floor),
           t["fallback"] / floor))
    for name, r in (("unthrottled", 0), ("fallback", rate)):
        gaps = flash_gaps(a, name, r)
        if gaps:
            log("flash: %s, as the disk saw it: %s" % (name, gaps))
    log("flash: every write of the disk at %g MiB/s (qemu's throttle on the disk's file, as before): %.2f s, "
        "unthrottled %.2f s: %.2f x max(unthrottled, floor), %.2f x the floor"
        % (a.flash, t["disk"], t["disk-unthrottled"], t["disk"] / max(t["disk-unthrottled"], floor),
           t["disk"] / floor))
    return True


def main():
    p = argparse.ArgumentParser()
    for name in ("work", "kernel", "initrd", "disk", "tools", "running-image", "new-image", "plugin"):
        p.add_argument("--" + name, required=True)
    for name in ("p2", "p3", "sectors"):
        p.add_argument("--" + name, type=int, required=True)
    p.add_argument("--gate", action="store_true")
    p.add_argument("--cut", type=int)
    p.add_argument("--flash", type=float)
    p.add_argument("--seed", type=int)
    p.add_argument("--rtc", help="the real-time clock at power-on (qemu -rtc base=)")
    a = p.parse_args()
    if a.rtc:
        global after2038
        after2038 = " board.after2038=1"
    a.running_bytes = open(a.running_image, "rb").read()
    a.new_bytes = open(a.new_image, "rb").read()
    a.raised = int.from_bytes(a.running_bytes[SEQ_OFFSET:SEQ_OFFSET + 4], "little") + 1
    a.boot_timeout = int(os.environ.get("BOARD_BOOT_TIMEOUT", "900"))
    a.cut_timeout = int(os.environ.get("POWERCUT_CUT_TIMEOUT", "300"))
    a.jobs = int(os.environ.get("POWERCUT_JOBS", str(max(1, min(6, len(os.sched_getaffinity(0)) // 3)))))
    a.seed = a.seed if a.seed is not None else int(os.environ.get("POWERCUT_SEED", str(random.randrange(100000))))
    a.replay = a.cut is not None
    # The enumeration's judgements run on every core there is (the cuts have ended).
    a.state_jobs = int(os.environ.get("POWERCUT_STATE_JOBS", str(max(1, min(8, len(os.sched_getaffinity(0)))))))
    # A stop (board.sh's trap, a CI timeout) still ends every qemu and nbdkit.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        if a.flash is not None:
            ok = flash(a)
        elif a.cut is not None:
            ok = gate(a, [a.cut])
        else:
            ok = gate(a, list(range(int(os.environ.get("POWERCUT_POINTS", "32")))))
    finally:
        with lock:
            for c in children:
                if c.poll() is None:
                    c.kill()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
