// SPDX-License-Identifier: MIT
// updater-status: what the device's two firmware partitions hold and which
// one boots next.
#include "cli/ToolOptions.h"
#include "platform/json/JsonString.h"
#include "platform/posix/FileDescriptor.h"
#include "update/BootParams.h"
#include "update/BootSelection.h"
#include "update/FirmwareHeader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int kExitFailure = 1;
constexpr uint32_t kPathCapacity = 256;

const char kUsage[] =
    "usage: updater-status [--json] [--cmdline FILE]\n"
    "\n"
    "Shows the running partition (\"header=\" on the kernel command line) and the\n"
    "fallback partition (\"fallback=\"): the version, boot sequence number and\n"
    "whether each is bootable by the daemon's own rules (block 0 accepted, and the\n"
    "checksum over the whole partition verifies), and which one a bootloader boots\n"
    "next: the newer boot sequence number among the bootable images (the running\n"
    "one when the numbers are equal).\n"
    "  --json          one JSON object, for scripts\n"
    "  --cmdline FILE  read the command line from FILE, not /proc/cmdline\n"
    "Exit status: 0 shown; 1 the command line cannot be read or names neither\n"
    "partition, or a partition cannot be read (then no next boot is named);\n"
    "2 bad usage.\n";

constexpr char kProgram[] = "updater-status";

struct Slot {
    const char* role;  // "running" or "fallback"
    const char* key;   // its boot parameter
    bool named = false;
    PartitionImage image;
};

Slot lookUp(const char* role, const char* key) {
    Slot slot{role, key, false, {}};
    char path[kPathCapacity];
    if (getCmdlineParam(key, path, sizeof path) && path[0] != '\0') {
        slot.named = true;
        slot.image = inspectPartition(path);
    }
    return slot;
}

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

void printJson(const Slot slots[2], BootChoice next) {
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
    const char* name = choiceName(next);
    out += "\"nextBoot\":" + (name != nullptr ? jsonString(name) : std::string("null")) + "}\n";
    std::fputs(out.c_str(), stdout);
}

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
    enum : int { kJson = 256, kCmdline, kVersion };
    static const option kLongOptions[] = {
        {"json", no_argument, nullptr, kJson},       {"cmdline", required_argument, nullptr, kCmdline},
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    bool json = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case kJson: json = true; break;
        case kCmdline: cmdlinePath = optarg; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case kVersion: return printVersion(kProgram);
        default: return optionError(kProgram, c, argv, kLongOptions);
        }
    }
    if (optind < argc) return usageError(kProgram, "unexpected argument '" + std::string(argv[optind]) + "'");
    const char* why = nullptr;
    std::string problem;
    if (!FileDescriptor(openCmdline(&why))) problem = std::string("cannot open ") + cmdlinePath + ": " + why;
    const Slot slots[2] = {lookUp("running", "header="), lookUp("fallback", "fallback=")};
    if (problem.empty() && !slots[0].named && !slots[1].named)
        problem = std::string(cmdlinePath) + " names neither \"header=\" nor \"fallback=\"";
    if (!problem.empty()) {
        if (json) printJsonProblem(problem);
        std::fprintf(stderr, "updater-status: %s\n", problem.c_str());
        return kExitFailure;
    }
    const BootChoice next = chooseBoot(slots[0].image, slots[1].image);
    if (json)
        printJson(slots, next);
    else
        printText(slots, next);
    int status = 0;
    for (const Slot& s : slots)
        if (!s.image.readable()) {
            std::fprintf(stderr, "updater-status: cannot read the %s partition %s: %s; no next boot named\n", s.role,
                         s.image.path.c_str(), s.image.problem.c_str());
            status = kExitFailure;
        }
    return status;
}
