#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Every state a power cut can leave on the board's disk during one install,
# enumerated from the install's write log (disk.py, log=) and judged as the
# power-cut gate judges a cut. Started by powercut.py after it recorded the
# log; runs alone on a kept log too:
#
#   states.py --log FILE --success-time T --disk SAVED --p2 S --p3 S
#       --sectors N --running-image FILE --new-image FILE --tools DIR
#       --work DIR [--jobs N] [--tear BYTES] [--teeth | --mutate noflush|elsewhere|final-early]
#
# After every write the medium holds every write up to the last flush; of
# the writes since, it may hold none, all, any in-order prefix, all but any
# one, or all with the newest torn at every 4 KiB step (the 16 KiB steps
# among them; --tear sets the step). A write with FUA is on the medium
# once acknowledged. The states are deduplicated by the two firmware partitions' content, then
# each distinct one is judged on the host: the bootloader model
# (updater-status --json on the partitions) must boot an image whose
# checksum verifies; the running partition must be byte for byte the
# running image; a chosen fallback must hold the new image (all but bytes
# 32..47) with the raised boot sequence. The state with every write on the
# medium, and every state from the moment the harness saw the sender's
# Success, must boot the new image.
#
# --teeth then enumerates the same log altered as a faulty burner would
# have written it, from the first position the change reaches: with its
# flushes removed (the states after the sender's Success must fail), with
# the fallback's writes aimed at the running partition (the running image
# must be found changed), each stopping at its first failing state (the run
# fails if the checker finds none); and with the finalising write (block 0
# with the raised boot sequence) moved before the flush of the last block,
# which is reported: the image checksum covers the last block, so a
# fallback raised before its last block is durable does not verify and the
# old image boots.
import argparse
import concurrent.futures
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

BLOCK = 65536
HOLE = (32, 48)
SEQ_OFFSET = 40
LOG_ENTRY = struct.Struct("<ccQId")
LOG_FUA = 1


def read_log(path):
    """The log's entries: ("W", offset, bytes, fua, time) or ("F", 0, b"", False, time)."""
    entries = []
    with open(path, "rb") as f:
        while True:
            head = f.read(LOG_ENTRY.size)
            if len(head) < LOG_ENTRY.size:
                break
            kind, flags, offset, length, t = LOG_ENTRY.unpack(head)
            data = f.read(length)
            if len(data) < length:
                break
            entries.append(("W" if kind == b"W" else "F", offset, data, bool(flags[0] & LOG_FUA), t))
    return entries


def digest(data):
    return hashlib.blake2b(data, digest_size=16).digest()


class Space:
    """The two firmware partitions side by side (vda2, then vda3), in pages of a block."""

    def __init__(self, a, saved):
        self.length = a.sectors * 512
        self.starts = (a.p2 * 512, a.p3 * 512)
        self.pages = 2 * self.length // BLOCK
        with open(saved, "rb") as f:
            content = bytearray()
            for start in self.starts:
                f.seek(start)
                content += f.read(self.length)
        self.durable = content
        self.digests = [digest(content[p * BLOCK:(p + 1) * BLOCK]) for p in range(self.pages)]

    def segments(self, offset, data):
        """The write's parts within the partitions: (offset in the space, start, end in the data)."""
        out = []
        for n, start in enumerate(self.starts):
            lo, hi = max(offset, start), min(offset + len(data), start + self.length)
            if lo < hi:
                out.append((n * self.length + lo - start, lo - offset, hi - offset))
        return out


def apply(buf, base, segments, data, keep):
    """Writes what of the write's SEGMENTS (its first KEEP bytes) falls into BUF, which holds the space from BASE."""
    for at, lo, hi in segments:
        hi = min(hi, keep)
        start, end = max(at, base), min(at + hi - lo, base + len(buf))
        if start < end:
            buf[start - base:end - base] = data[lo + start - at:lo + end - at]


def pages_of(segments, keep):
    """The pages the write's first KEEP bytes touch."""
    out = []
    for at, lo, hi in segments:
        hi = min(hi, keep)
        if lo < hi:
            out.extend(range(at // BLOCK, (at + hi - lo - 1) // BLOCK + 1))
    return out


class Enumeration:
    def __init__(self, a, entries, success_index, label):
        self.a, self.entries, self.success_index, self.label = a, entries, success_index, label
        self.space = Space(a, a.disk)
        self.writes = [(e[1], e[2], e[3], self.space.segments(e[1], e[2])) for e in entries if e[0] == "W"]
        self.states = 0          # states enumerated, every occurrence counted
        self.distinct = {}       # key -> its index among the distinct states
        self.verdicts = {}       # index -> (choice, faults)
        self.must_be_new = {}    # index -> why
        self.pool = None
        self.slots, self.slot_count = None, 0
        self.stop_at_first = False
        self.start_at = -1       # the first position whose states are judged
        self.first_fault = None
        self.lock = threading.Lock()
        run = a.running_bytes
        self.running_digests = [digest(run[p * BLOCK:(p + 1) * BLOCK]) for p in range(len(run) // BLOCK)]

    # --- the states after one position of the log ---------------------------------
    def candidates(self, pending):
        """The sets a cut may leave of PENDING (write indexes since the last flush): lists of (write, bytes kept)."""
        full = [(w, None) for w in pending]
        forced = [w for w in pending if self.writes[w][2]]
        optional = [w for w in pending if not self.writes[w][2]]
        yield "none", [(w, None) for w in forced]
        yield "all", full
        for j in range(1, len(optional)):
            keep = set(optional[:j]) | set(forced)
            yield "prefix", [(w, None) for w in pending if w in keep]
        if len(optional) > 1:
            for x in optional:
                yield "all but one", [(w, None) for w in pending if w != x]
        if pending and not self.writes[pending[-1]][2]:
            newest = pending[-1]
            size = len(self.writes[newest][1])
            for keep in range(self.a.tear, size, self.a.tear):
                yield "torn", full[:-1] + [(newest, keep)]

    def key_of(self, chosen):
        """The content key of the durable space with CHOSEN on it, the touched pages and their bytes."""
        pages = {}
        durable = self.space.durable
        for w, keep in chosen:
            _, data, _, segs = self.writes[w]
            keep = len(data) if keep is None else keep
            for p in pages_of(segs, keep):
                if p not in pages:
                    pages[p] = bytearray(durable[p * BLOCK:(p + 1) * BLOCK])
                apply(pages[p], p * BLOCK, segs, data, keep)
        digests = list(self.space.digests)
        for p, page in pages.items():
            digests[p] = digest(page)
        return digest(b"".join(digests)), digests, pages

    def visit(self, position, chosen, memo, rule):
        """Counts one state; judges it if its content is new; RULE: why it must boot the new image, or None."""
        self.states += 1
        parts = tuple((w, k) for w, k in chosen if self.writes[w][3])
        if parts in memo:
            key, digests, pages = memo[parts]
        else:
            key, digests, pages = memo[parts] = self.key_of(chosen)
        index = self.distinct.get(key)
        if index is None:
            index = self.distinct[key] = len(self.distinct)
            self.judge(index, digests, pages, position)
        if rule is not None and index not in self.must_be_new:
            self.must_be_new[index] = rule
        if self.stop_at_first and rule is not None:
            self.settle()
        return self.first_fault is None or not self.stop_at_first

    def judge(self, index, digests, pages, position):
        space = self.space
        n = space.length // BLOCK
        p2_same = digests[:n] == self.running_digests
        fallback = bytearray(space.durable[space.length:])
        for p, page in pages.items():
            if p >= n:
                fallback[(p - n) * BLOCK:(p - n + 1) * BLOCK] = page
        running = None
        if not p2_same:
            running = bytearray(space.durable[:space.length])
            for p, page in pages.items():
                if p < n:
                    running[p * BLOCK:(p + 1) * BLOCK] = page
        job = (index, position, p2_same, running, fallback)
        if self.pool is None:
            self.record(index, self.run_model(job))
        else:
            self.slots.acquire()
            self.pool.submit(self.run_model, job).add_done_callback(lambda f, i=index: self.done(i, f))

    def done(self, index, future):
        try:
            self.record(index, future.result())
        except Exception as e:  # a state that could not be judged is a failing one
            self.record(index, ("nothing", ["state %d could not be judged: %s" % (index, e)]))
        finally:
            self.slots.release()

    def record(self, index, verdict):
        with self.lock:
            self.verdicts[index] = verdict
            if verdict[1] and self.first_fault is None:
                self.first_fault = (index, verdict[1][0])

    def run_model(self, job):
        """updater-status on one state's partitions, and the rules: (choice, faults)."""
        index, position, p2_same, running, fallback = job
        a = self.a
        folder = os.path.join(a.scratch, "%s-%d" % (self.label, threading.get_ident()))
        os.makedirs(folder, exist_ok=True)
        vda2, vda3 = a.running_file, os.path.join(folder, "vda3")
        if running is not None:
            vda2 = os.path.join(folder, "vda2")
            with open(vda2, "wb") as f:
                f.write(running)
        with open(vda3, "wb") as f:
            f.write(fallback)
        cmdline = os.path.join(folder, "cmdline")
        with open(cmdline, "w") as f:
            f.write("header=%s fallback=%s\n" % (vda2, vda3))
        r = subprocess.run([os.path.join(a.tools, "updater-status"), "--json", "--cmdline", cmdline],
                           capture_output=True, text=True)
        try:
            status = json.loads(r.stdout)
        except ValueError:
            return "nothing", ["updater-status gave no JSON (exit %d): %s" % (r.returncode, (r.stdout + r.stderr)[:300])]
        faults = []
        nxt = status.get("nextBoot")
        if nxt == "running":
            choice = "old"
            if not (status.get("running") or {}).get("checksumOk"):
                faults.append("the model boots the running image, whose checksum does not verify")
            if not p2_same:
                faults.append("the running image's partition changed")
        elif nxt == "fallback":
            choice = "new"
            f = status.get("fallback") or {}
            if not f.get("checksumOk"):
                faults.append("the model boots the fallback, whose checksum does not verify")
            new = a.new_bytes
            if not (len(fallback) == len(new) and fallback[:HOLE[0]] == new[:HOLE[0]]
                    and fallback[HOLE[1]:] == new[HOLE[1]:]):
                faults.append("the fallback is not the complete new image")
            if f.get("bootSequence") != a.raised:
                faults.append("the fallback's boot sequence is %s, not %d" % (f.get("bootSequence"), a.raised))
        else:
            choice = "nothing"
            faults.append("nothing to boot: %s" % r.stdout.strip()[:200])
        return choice, ["after log entry %d: %s" % (position, x) for x in faults]

    def settle(self):
        """Waits for the judgements and applies the rules of the position."""
        if self.pool is not None:
            for _ in range(self.slot_count):
                self.slots.acquire()
            for _ in range(self.slot_count):
                self.slots.release()
        for index, why in self.must_be_new.items():
            verdict = self.verdicts.get(index)
            if verdict is not None and verdict[0] != "new" and not verdict[1]:
                self.verdicts[index] = (verdict[0], ["%s, but it boots the %s image" % (why, verdict[0])])
                if self.first_fault is None:
                    self.first_fault = (index, self.verdicts[index][1][0])

    # --- the walk over the log -------------------------------------------------------
    def run(self, pool_jobs):
        if pool_jobs > 1:
            self.pool = concurrent.futures.ThreadPoolExecutor(pool_jobs)
            self.slot_count = pool_jobs * 2
            self.slots = threading.Semaphore(self.slot_count)
        try:
            self.walk()
            self.settle()
        finally:
            if self.pool is not None:
                self.pool.shutdown(wait=True)
                self.settle()

    def walk(self):
        space = self.space
        memo = {}
        pending = []
        w = -1
        last = len(self.entries) - 1
        after = max(0, self.success_index - 1)
        success_rule = "after log entry %d, a state after the sender's Success"
        # Before the first write: the disk as saved.
        if self.start_at < 0 and not self.visit(-1, [], memo,
                                                (success_rule % -1) if self.success_index == 0 else None):
            return
        for position, (kind, _, _, _, _) in enumerate(self.entries):
            rule = (success_rule % position) if position >= after else None
            judged = position >= self.start_at
            if kind == "F":
                for x in pending:
                    _, data, _, segs = self.writes[x]
                    apply(space.durable, 0, segs, data, len(data))
                    for p in pages_of(segs, len(data)):
                        space.digests[p] = digest(space.durable[p * BLOCK:(p + 1) * BLOCK])
                if any(self.writes[x][3] for x in pending):
                    memo = {}
                pending = []
                if judged and not self.visit(position, [], memo,
                                             rule if position < last else "the state with every write"):
                    return
                continue
            w += 1
            pending.append(w)
            if not judged:
                continue
            for what, chosen in self.candidates(pending):
                why = rule
                if position == last and what == "all":
                    why = "the state with every write"
                if not self.visit(position, chosen, memo, why):
                    return

    def summary(self):
        old = sum(1 for c, _ in self.verdicts.values() if c == "old")
        new = sum(1 for c, _ in self.verdicts.values() if c == "new")
        failing = [f for _, fs in self.verdicts.values() for f in fs]
        return old, new, failing


MUTATIONS = {
    # name: (what the log was made into, whether the checker must find a failing state in it)
    "noflush": ("with the log's flushes removed", True),
    "elsewhere": ("with the fallback's writes aimed at the running partition", True),
    "final-early": ("with the finalising write moved before the last block's flush", False),
}


def mutate(entries, success_index, how, a):
    """The log as a faulty burner would have written it, the Success point in it, and the first position whose
    states the change can reach."""
    marked = [(e, n < success_index) for n, e in enumerate(entries)]
    p2, p3, length = a.p2 * 512, a.p3 * 512, a.sectors * 512
    first = 0
    if how == "noflush":
        marked = [((k, o, d, False, t), before) for (k, o, d, _, t), before in marked if k != "F"]
        # What fails without flushes are the states from the sender's
        # Success on; the states before it can wait.
        first = max(0, sum(1 for _, before in marked if before) - 1)
    elif how == "elsewhere":
        marked = [((k, o - p3 + p2 if k == "W" and p3 <= o < p3 + length else o, d, f, t), before)
                  for (k, o, d, f, t), before in marked]
        first = next(n for n, (e, _) in enumerate(marked) if e[0] == "W" and p2 <= e[1] < p2 + length)
    elif how == "final-early":
        final = max(n for n, (e, _) in enumerate(marked) if e[0] == "W" and e[1] <= p3 + SEQ_OFFSET < e[1] + len(e[2]))
        last = p3 + length - BLOCK
        block = max(n for n, (e, _) in enumerate(marked) if e[0] == "W" and e[1] <= last < e[1] + len(e[2]))
        flush = next(n for n in range(block, len(marked)) if marked[n][0][0] == "F")
        if final > flush:
            marked.insert(flush, marked.pop(final))
        first = block
    return [e for e, _ in marked], sum(1 for _, before in marked if before), first


def scratch_folder(a):
    """A private folder for the judged states' partition files, on a tmpfs when one has room, else in --work.

    Every state is two partitions written and read back once: on a disk the
    model's direct read first writes the fresh file back, and then reads it
    from the disk, which made the judgements I/O-bound on a small machine."""
    size = len(a.running_bytes)
    need = (2 * a.jobs + 1) * size * 2  # a folder of two files for every worker, the running image, a margin
    try:
        with open("/proc/self/mounts") as f:
            shm = any(line.split()[1:3] == ["/dev/shm", "tmpfs"] for line in f)
        if shm:
            room = os.statvfs("/dev/shm")
            if room.f_bavail * room.f_frsize >= need:
                return tempfile.mkdtemp(prefix="updater-states.", dir="/dev/shm"), True
    except OSError:
        pass
    return a.work, False


def main():
    p = argparse.ArgumentParser()
    for name in ("log", "disk", "running-image", "new-image", "tools", "work"):
        p.add_argument("--" + name, required=True)
    for name in ("p2", "p3", "sectors"):
        p.add_argument("--" + name, type=int, required=True)
    p.add_argument("--success-time", type=float, required=True)
    p.add_argument("--jobs", type=int, default=max(1, min(8, len(os.sched_getaffinity(0)))))
    p.add_argument("--tear", type=int, default=4096, help="the step of the newest write's tears, in bytes")
    p.add_argument("--teeth", action="store_true")
    p.add_argument("--mutate", choices=tuple(MUTATIONS))
    a = p.parse_args()
    a.running_bytes = open(a.running_image, "rb").read()
    a.new_bytes = open(a.new_image, "rb").read()
    a.raised = int.from_bytes(a.running_bytes[SEQ_OFFSET:SEQ_OFFSET + 4], "little") + 1
    os.makedirs(a.work, exist_ok=True)
    a.scratch, private = scratch_folder(a)
    # A stop by signal still removes the folder (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        a.running_file = a.running_image
        if private:
            a.running_file = os.path.join(a.scratch, "running.img")
            shutil.copyfile(a.running_image, a.running_file)
        ok = judge_all(a)
    finally:
        if private:
            shutil.rmtree(a.scratch, ignore_errors=True)
    sys.exit(0 if ok else 1)


def judge_all(a):
    """The enumeration of the log and the checker's mutations: whether all passed."""
    start = time.monotonic()
    entries = read_log(a.log)
    success_index = sum(1 for e in entries if e[4] <= a.success_time)
    writes = sum(1 for e in entries if e[0] == "W")
    fua = sum(1 for e in entries if e[0] == "W" and e[3])
    flushes = len(entries) - writes
    ok = True
    if a.mutate is None:
        e = Enumeration(a, entries, success_index, "states")
        e.run(a.jobs)
        old, new, failing = e.summary()
        print("states: the write log of one install: %d writes (%d with FUA), %d flushes; the harness saw the "
              "sender's Success after entry %d of %d; the newest write torn every %d bytes"
              % (writes, fua, flushes, success_index, len(entries), a.tear))
        print("states: %d states a cut can leave, after each write and flush; %d distinct by the partitions' content, "
              "each judged: %d boot the old image, %d the new, %d fail; %.1f s, %d at a time"
              % (e.states, len(e.distinct), old, new, sum(1 for _, fs in e.verdicts.values() if fs),
                 time.monotonic() - start, a.jobs), flush=True)
        for f in failing[:20]:
            print("states: FAIL: " + f)
        ok = not failing and len(e.verdicts) == len(e.distinct)
        if ok:
            print("states: every one of %d distinct crash states of the install boots a verified image" % len(e.distinct))
    mutations = [a.mutate] if a.mutate else (list(MUTATIONS) if a.teeth else [])
    for how in mutations:
        t = time.monotonic()
        changed, index, first = mutate(entries, success_index, how, a)
        what, must_fail = MUTATIONS[how]
        e = Enumeration(a, changed, index, how)
        # Only the states the change can reach are judged; where the checker
        # must find a failing state, it stops at the first.
        e.start_at, e.stop_at_first = first, must_fail
        e.run(1 if must_fail else a.jobs)
        old, new, failing = e.summary()
        if failing:
            print("states: the checker's teeth, %s: %s among %d distinct states judged (%.1f s): %s"
                  % (what, "a failing state" if must_fail else "%d failing" % len(failing), len(e.distinct),
                     time.monotonic() - t, failing[0]))
        else:
            print("states: %s: no failing state among the %d distinct states it can reach (%d old, %d new; %.1f s)"
                  % (what, len(e.distinct), old, new, time.monotonic() - t))
            if must_fail:
                print("states: FAIL: the checker found no failing state in the log %s" % what)
                ok = False
    return ok


if __name__ == "__main__":
    main()
