#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The crash-state enumeration of the power-cut gate (states.py) on a
# hand-made write log of a small disk, without qemu, nbdkit or root: what
# each state a cut can leave holds, which states count as one, the rules
# after the sender's Success, and the faulty burners the checker makes of a
# log. The bootloader model is replaced by a record of each judged state:
# the new image boots where the fallback holds it whole, else the running
# image, whose partition must be unchanged.
#
#   python3 tests/board/states_test.py [-v]
import os
import tempfile
import types
import unittest

import states

KIB = 1024
BLOCK = states.BLOCK
# Two blocks a partition: a write may straddle a page, and the last block
# is not the first. The running partition follows a small root and the
# fallback follows the running one at once, as on the board.
SECTORS = 2 * BLOCK // 512
P2 = 16
P3 = P2 + SECTORS
LENGTH = SECTORS * 512
RUNNING_START, FALLBACK_START = P2 * 512, P3 * 512


def fill(char, size):
    return char.encode() * size


def W(offset, char, size, fua=False):
    return ("W", offset, fill(char, size), fua)


def F():
    return ("F", 0, b"", False)


# One install as the burner writes it: its blocks, a flush, the root's
# journal, the last block (twice: a block sent again), a flush, then the
# finalising write, block 0 again with the raised boot sequence, with FUA,
# and a flush.
INSTALL = [
    W(FALLBACK_START, "a", 64 * KIB),               # 0: block 0
    W(FALLBACK_START + 32 * KIB, "b", 64 * KIB),    # 1: across blocks 0 and 1
    F(),                                            # 2
    W(0, "j", 4 * KIB),                             # 3: the root, outside both partitions
    W(FALLBACK_START + BLOCK, "c", 64 * KIB),       # 4: the last block
    W(FALLBACK_START + BLOCK, "c", 64 * KIB),       # 5: the same bytes again
    F(),                                            # 6
    W(FALLBACK_START, "s", 64 * KIB, fua=True),     # 7: the finalising write
    F(),                                            # 8
]
RUNNING = fill("r", LENGTH)
# The fallback the install leaves: the new image with its raised boot sequence.
NEW = fill("s", 64 * KIB) + fill("c", 64 * KIB)
R = "rrrrrrrrrrrrrrrr|rrrrrrrrrrrrrrrr"


def picture(partition):
    """A partition drawn a character per 4 KiB (its byte, or "?" where they differ), "|" between blocks."""
    out = []
    for block in range(0, len(partition), BLOCK):
        chunks = (bytes(partition[at:at + 4 * KIB]) for at in range(block, block + BLOCK, 4 * KIB))
        out.append("".join(chr(c[0]) if c.count(c[:1]) == len(c) else "?" for c in chunks))
    return "|".join(out)


class Judged(states.Enumeration):
    """The enumeration, each distinct state recorded instead of booted by the model."""

    def __init__(self, *args):
        super().__init__(*args)
        self.held = []          # (position, running, fallback) of each distinct state, as judged
        self.visits = {}        # position -> states counted there

    def visit(self, position, chosen, memo, rule):
        self.visits[position] = self.visits.get(position, 0) + 1
        return super().visit(position, chosen, memo, rule)

    def run_model(self, job):
        index, position, p2_same, running, fallback = job
        assert index == len(self.held), "state %d judged out of turn" % index
        run = self.a.running_bytes if running is None else bytes(running)
        assert p2_same == (run == self.a.running_bytes)
        self.held.append((position, picture(run), picture(fallback)))
        if bytes(fallback) == self.a.new_bytes:
            return "new", []
        return "old", [] if p2_same else ["after log entry %d: the running image's partition changed" % position]


class Enumeration(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        disk = os.path.join(self.folder, "saved.img")
        with open(disk, "wb") as f:
            f.write(fill(".", RUNNING_START) + RUNNING + fill("o", LENGTH))
        self.a = types.SimpleNamespace(sectors=SECTORS, p2=P2, p3=P3, disk=disk, tear=16 * KIB,
                                       running_bytes=RUNNING, new_bytes=NEW)
        self.entries = self.logged(INSTALL)

    def logged(self, entries):
        """ENTRIES through a log file as the disk model writes it, with a last entry the cut left half written."""
        path = os.path.join(self.folder, "writes.log")
        with open(path, "wb") as f:
            for t, (kind, offset, data, fua) in enumerate(entries):
                f.write(states.LOG_ENTRY.pack(kind.encode(), bytes([states.LOG_FUA if fua else 0]), offset, len(data),
                                              float(t)))
                f.write(data)
            f.write(states.LOG_ENTRY.pack(b"W", b"\0", 0, 4 * KIB, float(len(entries))) + fill("x", 100))
        return states.read_log(path)

    def enumerate(self, entries, success_index, start_at=-1, stop_at_first=False):
        e = Judged(self.a, entries, success_index, "test")
        e.start_at, e.stop_at_first = start_at, stop_at_first
        e.run(1)
        return e

    def test_the_log_reads_back_as_written_up_to_a_torn_last_entry(self):
        self.assertEqual([(k, o, d, f) for k, o, d, f, _ in self.entries], INSTALL)
        self.assertEqual([t for *_, t in self.entries], [float(n) for n in range(len(INSTALL))])

    def test_each_distinct_state_a_cut_can_leave_holds_what_the_medium_may_hold(self):
        e = self.enumerate(self.entries, len(self.entries))
        # After each position: every write up to the last flush; of those
        # since, none, all, a prefix, all but one, or all with the newest
        # torn every 16 KiB; a write with FUA always. In the order first met.
        self.assertEqual(e.held, [
            (-1, R, "oooooooooooooooo|oooooooooooooooo"),   # the disk as saved
            (0, R, "aaaaaaaaaaaaaaaa|oooooooooooooooo"),    # all
            (0, R, "aaaaoooooooooooo|oooooooooooooooo"),    # torn at 16, 32, 48 KiB
            (0, R, "aaaaaaaaoooooooo|oooooooooooooooo"),
            (0, R, "aaaaaaaaaaaaoooo|oooooooooooooooo"),
            (1, R, "aaaaaaaabbbbbbbb|bbbbbbbboooooooo"),    # all
            (1, R, "oooooooobbbbbbbb|bbbbbbbboooooooo"),    # all but the first
            (1, R, "aaaaaaaabbbbaaaa|oooooooooooooooo"),    # torn: the older write shows where it stops
            (1, R, "aaaaaaaabbbbbbbb|oooooooooooooooo"),
            (1, R, "aaaaaaaabbbbbbbb|bbbboooooooooooo"),
            (4, R, "aaaaaaaabbbbbbbb|cccccccccccccccc"),    # on the flushed blocks
            (4, R, "aaaaaaaabbbbbbbb|ccccbbbboooooooo"),
            (4, R, "aaaaaaaabbbbbbbb|ccccccccoooooooo"),
            (4, R, "aaaaaaaabbbbbbbb|ccccccccccccoooo"),
            (7, R, "ssssssssssssssss|cccccccccccccccc"),    # with FUA: on the medium, never torn
        ])
        self.assertEqual(e.summary(), (14, 1, []))

    def test_states_that_hold_the_same_partitions_are_judged_once(self):
        e = self.enumerate(self.entries, len(self.entries))
        # Every candidate counts; a content met before is not judged again:
        # a flush, the root's journal (outside both partitions) and a block
        # written again with the same bytes add none.
        self.assertEqual(e.visits, {-1: 1, 0: 5, 1: 8, 2: 1, 3: 2, 4: 8, 5: 10, 6: 1, 7: 2, 8: 1})
        self.assertEqual((e.states, len(e.distinct), len(e.verdicts)), (39, 15, 15))
        self.assertEqual(len({(r, f) for _, r, f in e.held}), len(e.held))
        self.assertEqual(sorted({p for p, _, _ in e.held}), [-1, 0, 1, 4, 7])

    def test_every_state_from_the_senders_success_on_must_boot_the_new_image(self):
        # Success seen after the durable finalising write: every state from
        # then on boots the new image.
        self.assertEqual(self.enumerate(self.entries, 9).summary()[2], [])
        # Success seen before the finalising write: the flushed state before
        # it boots the old image, which the checker reports.
        self.assertEqual(self.enumerate(self.entries, 7).summary()[2],
                         ["after log entry 6, a state after the sender's Success, but it boots the old image"])

    def test_a_burner_without_flushes_is_caught_after_the_senders_success(self):
        changed, success, first = states.mutate(self.entries, len(self.entries), "noflush", self.a)
        self.assertEqual([(k, o, d, f) for k, o, d, f, _ in changed],
                         [w[:3] + (False,) for w in INSTALL if w[0] == "W"])
        self.assertEqual((success, first), (6, 5))
        e = self.enumerate(changed, success, first, stop_at_first=True)
        # Nothing ever reached the medium: the saved disk is a state after
        # Success, the first judged, and the walk stops there.
        self.assertEqual(e.held, [(5, R, "oooooooooooooooo|oooooooooooooooo")])
        self.assertEqual(e.first_fault,
                         (0, "after log entry 5, a state after the sender's Success, but it boots the old image"))

    def test_a_burner_that_writes_the_running_partition_is_caught_at_its_first_write(self):
        changed, success, first = states.mutate(self.entries, len(self.entries), "elsewhere", self.a)
        moved = RUNNING_START - FALLBACK_START
        self.assertEqual([o for _, o, _, _, _ in changed],
                         [o + moved if k == "W" and o >= FALLBACK_START else o for k, o, _, _ in INSTALL])
        self.assertEqual([(k, d, f) for k, _, d, f, _ in changed], [(k, d, f) for k, _, d, f in INSTALL])
        self.assertEqual((success, first), (len(INSTALL), 0))
        e = self.enumerate(changed, success, first, stop_at_first=True)
        self.assertEqual(e.held, [(0, R, "oooooooooooooooo|oooooooooooooooo"),
                                  (0, "aaaaaaaaaaaaaaaa|rrrrrrrrrrrrrrrr", "oooooooooooooooo|oooooooooooooooo")])
        self.assertEqual(e.first_fault, (1, "after log entry 0: the running image's partition changed"))

    def test_a_finalising_write_moved_before_the_last_blocks_flush_leaves_a_raised_fallback_without_it(self):
        changed, success, first = states.mutate(self.entries, len(self.entries), "final-early", self.a)
        # The finalising write before the flush of the last block's writes.
        order = (0, 1, 2, 3, 4, 5, 7, 6, 8)
        self.assertEqual([e[:4] for e in changed], [self.entries[n][:4] for n in order])
        self.assertEqual((success, first), (len(INSTALL), 5))
        early = "ssssssssssssssss|bbbbbbbboooooooo"
        self.assertNotIn(early, [f for _, _, f in self.enumerate(self.entries, len(self.entries)).held])
        e = self.enumerate(changed, success, first)
        self.assertEqual(min(p for p, _, _ in e.held), 5)
        self.assertIn((6, R, early), e.held)


class Apply(unittest.TestCase):
    """Where a write lands in the two partitions side by side, whole and torn."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        disk = os.path.join(folder.name, "saved.img")
        with open(disk, "wb") as f:
            f.write(fill(".", RUNNING_START) + RUNNING + fill("o", LENGTH) + fill(".", 4 * KIB))
        self.space = states.Space(types.SimpleNamespace(sectors=SECTORS, p2=P2, p3=P3), disk)

    def test_segments(self):
        end = RUNNING_START + LENGTH
        for what, offset, size, segments in [
            ("before the running partition", 0, 4 * KIB, []),
            ("into the running partition from the root", RUNNING_START - 4 * KIB, 8 * KIB, [(0, 4 * KIB, 8 * KIB)]),
            ("across both partitions", end - 4 * KIB, 8 * KIB,
             [(LENGTH - 4 * KIB, 0, 4 * KIB), (LENGTH, 4 * KIB, 8 * KIB)]),
            ("out of the fallback", FALLBACK_START + LENGTH - 4 * KIB, 8 * KIB, [(2 * LENGTH - 4 * KIB, 0, 4 * KIB)]),
            ("after the fallback", FALLBACK_START + LENGTH, 4 * KIB, []),
        ]:
            with self.subTest(what):
                self.assertEqual(self.space.segments(offset, bytes(size)), segments)
        self.assertEqual((self.space.pages, len(self.space.digests)), (4, 4))

    def test_a_write_whole_torn_and_into_one_page(self):
        data = fill("x", 4 * KIB) + fill("y", 4 * KIB)
        segments = self.space.segments(RUNNING_START + LENGTH - 4 * KIB, data)
        for what, keep, base, size, pages, expected in [
            ("whole", len(data), 0, 2 * LENGTH, [1, 2],
             "rrrrrrrrrrrrrrrr|rrrrrrrrrrrrrrrx|yooooooooooooooo|oooooooooooooooo"),
            ("torn within its second segment", 6 * KIB, 0, 2 * LENGTH, [1, 2],
             "rrrrrrrrrrrrrrrr|rrrrrrrrrrrrrrrx|?ooooooooooooooo|oooooooooooooooo"),
            ("torn at the partitions' border", 4 * KIB, 0, 2 * LENGTH, [1],
             "rrrrrrrrrrrrrrrr|rrrrrrrrrrrrrrrx|oooooooooooooooo|oooooooooooooooo"),
            ("into the fallback's first page alone", len(data), LENGTH, BLOCK, [1, 2], "yooooooooooooooo"),
        ]:
            with self.subTest(what):
                buf = bytearray(self.space.durable[base:base + size])
                states.apply(buf, base, segments, data, keep)
                self.assertEqual(picture(buf), expected)
                self.assertEqual(states.pages_of(segments, keep), pages)
        # The torn 4 KiB holds the first half of the write's second part.
        buf = bytearray(self.space.durable)
        states.apply(buf, 0, segments, data, 6 * KIB)
        self.assertEqual(bytes(buf[LENGTH:LENGTH + 4 * KIB]), fill("y", 2 * KIB) + fill("o", 2 * KIB))


if __name__ == "__main__":
    unittest.main()
