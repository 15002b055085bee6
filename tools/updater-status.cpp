// SPDX-License-Identifier: MIT
// updater-status: what the device's two firmware partitions hold and which
// one boots next.
#include "tools/ToolOptions.h"
#include "update/BootParams.h"
#include "update/BootSelection.h"
#include "update/FirmwareHeader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>

namespace {

constexpr int kExitFailure = 1;
constexpr uint32_t kPathCapacity = 256;

const char kUsage[] =
    "usage: updater-status [--json] [--cmdline FILE]\n"
    "\n"
    "Shows the running partition (\"header=\" on the kernel command line) and the\n"
    "fallback partition (\"fallback=\"): the version, boot sequence number and\n"
    "whether the checksum of each image verifies, and which one a bootloader boots\n"
    "next: the newer boot sequence number among the images whose checksum verifies\n"
    "(the running one when the numbers are equal).\n"
    "  --json          one JSON object, for scripts\n"
    "  --cmdline FILE  read the command line from FILE, not /proc/cmdline\n"
    "Exit status: 0 shown; 1 the command line names neither partition; 2 bad usage.\n";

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
        case BootChoice::None: break;
    }
    return nullptr;
}

// A JSON string literal; the command line may hold any byte but blanks.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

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
        out += "{\"path\":" + jsonString(im.path);
        out += ",\"readable\":" + std::string(im.problem.empty() ? "true" : "false");
        if (!im.problem.empty()) out += ",\"problem\":" + jsonString(im.problem);
        if (im.hasHeader) {
            out += ",\"version\":" + jsonString(FirmwareHeader::versionString(im.header));
            out += ",\"bootSequence\":" + std::to_string(im.header.bootSequence);
        } else {
            out += ",\"version\":null,\"bootSequence\":null";
        }
        out += ",\"checksumOk\":" + std::string(im.checksumOk ? "true" : "false") + "},";
    }
    const char* name = choiceName(next);
    out += "\"nextBoot\":" + (name != nullptr ? jsonString(name) : std::string("null")) + "}\n";
    std::fputs(out.c_str(), stdout);
}

void printText(const Slot slots[2], BootChoice next) {
    for (int i = 0; i < 2; ++i) {
        const Slot& s = slots[i];
        const PartitionImage& im = s.image;
        if (!s.named) {
            std::printf("%-9s (no \"%s\" on the command line)\n", s.role, s.key);
            continue;
        }
        std::printf("%-9s %s\n", s.role, im.path.c_str());
        if (im.hasHeader)
            std::printf("          version %s, boot sequence %" PRIu32 ", checksum %s\n",
                        FirmwareHeader::versionString(im.header), im.header.bootSequence,
                        im.checksumOk ? "ok" : "MISMATCH");
        if (!im.problem.empty()) std::printf("          not readable in full: %s\n", im.problem.c_str());
    }
    const char* name = choiceName(next);
    if (name == nullptr)
        std::printf("next boot: none (no image whose checksum verifies)\n");
    else
        std::printf("next boot: %s (%s)\n", name, slots[next == BootChoice::Running ? 0 : 1].image.path.c_str());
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
        case ':': return usageError(kProgram, std::string(argv[optind - 1]) + " needs a value");
        default: return usageError(kProgram, "unknown option '" + std::string(argv[optind - 1]) + "'");
        }
    }
    if (optind < argc) return usageError(kProgram, "unexpected argument '" + std::string(argv[optind]) + "'");
    const Slot slots[2] = {lookUp("running", "header="), lookUp("fallback", "fallback=")};
    if (!slots[0].named && !slots[1].named) {
        std::fprintf(stderr, "updater-status: %s names neither \"header=\" nor \"fallback=\"\n", cmdlinePath);
        return kExitFailure;
    }
    const BootChoice next = chooseBoot(slots[0].image, slots[1].image);
    if (json)
        printJson(slots, next);
    else
        printText(slots, next);
    return 0;
}
