// SPDX-License-Identifier: MIT
// updater-image: builds firmware images and shows what one holds.
#include "cli/ToolOptions.h"
#include "hostlib/ImageBuilder.h"
#include "update/FirmwareHeader.h"
#include "update/ImageHeader.h"
#include "update/ReleaseVersions.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitFailure = 1;

const char kUsage[] =
    "usage: updater-image build -o FILE [--version MAJOR.MINOR.PATCH] [--payload FILE | --seed N]\n"
    "                           [--set FIELD=VALUE ...]\n"
    "       updater-image build -o FILE --release N [--variant a|b] [--set FIELD=VALUE ...]\n"
    "       updater-image info FILE\n"
    "\n"
    "build  writes a complete image of 14876672 bytes: the header (magic, size words,\n"
    "       version, default 1.05.3; component versions 0 unless set), the payload from\n"
    "       byte 116 on, and imageCrc64 by the image checksum rule.\n"
    "       --payload FILE  payload bytes, padded with 0xFF to the image's end\n"
    "       --seed N        pseudo-random payload: SplitMix64 from seed N (default 1),\n"
    "                       each 64-bit output least significant byte first\n"
    "       --release N     the reference image of known release N (0 to 12): its component\n"
    "                       words, version 1.N.0, seed 0x52454C00 + 2N (variant a, the\n"
    "                       default) or 0x52454C00 + 2N + 1 (variant b); the daemon\n"
    "                       recognises it by its checksum\n"
    "       --set F=V       sets header field F, e.g. settings=3;\n"
    "                       setting imageCrc64 stores V instead of the computed checksum\n"
    "info   prints the header's fields, the version text, whether the stored checksum\n"
    "       matches the content, and the component versions. Exit status 0 for a\n"
    "       well-formed image, 1 otherwise.\n"
    "\n"
    "Numbers are decimal or 0x hex (never octal: 010 is ten).\n";

int usage(const std::string& message) { return usageError("updater-image", message); }

bool readFile(const char* path, std::vector<uint8_t>& content, size_t limit) {
    FILE* file = std::fopen(path, "rbe");
    if (file == nullptr) {
        std::fprintf(stderr, "updater-image: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    content.clear();
    uint8_t buffer[kBlockSize];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        content.insert(content.end(), buffer, buffer + got);
        if (content.size() > limit) break;
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) std::fprintf(stderr, "updater-image: cannot read %s\n", path);
    return !failed;
}

// Writes through a temporary file beside the target, so that a failure
// never leaves a partial image under the target's name.
bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& content) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "updater-image: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    size_t done = 0;
    errno = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // The first failure is the one reported; the descriptor is closed once,
    // whatever failed (a failed close has closed it all the same).
    int failure = done == content.size() ? 0 : (errno != 0 ? errno : EIO);
    if (failure == 0 && ::fchmod(fd, 0644) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        std::fprintf(stderr, "updater-image: cannot write %s: %s\n", path.c_str(), std::strerror(failure));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// argv[0] is the command's name, as getopt wants it.
int build(int argc, char** argv) {
    enum : int { kVersion = 256, kRelease, kVariant, kSeed, kPayload, kSet };
    static const option kLongOptions[] = {
        {"output", required_argument, nullptr, 'o'},   {"version", required_argument, nullptr, kVersion},
        {"release", required_argument, nullptr, kRelease}, {"variant", required_argument, nullptr, kVariant},
        {"seed", required_argument, nullptr, kSeed},   {"payload", required_argument, nullptr, kPayload},
        {"set", required_argument, nullptr, kSet},     {nullptr, 0, nullptr, 0},
    };
    ImageRecipe recipe;
    std::string output;
    std::vector<uint8_t> payload;
    bool seedGiven = false;
    bool versionGiven = false;
    long release = -1;
    char variant = 'a';
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":o:", kLongOptions, nullptr)) != -1) {
        NumberOption number;
        switch (c) {
        case 'o': output = optarg; break;
        case kVersion:
            if (!parseVersion(optarg, recipe.versionMajor, recipe.versionMinor, recipe.versionPatch))
                return usage(std::string("--version takes MAJOR.MINOR.PATCH, as 1.05.3, not '") + optarg + "'");
            versionGiven = true;
            break;
        case kRelease:
            number = parseNumberOption("--release", optarg, 0, kKnownReleaseCount - 1);
            if (number.value) release = long(*number.value);
            break;
        case kVariant:
            if (std::strcmp(optarg, "a") != 0 && std::strcmp(optarg, "b") != 0)
                return usage(std::string("--variant takes a or b, not '") + optarg + "'");
            variant = optarg[0];
            break;
        case kSeed:
            number = parseNumberOption("--seed", optarg, 0, UINT64_MAX);
            if (number.value) recipe.seed = *number.value;
            seedGiven = true;
            break;
        case kPayload:
            if (!readFile(optarg, payload, kImageSize)) return kExitFailure;
            recipe.payload = &payload;
            break;
        case kSet: {
            const std::string assignment = optarg;
            const size_t eq = assignment.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage("--set takes FIELD=VALUE, as settings=3, not '" + assignment + "'");
            // The field's name and its width are the builder's to check.
            const std::string field = assignment.substr(0, eq);
            number = parseNumberOption(("--set " + field).c_str(), assignment.c_str() + eq + 1, 0, UINT64_MAX);
            if (number.value) recipe.fields.emplace_back(field, *number.value);
            break;
        }
        case ':': return usage(std::string(argv[optind - 1]) + " needs a value");
        default: return usage("unknown option '" + std::string(argv[optind - 1]) + "'");
        }
        if (!number.error.empty()) return usage(number.error);
    }
    if (optind < argc) return usage("unexpected argument '" + std::string(argv[optind]) + "'");
    if (output.empty()) return usage("build needs -o FILE");
    if (seedGiven && recipe.payload != nullptr) return usage("--payload and --seed exclude each other");
    if (release >= 0) {
        if (seedGiven || versionGiven || recipe.payload != nullptr)
            return usage("--release sets version and payload itself");
        const auto extra = recipe.fields;
        if (!referenceImageRecipe(size_t(release), variant, recipe)) return usage("no such reference image");
        recipe.fields.insert(recipe.fields.end(), extra.begin(), extra.end());
    }

    std::vector<uint8_t> image;
    std::string error;
    if (!buildImage(recipe, image, error)) {
        std::fprintf(stderr, "updater-image: %s\n", error.c_str());
        return kExitFailure;
    }
    if (!writeFileAtomically(output, image)) return kExitFailure;
    const ImageHeader header = ImageHeader::fromBytes(image.data());
    std::printf("wrote %s: %zu bytes, version %s, imageCrc64 0x%016" PRIx64 "\n", output.c_str(), image.size(),
                FirmwareHeader::versionString(header), header.imageCrc64);
    return 0;
}

int info(const char* path) {
    std::vector<uint8_t> image;
    if (!readFile(path, image, kImageSize)) return kExitFailure;
    if (image.size() < sizeof(ImageHeader)) {
        std::fprintf(stderr, "updater-image: %s holds %zu bytes, less than a header\n", path, image.size());
        return kExitFailure;
    }
    const ImageHeader header = ImageHeader::fromBytes(image.data());
    const bool sizeOk = image.size() == kImageSize;
    const bool headerOk = isAcceptableBlock0(header);
    const uint64_t computed = imageChecksum(image.data(), image.size());
    const bool checksumOk = computed == header.imageCrc64;

    std::printf("file:          %s\n", path);
    if (sizeOk)
        std::printf("size:          %zu bytes (ok)\n", image.size());
    else
        std::printf("size:          %s%zu bytes (WRONG: an image is %u)\n", image.size() > kImageSize ? "over " : "",
                    image.size(), kImageSize);
    std::printf("version:       %s\n", FirmwareHeader::versionString(header));
    std::printf("block 0:       %s\n", headerOk ? "accepted" : "REJECTED (magic or size words)");
    std::printf("checksum:      %s (stored 0x%016" PRIx64 ", computed 0x%016" PRIx64 ")\n",
                checksumOk ? "ok" : "MISMATCH", header.imageCrc64, computed);
    std::printf("header fields:\n");
    for (size_t i = 0; i < kHeaderFieldCount; ++i) {
        const HeaderField& f = kHeaderFields[i];
        if (i == kFirstComponentField) std::printf("component versions:\n");
        if (f.width == 8)
            std::printf("  %-20s 0x%016" PRIx64 "\n", f.name, readLe64(image.data() + f.offset));
        else
            std::printf("  %-20s %u (0x%08x)\n", f.name, readLe32(image.data() + f.offset),
                        readLe32(image.data() + f.offset));
    }
    const bool wellFormed = sizeOk && headerOk && checksumOk;
    std::printf("image:         %s\n", wellFormed ? "well-formed" : "NOT well-formed");
    return wellFormed ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage("no command given");
    const std::string command = argv[1];
    if (command == "build") return build(argc - 1, argv + 1);
    if (command == "info") return argc == 3 ? info(argv[2]) : usage("info takes one FILE");
    // The program's version; "build --version" is the image's.
    if (command == "--version") return printVersion("updater-image");
    if (command == "-h" || command == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return usage("unknown command '" + command + "'");
}
