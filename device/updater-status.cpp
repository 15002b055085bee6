// SPDX-License-Identifier: MIT
// updater-status: what the device's two firmware partitions hold, which
// one boots next, and whether an install can start now, and why not.
#include "cli/ToolOptions.h"
#include "platform/ipc/Readiness.h"
#include "platform/json/JsonString.h"
#include "platform/notify/UnitStatus.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/ReadAccess.h"
#include "storage/MediumRead.h"
#include "storage/Storage.h"
#include "update/BootParams.h"
#include "update/BootSelection.h"
#include "update/FirmwareHeader.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads two partition paths from the kernel command line, inspects each partition, and prints the
// boot choice and the install check as text or as one JSON object. main fills a two-element Slot
// array, running at index 0 and fallback at index 1, and the functions that take the array rely on
// that order. checkInstall gathers its findings in one InstallCheck, which both output forms read.
// The --cmdline option sets cmdlinePath, so the options must be parsed before the first lookUp.
constexpr int kExitFailure = 1;
// Size of the buffer lookUp hands to getCmdlineParam: a path and its terminating null must fit in
// it.
constexpr uint32_t kPathCapacity = 256;

// UPDATER_MQTT_KEY_DIR is joined to the literals beside it, so it must be a macro that expands to
// a string literal. The image size is spelled out in digits here and does not follow kImageSize.
const char kUsage[] =
    "usage: updater-status [--json] [--cmdline FILE] [--key-dir DIR]\n"
    "\n"
    "Shows the running partition (\"header=\" on the kernel command line) and the\n"
    "fallback partition (\"fallback=\"): the version, boot sequence number and\n"
    "whether each is bootable by the daemon's own rules (block 0 accepted, and the\n"
    "checksum over the whole partition verifies), and which one a bootloader boots\n"
    "next: the newer boot sequence number among the bootable images (the running\n"
    "one when the numbers are equal).\n"
    "\n"
    "Then whether an install can start now, and why not: readiness (the\n"
    "shared-memory marker the daemon waits for), the daemon's status line (as\n"
    "systemctl show gives it), the fallback partition's size (an image's 14876672\n"
    "bytes; the daemon refuses another size at block 0) and storage (not the\n"
    "running image's, and storage the daemon can identify), and whether the\n"
    "calling user may read the sending key (FirmwareSender.key), or which group\n"
    "to join.\n"
    "  --json          one JSON object, for scripts\n"
    "  --cmdline FILE  read the command line from FILE, not /proc/cmdline\n"
    "  --key-dir DIR   the key folder (default " UPDATER_MQTT_KEY_DIR ")\n"
    "Exit status: 0 shown; 1 the command line cannot be read or names neither\n"
    "partition, or a partition cannot be read (then no next boot is named);\n"
    "2 bad usage.\n";

constexpr char kProgram[] = "updater-status";

// An aggregate that lookUp fills by position: a member inserted or moved changes what each
// initializer sets.
struct Slot {
    const char* role;  // "running" or "fallback"
    const char* key;   // its boot parameter
    // Stays false when the parameter is missing or has an empty value; image then holds only its
    // defaults and describes no partition.
    bool named = false;
    PartitionImage image;
};

// A parameter with nothing after its "=" counts as not named, so inspectPartition is not called
// with an empty path. Both output forms use this one inspection.
Slot lookUp(const char* role, const char* key) {
    Slot slot{role, key, false, {}};
    char path[kPathCapacity];
    if (getCmdlineParam(key, path, sizeof path) && path[0] != '\0') {
        slot.named = true;
        slot.image = inspectPartition(path);
    }
    return slot;
}

// Returns null for None and Unknown, so a caller must test the result or, as printText does, call
// it only for the other two.
const char* choiceName(BootChoice choice) {
    switch (choice) {
        case BootChoice::Running: return "running";
        case BootChoice::Fallback: return "fallback";
        case BootChoice::None:
        case BootChoice::Unknown: break;
    }
    return nullptr;
}

const char* jsonBool(bool value) { return value ? "true" : "false"; }

// Whether an install can start now: what the daemon checks before it burns
// block 0, and what keeps it from taking block 0 at all.
struct InstallCheck {
    Readiness readiness = Readiness::Absent;
    UnitStatus unit;
    std::optional<uint64_t> fallbackSize;  // when the fallback could be read
    std::optional<bool> storageOk;         // null: not looked at (no fallback to open)
    std::string storage;                   // what the storage check found
    std::string keyPath;
    // Only shown: neither canStart nor the two lists below depend on it.
    ReadAccess key;
    std::vector<std::string> blockers;     // why an install cannot start
    std::vector<std::string> unknowns;     // what could not be told

    // false: it cannot; true: nothing stands in the way; null: nothing
    // known stands in the way, but something could not be told.
    std::optional<bool> canStart() const {
        if (!blockers.empty()) return false;
        if (!unknowns.empty()) return std::nullopt;
        return true;
    }
};

// The switch has no default, so a compiler that checks enum switches can point out a new Readiness
// value that lacks a name.
const char* readinessName(Readiness r) {
    switch (r) {
        case Readiness::Published: return "published";
        case Readiness::Absent: return "absent";
        case Readiness::Untrusted: return "untrusted";
        case Readiness::NotTheMarker: return "notTheMarker";
    }
    return "unknown";
}

// Major 8 and minor 1 give "8:1", the form Linux uses for the names under /sys/dev/block.
std::string deviceNumber(dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); }

// Why a trace stopped, in the daemon's terms.
std::string untraced(Storage::Trace trace, const Storage& storage) {
    switch (trace) {
        case Storage::Trace::Known: break;
        case Storage::Trace::Untraceable: return "a link of its storage cannot be followed";
        case Storage::Trace::UnknownFileSystem:
            return "it lies on a file system whose storage cannot be mapped (device " +
                   deviceNumber(storage.stoppedAt()) + ")";
        case Storage::Trace::UnknownDevice:
            return "a block device that is neither a disk, a partition, a loop device nor an MTD device (device " +
                   deviceNumber(storage.stoppedAt()) + ")";
    }
    return "";
}

// The running-image guard's view of the fallback, as the daemon takes it
// at block 0: its storage identified, the running image's identified, and
// the two apart. Read-only: the write's reach is traced from a descriptor
// opened for reading.
void checkStorage(const Slot slots[2], InstallCheck& check) {
    const Slot& running = slots[0];
    const Slot& fallback = slots[1];
    if (!fallback.named) {
        check.storage = "no \"fallback=\" on the command line: nothing to burn";
        check.storageOk = false;
        return;
    }
    // What the path names is known only after fstat, so the flags guard the open itself:
    // O_NONBLOCK keeps a FIFO without a writer from hanging it, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const FileDescriptor target(::open(fallback.image.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!target || ::fstat(target.get(), &st) != 0) {
        check.storage = std::string("cannot be opened: ") + std::strerror(errno);
        check.storageOk = false;
        return;
    }
    if (!isPartitionStorage(st)) {
        check.storage = "not a regular file, block device or MTD partition";
        check.storageOk = false;
        return;
    }
    Storage reach;
    // Only a complete trace will do: with an incomplete one, an overlap with the running image
    // could not be ruled out.
    if (const Storage::Trace trace = reach.describeWrite(target.get()); trace != Storage::Trace::Known) {
        check.storage = "not identified: " + untraced(trace, reach) + "; the daemon burns nothing";
        check.storageOk = false;
        return;
    }
    // Unless "header=" leads to an accepted block 0, nothing shows that its path is the running
    // image, and storage apart from it would prove nothing.
    if (!running.named || !running.image.hasHeader || !running.image.block0Ok) {
        check.storage = "the running image is not identified (\"header=\" " +
                        std::string(running.named ? "holds no image's block 0" : "missing") +
                        "); the daemon burns nothing";
        check.storageOk = false;
        return;
    }
    const FileDescriptor header(::open(running.image.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    Storage runningImage;
    // A failed open is folded into Untraceable so that one test covers both; the message below
    // looks at header again to tell them apart.
    const Storage::Trace trace = header ? runningImage.describeDependencies(header.get()) : Storage::Trace::Untraceable;
    if (trace != Storage::Trace::Known) {
        check.storage = "the running image's storage is not identified: " +
                        (header ? untraced(trace, runningImage) : std::string("cannot be opened: ") + std::strerror(errno)) +
                        "; the daemon burns nothing";
        check.storageOk = false;
        return;
    }
    // Compares what a write to the fallback reaches with what the running image depends on.
    // Comparing paths would not do, since two different paths can lead to the same storage.
    if (reach.overlaps(runningImage)) {
        check.storage = "the running image's storage: the daemon refuses to burn it";
        check.storageOk = false;
        return;
    }
    check.storage = "apart from the running image's";
    check.storageOk = true;
}

// Does not stop at the first blocker: readiness, unit, size and storage are each looked at, so
// several reasons can be listed at once, in the order of the tests here.
InstallCheck checkInstall(const Slot slots[2], const std::string& keyDir) {
    InstallCheck check;
    check.readiness = readReadiness();
    if (check.readiness != Readiness::Published)
        check.blockers.push_back(std::string("readiness ") + describeReadiness(check.readiness));

    check.unit = readUnitStatus("updater.service");
    const UnitStatus& u = check.unit;
    if (u.running()) {
        // These literals must equal the daemon's status text exactly; if its wording changes, the
        // comparison fails silently and the blocker is not listed. Any other non-empty text adds
        // neither a blocker nor an unknown.
        if (u.statusText == "waiting for the system to be ready")
            check.blockers.push_back("the daemon waits for the system to be ready");
        else if (u.statusText == "broker unreachable: reconnecting")
            check.blockers.push_back("the daemon cannot reach the broker");
        else if (u.statusText.empty())
            check.unknowns.push_back("the daemon shows no status line");
    } else if (u.known && u.loadState == "not-found") {
        // An unknown and not a blocker: a daemon can also run without a systemd unit.
        check.unknowns.push_back("there is no updater.service here");
    } else if (u.known) {
        check.blockers.push_back("the daemon is not running (updater.service is " + u.activeState + ")");
    } else {
        check.unknowns.push_back("the daemon's status line cannot be read here (" + u.problem + ")");
    }

    const PartitionImage& fallback = slots[1].image;
    // named comes first because an unnamed slot's image holds no real size. For an unreadable
    // fallback the size stays empty and adds no blocker; checkStorage makes its own attempt to
    // open it.
    if (slots[1].named && fallback.readable()) {
        check.fallbackSize = fallback.size;
        if (fallback.size != kImageSize)
            check.blockers.push_back("the fallback partition is " + std::to_string(fallback.size) +
                                     " bytes, not an image's " + std::to_string(kImageSize) +
                                     ": the daemon refuses it at block 0");
    }
    checkStorage(slots, check);
    // Comparing the optional with false holds only when it has a value and that value is false.
    // Writing !check.storageOk would instead test whether a value is present.
    if (check.storageOk == false) check.blockers.push_back("the fallback's storage: " + check.storage);

    check.keyPath = keyDir + "/FirmwareSender.key";
    // The verdict goes into neither list, so canStart can be true while the calling user cannot
    // read the key.
    check.key = readAccess(check.keyPath);
    return check;
}

// The tests run in the same order as in checkInstall, so the text agrees with the listed reasons.
// "not-found" must come before the plain known test, or an absent unit would be described as one
// that is not running.
std::string statusLineText(const UnitStatus& u) {
    if (u.running())
        return u.statusText.empty() ? "updater.service is " + u.activeState + ", with no status line"
                                    : u.statusText;
    if (u.known && u.loadState == "not-found")
        return "no updater.service here: its log (journalctl -u updater, or wherever its standard error goes) "
               "tells its state";
    if (u.known)
        return "not running: updater.service is " + u.activeState + " (systemctl status updater, journalctl -u updater)";
    return "cannot be read here (" + u.problem + "): see journalctl -u updater, or wherever its standard error goes";
}

// A verdict other than Readable and Missing ends at the last line, where readAccessAdvice says
// what to do.
std::string keyText(const InstallCheck& c) {
    if (c.key.verdict == ReadAccess::Verdict::Readable) return c.keyPath + ": readable by " + c.key.user;
    if (c.key.verdict == ReadAccess::Verdict::Missing)
        return c.keyPath + ": missing (the device's provisioning, updater-provision, makes it)";
    return c.keyPath + ": not readable by " + c.key.user + ": " + readAccessAdvice(c.key);
}

// The separator goes in front of a part once out holds text: "a" and "b" give "a; b", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

void printInstallText(const InstallCheck& c) {
    const std::optional<bool> can = c.canStart();
    // An empty optional equals neither true nor false, so the undecided case falls to the last
    // branch, where unknowns has at least one entry.
    if (can == true)
        std::printf("install:  can start\n");
    else if (can == false)
        std::printf("install:  cannot start: %s\n", joined(c.blockers).c_str());
    else
        std::printf("install:  nothing known stands in the way, but %s\n", joined(c.unknowns).c_str());
    std::printf("  readiness    %s\n", describeReadiness(c.readiness));
    std::printf("  daemon       %s\n", statusLineText(c.unit).c_str());
    // The text for a wrong size is a temporary string whose c_str stays valid until the whole
    // printf call ends. Storing that pointer in a variable first would leave it dangling.
    if (c.fallbackSize)
        std::printf("  fallback     %" PRIu64 " bytes%s\n", *c.fallbackSize,
                    *c.fallbackSize == kImageSize ? ", an image's size"
                                                  : (", not an image's " + std::to_string(kImageSize) +
                                                     ": refused at block 0").c_str());
    else
        std::printf("  fallback     size unknown (not read)\n");
    std::printf("  storage      %s\n", c.storage.c_str());
    std::printf("  sending key  %s\n", keyText(c).c_str());
}

// out starts with the bracket, one character, so a size above 1 means an item is already there. No
// parts give [], and x and y give ["x","y"].
std::string jsonStrings(const std::vector<std::string>& parts) {
    std::string out = "[";
    for (const std::string& p : parts) out += (out.size() > 1 ? "," : "") + jsonString(p);
    return out + "]";
}

std::string installJson(const InstallCheck& c) {
    const std::optional<bool> can = c.canStart();
    std::string out = "{\"canStart\":" + std::string(can ? jsonBool(*can) : "null");
    out += ",\"reasons\":" + jsonStrings(c.blockers);
    out += ",\"unknown\":" + jsonStrings(c.unknowns);
    out += ",\"readiness\":" + jsonString(readinessName(c.readiness));
    out += ",\"unit\":";
    // Either branch completes the "unit" value begun above; the second writes null and then adds
    // "unitProblem" as a member of its own.
    if (c.unit.known)
        out += "{\"loadState\":" + jsonString(c.unit.loadState) + ",\"activeState\":" + jsonString(c.unit.activeState) +
               ",\"statusText\":" + jsonString(c.unit.statusText) + "}";
    else
        out += "null,\"unitProblem\":" + jsonString(c.unit.problem);
    out += ",\"fallbackSize\":" + (c.fallbackSize ? std::to_string(*c.fallbackSize) : std::string("null"));
    out += ",\"fallbackSizeOk\":" + std::string(c.fallbackSize ? jsonBool(*c.fallbackSize == kImageSize) : "null");
    out += ",\"storageOk\":" + std::string(c.storageOk ? jsonBool(*c.storageOk) : "null");
    out += ",\"storage\":" + jsonString(c.storage);
    const bool readable = c.key.verdict == ReadAccess::Verdict::Readable;
    out += ",\"sendingKey\":{\"path\":" + jsonString(c.keyPath) + ",\"user\":" + jsonString(c.key.user) +
           ",\"readable\":" + jsonBool(readable);
    // "advice" and "group" are left out when they do not apply, where other members turn null, so
    // a script must test for their presence.
    if (!readable) out += ",\"advice\":" + jsonString(readAccessAdvice(c.key));
    if (!c.key.group.empty()) out += ",\"group\":" + jsonString(c.key.group);
    return out + "}}";
}

// Each slot's entry ends in a comma, which is valid JSON only because "install" and "nextBoot"
// follow.
void printJson(const Slot slots[2], BootChoice next, const InstallCheck& install) {
    std::string out = "{";
    for (int i = 0; i < 2; ++i) {
        const Slot& s = slots[i];
        const PartitionImage& im = s.image;
        out += jsonString(s.role) + ":";
        if (!s.named) {
            out += "null,";
            continue;
        }
        // New members go before "version": scripts match the run from
        // "version" to "checksumOk" at the object's end.
        out += "{\"path\":" + jsonString(im.path);
        out += ",\"readable\":" + std::string(jsonBool(im.readable()));
        if (!im.readable()) out += ",\"problem\":" + jsonString(im.problem);
        out += ",\"size\":" + (im.readable() ? std::to_string(im.size) : std::string("null"));
        // Null means that there was no header to judge; false means that one was read and refused.
        out += ",\"block0Ok\":" + std::string(im.hasHeader ? jsonBool(im.block0Ok) : "null");
        out += ",\"bootable\":" + std::string(jsonBool(im.bootable));
        if (im.hasImage()) {
            out += ",\"version\":" + jsonString(FirmwareHeader::versionString(im.header));
            out += ",\"bootSequence\":" + std::to_string(im.header.bootSequence);
        } else {
            out += ",\"version\":null,\"bootSequence\":null";
        }
        // Unknown (null) when the partition could not be read: no checksum was computed.
        out += ",\"checksumOk\":" + std::string(im.readable() ? jsonBool(im.checksumOk) : "null") + "},";
    }
    // Before "nextBoot", which stays last.
    out += "\"install\":" + installJson(install) + ",";
    const char* name = choiceName(next);
    out += "\"nextBoot\":" + (name != nullptr ? jsonString(name) : std::string("null")) + "}\n";
    std::fputs(out.c_str(), stdout);
}

// Returns as soon as nothing more can be said about the partition. The role is padded to nine
// columns, so the ten blanks before each detail line up with the path.
void printSlot(const Slot& s) {
    const PartitionImage& im = s.image;
    if (!s.named) {
        std::printf("%-9s (no \"%s\" on the command line)\n", s.role, s.key);
        return;
    }
    std::printf("%-9s %s\n", s.role, im.path.c_str());
    if (!im.readable()) {
        std::printf("          cannot be read: %s\n", im.problem.c_str());
        return;
    }
    if (!im.hasHeader) {
        std::printf("          no image: %" PRIu64 " bytes, less than a header\n", im.size);
        return;
    }
    if (im.blank) {
        std::printf("          no image: block 0 %s\n",
                    im.header.magic == 0 ? "blank (all 0x00)" : "erased (all 0xFF)");
    } else {
        std::printf("          version %s, boot sequence %" PRIu32 ", checksum %s\n",
                    FirmwareHeader::versionString(im.header), im.header.bootSequence,
                    im.checksumOk ? "ok" : "MISMATCH");
        if (!im.block0Ok) std::printf("          block 0 REJECTED (magic or size words): not bootable\n");
    }
    // Reached for blank and for filled partitions alike; only an unreadable one or one shorter
    // than a header has returned before this.
    if (im.size != kImageSize)
        std::printf("          %" PRIu64 " bytes, not an image's %" PRIu32
                    ": the checksum covers the whole partition%s\n",
                    im.size, kImageSize, im.checksumOk ? "" : " and cannot match an image's");
}

// --json when there is nothing to show: the same object, every member
// null, and why under "problem", so that a script always gets one object.
void printJsonProblem(const std::string& problem) {
    std::fputs(("{\"running\":null,\"fallback\":null,\"nextBoot\":null,\"problem\":" + jsonString(problem) + "}\n").c_str(),
               stdout);
}

void printText(const Slot slots[2], BootChoice next) {
    for (int i = 0; i < 2; ++i) printSlot(slots[i]);
    switch (next) {
        case BootChoice::Running:
        case BootChoice::Fallback:
            std::printf("next boot: %s (%s)\n", choiceName(next),
                        slots[next == BootChoice::Running ? 0 : 1].image.path.c_str());
            break;
        case BootChoice::None: std::printf("next boot: none (no bootable image)\n"); break;
        case BootChoice::Unknown: std::printf("next boot: unknown (a partition cannot be read)\n"); break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Starting at 256 keeps the long-only options clear of character codes: 'h', and the ':' and
    // '?' that getopt_long returns for errors.
    enum : int { kJson = 256, kCmdline, kVersion, kKeyDir };
    static const option kLongOptions[] = {
        {"json", no_argument, nullptr, kJson},       {"cmdline", required_argument, nullptr, kCmdline},
        {"key-dir", required_argument, nullptr, kKeyDir},
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    bool json = false;
    std::string keyDir = UPDATER_MQTT_KEY_DIR;
    // Silences getopt_long's own messages, as optionError reports instead. The colon that opens
    // the option string makes a missing argument come back as ':' and not as '?'.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case kJson: json = true; break;
        case kCmdline: cmdlinePath = optarg; break;
        case kKeyDir: keyDir = optarg; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case kVersion: return printVersion(kProgram);
        default: return optionError(kProgram, c, argv, kLongOptions);
        }
    }
    if (optind < argc) return usageError(kProgram, "unexpected argument '" + std::string(argv[optind]) + "'");
    const char* why = nullptr;
    std::string problem;
    // Opens the command line only to learn whether that works; the temporary descriptor is closed
    // again once the condition is evaluated.
    if (!FileDescriptor(openCmdline(&why))) problem = std::string("cannot open ") + cmdlinePath + ": " + why;
    const Slot slots[2] = {lookUp("running", "header="), lookUp("fallback", "fallback=")};
    // The test for an empty problem keeps the open error from being replaced by this message. One
    // named partition is enough to go on.
    if (problem.empty() && !slots[0].named && !slots[1].named)
        problem = std::string(cmdlinePath) + " names neither \"header=\" nor \"fallback=\"";
    if (!problem.empty()) {
        if (json) printJsonProblem(problem);
        std::fprintf(stderr, "updater-status: %s\n", problem.c_str());
        return kExitFailure;
    }
    const BootChoice next = chooseBoot(slots[0].image, slots[1].image);
    const InstallCheck install = checkInstall(slots, keyDir);
    if (json) {
        printJson(slots, next, install);
    } else {
        printText(slots, next);
        printInstallText(install);
    }
    // The status tells only whether the partitions could be read: a blocked install or the lack of
    // a bootable image does not change it. The loop does not stop early, so two unreadable
    // partitions give two messages.
    int status = 0;
    for (const Slot& s : slots)
        if (!s.image.readable()) {
            std::fprintf(stderr, "updater-status: cannot read the %s partition %s: %s; no next boot named\n", s.role,
                         s.image.path.c_str(), s.image.problem.c_str());
            status = kExitFailure;
        }
    return status;
}
