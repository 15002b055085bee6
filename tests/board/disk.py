# SPDX-License-Identifier: MIT
# An nbdkit plugin (Debian's nbdkit-plugin-python): the emulated board's
# disk with the volatile write cache of a flash device. A write is
# acknowledged at once and held in memory; reads see it; only a flush makes
# it durable in the file. At a power cut the held writes are lost, or, with
# tear=1, a seeded part of them reaches the file first (any subset of the
# writes, each cut after a seeded number of sectors), as a cache that
# writes back in its own order leaves it.
#
#   nbdkit -f -U SOCK python tests/board/disk.py file=DISK
#       [fallback=START:LENGTH] [cut=K:DELAY_MS] [seed=S] [tear=0|1]
#       [qemu-pidfile=FILE] [cutfile=FILE] [record=FILE] [flush-on-close=1]
#       [log=FILE] [throttle=BYTES_PER_S]
#
# The cut is made here, where the disk's progress is seen without delay:
# DELAY_MS after the K-th 64 KiB of writes to the fallback range became
# durable (K = 0: after the first write to it); with cut=K:0:written at the
# flush that follows the write of the K-th 64 KiB, before it is done (the
# write was acknowledged and sits in the cache); or as soon as CUTFILE
# exists, the plugin kills qemu (SIGKILL, from qemu's pidfile), stops
# answering, applies what the cut leaves, writes a JSON record of the disk's
# state at the cut to RECORD and exits.
#
# With log=FILE every write the guest sends (its offset, its bytes, whether
# it came with FUA) and every flush is appended to FILE, in order, each with
# the host's monotonic clock at its arrival: the write log from which
# states.py enumerates the states a cut can leave. An entry is
# LOG_ENTRY (kind b"W" or b"F", flags, offset, length, time) followed by the
# write's bytes.
#
# With throttle=BYTES_PER_S the writes to the fallback range take the time
# a flash of that rate takes to program them (the bytes of the range, one
# write after the other); the rest of the disk, the root's journal among
# it, runs at full speed. Requests are then served in parallel, so that a
# write that waits holds up no other.
import builtins
import json
import os
import random
import signal
import struct
import threading
import time

import nbdkit

API_VERSION = 2
BLOCK = 65536
SECTOR = 512
LOG_ENTRY = struct.Struct("<ccQId")
LOG_FUA = 1

conf = {"file": None, "fallback": "0:0", "cut": None, "seed": "0", "tear": "0",
        "qemu-pidfile": None, "cutfile": None, "record": None, "flush-on-close": "0", "log": None,
        "throttle": None}
state = {
    "fd": -1, "size": 0, "pending": [], "durable_fallback": 0, "written_fallback": 0, "first_fallback_write": None,
    "dead": False, "started": False, "timer": None, "flushes": 0, "log": None,
    "flash_free": 0.0,
}
lock = threading.Lock()


def config(key, value):
    if key not in conf:
        raise RuntimeError("unknown parameter " + key)
    conf[key] = value


def config_complete():
    if conf["file"] is None:
        raise RuntimeError("file= is required")
    state["fd"] = os.open(conf["file"], os.O_RDWR)
    state["size"] = os.fstat(state["fd"]).st_size
    start, length = (int(x) for x in conf["fallback"].split(":"))
    state["fallback"] = (start, start + length)
    if conf["cut"] is not None:
        k, delay, *on = conf["cut"].split(":")
        state["cut"] = (int(k), float(delay) / 1000.0, on == ["written"])
    if conf["log"] is not None:
        state["log"] = builtins.open(conf["log"], "wb")


def thread_model():
    if conf["throttle"] is not None:
        return nbdkit.THREAD_MODEL_PARALLEL
    return nbdkit.THREAD_MODEL_SERIALIZE_ALL_REQUESTS


def open(readonly):  # nbdkit's callback; files are opened with builtins.open
    with lock:
        if not state["started"]:
            state["started"] = True
            if conf["cutfile"] is not None:
                threading.Thread(target=watch_cutfile, daemon=True).start()
    return 1


def close(h):
    with lock:
        if conf["flush-on-close"] == "1":
            apply_pending()
        if state["log"] is not None:
            state["log"].flush()


def get_size(h):
    return state["size"]


def can_write(h):
    return True


def can_flush(h):
    return True


def can_fua(h):
    # A write with FUA is a write and a flush (as nbdkit would emulate it),
    # but the log tells it from a write followed by a flush.
    return nbdkit.FUA_NATIVE


def can_multi_conn(h):
    return False


def halt():
    # After the cut nothing is answered any more; the process ends soon.
    while True:
        time.sleep(1)


def pread(h, buf, offset, flags):
    with lock:
        if state["dead"]:
            halt()
        data = bytearray(os.pread(state["fd"], len(buf), offset))
        end = offset + len(buf)
        for woff, wdata in state["pending"]:
            lo, hi = max(offset, woff), min(end, woff + len(wdata))
            if lo < hi:
                data[lo - offset:hi - offset] = wdata[lo - woff:hi - woff]
        buf[:] = data


def fallback_overlap(offset, length):
    lo, hi = state["fallback"]
    return max(0, min(hi, offset + length) - max(lo, offset))


def log_entry(kind, flags=0, offset=0, data=b"", arrived=None):
    # The time is the request's arrival: a throttled write is logged once
    # programmed, with the time the guest sent it.
    if state["log"] is not None:
        t = time.monotonic() if arrived is None else arrived
        state["log"].write(LOG_ENTRY.pack(kind, bytes([flags]), offset, len(data), t))
        state["log"].write(data)


def program(offset, length):
    """Waits as long as the flash takes to program the write's bytes in the fallback range, after those before."""
    overlap = fallback_overlap(offset, length)
    if conf["throttle"] is None or overlap == 0:
        return
    with lock:
        start = max(time.monotonic(), state["flash_free"])
        state["flash_free"] = done = start + overlap / float(conf["throttle"])
    time.sleep(max(0.0, done - time.monotonic()))


def pwrite(h, buf, offset, flags):
    fua = bool(flags & nbdkit.FLAG_FUA)
    arrived = time.monotonic()
    program(offset, len(buf))
    with lock:
        if state["dead"]:
            halt()
        data = bytes(buf)
        log_entry(b"W", LOG_FUA if fua else 0, offset, data, arrived)
        state["pending"].append((offset, data))
        overlap = fallback_overlap(offset, len(buf))
        if overlap > 0:
            state["written_fallback"] += overlap
            if state["first_fallback_write"] is None:
                state["first_fallback_write"] = time.monotonic()
            arm_cut(state["written_fallback"] // BLOCK, written=True)
        if fua:
            flush_locked()


def apply_pending():
    for woff, wdata in state["pending"]:
        os.pwrite(state["fd"], wdata, woff)
    state["pending"] = []


def flush(h, flags):
    with lock:
        if state["dead"]:
            halt()
        flush_locked(logged=True)


def flush_locked(logged=False):
    if state.get("cut_at_flush"):
        cut_locked("planned")
    if logged:
        log_entry(b"F")
    before = state["durable_fallback"] // BLOCK
    for woff, wdata in state["pending"]:
        state["durable_fallback"] += fallback_overlap(woff, len(wdata))
    apply_pending()
    state["flushes"] += 1
    after = state["durable_fallback"] // BLOCK
    if after > before:
        arm_cut(after, written=False)


def arm_cut(blocks, written):
    # Under the lock. Durable K = 0 is the first write.
    if "cut" not in state or state["timer"] is not None:
        return
    k, delay, on_written = state["cut"]
    if on_written and written and blocks >= k:
        state["cut_at_flush"] = True
        return
    if on_written or (written and k > 0) or (not written and k == 0):
        return
    if blocks >= k:
        state["timer"] = threading.Timer(delay, cut, args=("planned",))
        state["timer"].daemon = True
        state["timer"].start()


def watch_cutfile():
    while not os.path.exists(conf["cutfile"]):
        time.sleep(0.005)
    cut("requested")


def cut(why):
    with lock:
        if not state["dead"]:
            cut_locked(why)


def cut_locked(why):
    state["dead"] = True
    killed = False
    if conf["qemu-pidfile"] is not None:
        try:
            with builtins.open(conf["qemu-pidfile"]) as f:
                os.kill(int(f.read().strip()), signal.SIGKILL)
                killed = True
        except (OSError, ValueError):
            pass
    pending = state["pending"]
    applied = applied_bytes = 0
    if conf["tear"] == "1" and pending:
        rng = random.Random(int(conf["seed"]))
        for woff, wdata in pending:
            if rng.random() < 0.5:
                continue
            sectors = max(1, len(wdata) // SECTOR)
            keep = rng.randint(1, sectors) * SECTOR
            os.pwrite(state["fd"], wdata[:keep], woff)
            applied += 1
            applied_bytes += min(keep, len(wdata))
    os.fsync(state["fd"])
    first = state["first_fallback_write"]
    record = {
        "why": why, "qemuKilled": killed,
        "durableFallbackBytes": state["durable_fallback"],
        "durableFallbackBlocks": state["durable_fallback"] // BLOCK,
        "pendingWrites": len(pending), "pendingBytes": sum(len(d) for _, d in pending),
        "pendingFallbackBytes": sum(fallback_overlap(o, len(d)) for o, d in pending),
        "tornWritesApplied": applied, "tornBytesApplied": applied_bytes,
        "msSinceFirstFallbackWrite": None if first is None else round((time.monotonic() - first) * 1000),
        "flushes": state["flushes"],
    }
    if conf["record"] is not None:
        with builtins.open(conf["record"], "w") as f:
            json.dump(record, f)
    if state["log"] is not None:
        state["log"].close()
    os._exit(0)
