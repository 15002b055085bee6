// SPDX-License-Identifier: MIT
// updater-image: builds firmware images and shows what one holds.
#include "cli/ToolOptions.h"
#include "hostlib/BlockDeviceUsers.h"
#include "hostlib/ImageBuilder.h"
#include "platform/posix/FileDescriptor.h"
#include "update/FirmwareHeader.h"
#include "update/ImageHeader.h"
#include "update/ReleaseVersions.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Builds a firmware image from command-line options, or reads one and judges its size, block 0 and
// checksum. main passes the command's words to build or info. build gathers them in an
// ImageRecipe, refuses contradictions, makes the whole image in memory and has imageFault judge it
// before anything is written. writeOutput then chooses between replacing a regular file and
// writing a block device in place. Both commands read through readFile, whose limit bounds the
// memory used and whose size result tells input that fits from input that is too long.
constexpr int kExitFailure = 1;

// The image size, the payload's first byte and the highest release number are spelled out here, so
// they must be changed by hand together with kImageSize, ImageHeader and kKnownReleaseCount.
const char kUsage[] =
    "usage: updater-image build -o FILE [--version MAJOR.MINOR.PATCH] [--payload FILE | --seed N]\n"
    "                           [--set FIELD=VALUE ...] [--malformed]\n"
    "       updater-image build -o FILE --release N [--variant a|b] [--set FIELD=VALUE ...]\n"
    "       updater-image info FILE\n"
    "\n"
    "build  writes a complete image of 14876672 bytes: the header (magic, size words,\n"
    "       version, default 1.05.3; component versions 0 unless set), the payload from\n"
    "       byte 116 on, and imageCrc64 by the image checksum rule.\n"
    "       -o FILE, --output FILE\n"
    "                       where the image goes: a regular file (replaced whole), a\n"
    "                       block device (written in place from its start, flushed;\n"
    "                       not while mounted), or - for standard output (not a\n"
    "                       terminal); anything else is refused\n"
    "       --payload FILE  payload bytes, padded with 0xFF to the image's end\n"
    "       --seed N        pseudo-random payload: SplitMix64 from seed N (default 1),\n"
    "                       each 64-bit output least significant byte first\n"
    "       --release N     the reference image of known release N (0 to 12): its component\n"
    "                       words, version 1.N.0, seed 0x52454C00 + 2N (variant a, the\n"
    "                       default) or 0x52454C00 + 2N + 1 (variant b); the daemon\n"
    "                       recognises it by its checksum\n"
    "       --set F=V       sets header field F, e.g. settings=3;\n"
    "                       setting imageCrc64 stores V instead of the computed checksum\n"
    "       --malformed     builds an image the device refuses (a wrong magic, size word\n"
    "                       or imageCrc64 set), for tests, and says what is wrong;\n"
    "                       without it such an image is refused\n"
    "info   prints the header's fields, the version text, whether the stored checksum\n"
    "       matches the content, and the component versions. Exit status 0 for a\n"
    "       well-formed image, 1 otherwise.\n"
    "\n"
    "Numbers are decimal or 0x hex (never octal: 010 is ten). Exit status 2 on bad\n"
    "usage.\n";

// Hands back usageError's result, so a caller can report and leave in one return statement.
int usage(const std::string& message) { return usageError("updater-image", message); }

// What a file is when it is none to read or write an image as, or null.
const char* kindOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISBLK(st.st_mode)) return "a block device";
    return S_ISREG(st.st_mode) ? "a regular file" : "not a file";
}

// The first limit bytes of the file, and in size the file's true size: a
// regular file's or a block device's from the file system, anything else's
// (a pipe) only when it ended within limit bytes. A folder, a character
// device (such as /dev/zero) or a socket is refused: none holds an image.
bool readFile(const char* path, std::vector<uint8_t>& content, size_t limit, std::optional<uint64_t>& size) {
    const Stream file(std::fopen(path, "rbe"));
    if (!file) {
        std::fprintf(stderr, "updater-image: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    struct stat opened {};
    if (::fstat(::fileno(file.get()), &opened) != 0) {
        std::fprintf(stderr, "updater-image: cannot read %s: %s\n", path, std::strerror(errno));
        return false;
    }
    // Tested after the open because fopen can open a folder for reading; only a later read would
    // fail.
    if (S_ISDIR(opened.st_mode) || S_ISCHR(opened.st_mode) || S_ISSOCK(opened.st_mode)) {
        std::fprintf(stderr, "updater-image: %s is %s, not a file to read\n", path, kindOf(opened));
        return false;
    }
    content.clear();
    uint8_t buffer[kBlockSize];
    size_t got;
    // The limit is tested before fread and also caps the request, so content never grows past
    // limit and no byte is taken from a pipe needlessly.
    while (content.size() < limit &&
           (got = std::fread(buffer, 1, std::min(sizeof buffer, limit - content.size()), file.get())) > 0)
        content.insert(content.end(), buffer, buffer + got);
    // fread returns 0 both at the end and on an error; ferror tells which. errno is saved at once,
    // before a later call can change it.
    bool failed = std::ferror(file.get()) != 0;
    int readError = failed ? errno : 0;
    size.reset();
    // Ending short of the limit without an error means the end was reached, so the count is the
    // true size for a pipe as well.
    if (!failed && content.size() < limit) {
        size = content.size();
    } else if (!failed) {
        // Starts zeroed, so if fstat fails the block device test is false too and the code falls
        // through to reading one more byte.
        struct stat st {};
        const int fd = ::fileno(file.get());
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            size = uint64_t(st.st_size);
        } else if (S_ISBLK(st.st_mode)) {
            // Moves the descriptor's offset behind the stream's back, which does no harm only
            // because the stream is not read again.
            const off_t end = ::lseek(fd, 0, SEEK_END);
            if (end >= 0) size = uint64_t(end);
        } else if (std::fgetc(file.get()) == EOF) {
            failed = std::ferror(file.get()) != 0;
            readError = failed ? errno : 0;
            size = content.size();
        }
    }
    if (failed)
        std::fprintf(stderr, "updater-image: cannot read %s: %s\n", path, std::strerror(readError != 0 ? readError : EIO));
    return !failed;
}

// Writes through a temporary file beside the target, so that a failure
// never leaves a partial image under the target's name.
bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& content) {
    std::string temp = path + ".XXXXXX";
    // mkostemp overwrites the six X characters in place, so it needs a writable buffer; afterwards
    // temp holds the real name for rename and unlink.
    FileDescriptor fd(::mkostemp(&temp[0], O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "updater-image: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    size_t done = 0;
    errno = 0;
    // write may take fewer bytes than asked, so done moves on by what was accepted. An interrupted
    // call is repeated, and any other result of zero or less ends the loop with done short of the
    // size.
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // The first failure is the one reported; the descriptor is closed once,
    // whatever failed (a failed close has closed it all the same).
    int failure = done == content.size() ? 0 : (errno != 0 ? errno : EIO);
    // mkostemp creates the file readable and writable by its owner only; this opens it for reading
    // by others, whatever the umask.
    if (failure == 0 && ::fchmod(fd.get(), 0644) != 0) failure = errno;
    // Closing comes before the rename because a write error may show up only at close, and the
    // target must not be replaced then.
    if (const int closed = fd.close(); closed != 0 && failure == 0) failure = closed;
    if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        std::fprintf(stderr, "updater-image: cannot write %s: %s\n", path.c_str(), std::strerror(failure));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// A block device (an SD card's partition, a loop device) is written in
// place from its start and flushed: a rename would replace its node with a
// regular file and write nothing to the device. O_EXCL makes the kernel
// refuse a device that is mounted or otherwise claimed; a device that
// another one stacks on without claiming it (a loop device bound over it,
// or a holder of a partition) is refused by name, as is one whose users
// cannot be told.
bool writeBlockDevice(const std::string& path, const std::vector<uint8_t>& content) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC));
    struct stat st {};
    int failure = !fd ? errno : ::fstat(fd.get(), &st) != 0 ? errno : 0;
    // writeOutput looked at the path before this open, and the path may have come to name
    // something else since; the descriptor settles what was really opened.
    if (failure == 0 && !S_ISBLK(st.st_mode)) {
        std::fprintf(stderr, "updater-image: %s is no longer a block device; nothing written\n", path.c_str());
        return false;
    }
    if (failure == 0) {
        // Asked while the exclusive open is held, and for the device number of the opened
        // descriptor, so the answer concerns the very device to be written.
        const std::string users = blockDeviceUsers(st.st_rdev);
        if (!users.empty()) {
            std::fprintf(stderr, "updater-image: the block device %s is in use: %s; nothing written\n", path.c_str(),
                         users.c_str());
            return false;
        }
    }
    // The offset of the end is the device's capacity, as st_size does not give it for a block
    // device. It is compared before the first write, so a device that is too small keeps its
    // content.
    const off_t end = failure == 0 ? ::lseek(fd.get(), 0, SEEK_END) : 0;
    if (failure == 0 && end < 0) failure = errno;
    if (failure == 0 && uint64_t(end) < content.size()) {
        std::fprintf(stderr, "updater-image: the block device %s holds %jd bytes, less than an image's %zu; nothing written\n",
                     path.c_str(), intmax_t(end), content.size());
        return false;
    }
    size_t done = 0;
    // Measuring the capacity left the offset at the end, so it must go back to 0 before writing.
    if (failure == 0 && ::lseek(fd.get(), 0, SEEK_SET) != 0) failure = errno;
    while (failure == 0 && done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failure = n < 0 ? errno : EIO;
        else done += size_t(n);
    }
    // Written data may still sit in the kernel's cache; fsync waits for the device and brings its
    // errors back while they can still be reported.
    if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
    if (const int closed = fd.close(); closed != 0 && failure == 0) failure = closed;
    // Unlike a regular file, the device may now hold part of the new image, since it was
    // overwritten in place.
    if (failure != 0) {
        std::fprintf(stderr, "updater-image: cannot write the block device %s: %s%s\n", path.c_str(), std::strerror(failure),
                     failure == EBUSY ? " (mounted, or in use)" : "");
        return false;
    }
    return true;
}

// -o FILE: a regular file (or none yet) is replaced by rename, a block
// device written in place; anything else (a character device, a FIFO, a
// folder) is refused, and no device node is ever replaced.
bool writeOutput(const std::string& path, const std::vector<uint8_t>& content) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a name that does not exist yet leads to a new file. Any other stat error ends here,
        // because what lies at the path is then unknown.
        if (errno != ENOENT) {
            std::fprintf(stderr, "updater-image: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        return writeFileAtomically(path, content);
    }
    if (S_ISREG(st.st_mode)) return writeFileAtomically(path, content);
    if (S_ISBLK(st.st_mode)) return writeBlockDevice(path, content);
    std::fprintf(stderr,
                 "updater-image: %s is %s: -o writes a regular file or a block device; nothing written\n",
                 path.c_str(), kindOf(st));
    return false;
}

// "-o -": the image goes to standard output, which is not a terminal.
bool writeStandardOutput(const std::vector<uint8_t>& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "updater-image: cannot write the image to standard output: %s\n",
                         std::strerror(n < 0 ? errno : EIO));
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// argv[0] is the command's name, as getopt wants it.
int build(int argc, char** argv) {
    enum : int { kVersion = 256, kRelease, kVariant, kSeed, kPayload, kSet, kMalformed };
    static const option kLongOptions[] = {
        {"output", required_argument, nullptr, 'o'},   {"version", required_argument, nullptr, kVersion},
        {"release", required_argument, nullptr, kRelease}, {"variant", required_argument, nullptr, kVariant},
        {"seed", required_argument, nullptr, kSeed},   {"payload", required_argument, nullptr, kPayload},
        {"set", required_argument, nullptr, kSet},     {"malformed", no_argument, nullptr, kMalformed},
        {nullptr, 0, nullptr, 0},
    };
    ImageRecipe recipe;
    // Stays empty until -o is seen, which is how a missing -o is found after the loop.
    std::string output;
    std::vector<uint8_t> payload;
    // Kept apart from the recipe because a given value can equal the default, and the checks after
    // the loop must know whether the option was used.
    bool seedGiven = false;
    bool versionGiven = false;
    // -1 stands for no --release, as 0 is a valid release number.
    long release = -1;
    char variant = 'a';
    bool malformed = false;
    constexpr size_t kPayloadCapacity = kImageSize - sizeof(ImageHeader);
    std::string payloadPath;
    std::optional<uint64_t> payloadSize;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":o:", kLongOptions, nullptr)) != -1) {
        // Made anew for each option, so the error test after the switch sees only this option's
        // result, and an option that parses no number leaves it without an error.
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
            // One byte more than fits tells a payload that does not fit.
            if (!readFile(optarg, payload, kPayloadCapacity + 1, payloadSize)) return kExitFailure;
            payloadPath = optarg;
            // The recipe keeps a pointer to the local vector, which must stay alive and unchanged
            // until buildImage has run. A second --payload replaces the first, as readFile clears
            // the vector.
            recipe.payload = &payload;
            break;
        case kSet: {
            const std::string assignment = optarg;
            // Splits at the first "=": in settings=3 it is at index 8, so the name is the 8
            // characters before it and the number starts at index 9.
            const size_t eq = assignment.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage("--set takes FIELD=VALUE, as settings=3, not '" + assignment + "'");
            const std::string field = assignment.substr(0, eq);
            const HeaderField* known = findHeaderField(field);
            if (known == nullptr)
                return usage("--set: no header field '" + field + "' (updater-image info FILE lists them)");
            // The field's width sets the upper bound, so a number too large for a 32-bit field is
            // refused here and not cut off.
            number = parseNumberOption(("--set " + field).c_str(), assignment.c_str() + eq + 1, 0,
                                       known->width == 8 ? UINT64_MAX : UINT32_MAX);
            if (number.value) recipe.fields.emplace_back(field, *number.value);
            break;
        }
        case kMalformed: malformed = true; break;
        default: return optionError("updater-image", c, argv, kLongOptions);
        }
        if (!number.error.empty()) return usage(number.error);
    }
    if (optind < argc) return usage("unexpected argument '" + std::string(argv[optind]) + "'");
    if (output.empty()) return usage("build needs -o FILE");
    const bool toStandardOutput = output == "-";
    if (toStandardOutput && ::isatty(STDOUT_FILENO))
        return usage("-o - writes the image to standard output, which is a terminal: redirect it or give -o FILE");
    if (seedGiven && recipe.payload != nullptr) return usage("--payload and --seed exclude each other");
    if (release >= 0) {
        if (seedGiven || versionGiven || recipe.payload != nullptr)
            return usage("--release sets version and payload itself");
        // The --set fields are copied before referenceImageRecipe fills in the recipe, then
        // appended, so they come after the release's own fields.
        const auto extra = recipe.fields;
        if (!referenceImageRecipe(size_t(release), variant, recipe)) return usage("no such reference image");
        recipe.fields.insert(recipe.fields.end(), extra.begin(), extra.end());
    }

    // At most one byte over the capacity was read, so payload.size() shows only that it does not
    // fit. The message takes the real size from payloadSize, or says "more than that" when a
    // pipe's length is unknown.
    if (payload.size() > kPayloadCapacity) {
        std::fprintf(stderr, "updater-image: the payload %s holds %s bytes; at most %zu follow the header\n",
                     payloadPath.c_str(), payloadSize ? std::to_string(*payloadSize).c_str() : "more than that",
                     kPayloadCapacity);
        return kExitFailure;
    }

    std::vector<uint8_t> image;
    std::string error;
    if (!buildImage(recipe, image, error)) {
        std::fprintf(stderr, "updater-image: %s\n", error.c_str());
        return kExitFailure;
    }
    // Nobody is given an image the device refuses without asking for one.
    const std::string fault = imageFault(image);
    if (!fault.empty() && !malformed)
        return usage("the device would refuse this image: " + fault + "; nothing written (--malformed builds it)");
    if (!fault.empty())
        std::fprintf(stderr, "updater-image: building a malformed image (--malformed): %s\n", fault.c_str());
    if (toStandardOutput ? !writeStandardOutput(image) : !writeOutput(output, image)) return kExitFailure;
    // Read back from the built bytes, so the message shows what the image holds, including a
    // checksum stored by --set.
    const ImageHeader header = ImageHeader::fromBytes(image.data());
    // With the image on standard output, what was written is said on standard error.
    std::fprintf(toStandardOutput ? stderr : stdout, "wrote %s: %zu bytes, version %s, imageCrc64 %s\n",
                 toStandardOutput ? "standard output" : output.c_str(), image.size(),
                 FirmwareHeader::versionString(header), hex64(header.imageCrc64).c_str());
    return 0;
}

int info(const char* path) {
    std::vector<uint8_t> image;
    std::optional<uint64_t> fileSize;  // unknown: a stream longer than an image
    if (!readFile(path, image, kImageSize, fileSize)) return kExitFailure;
    // Must come before fromBytes and the field loop, which read a whole header from the buffer.
    if (image.size() < sizeof(ImageHeader)) {
        std::fprintf(stderr, "updater-image: %s holds %zu bytes, less than a header\n", path, image.size());
        return kExitFailure;
    }
    const ImageHeader header = ImageHeader::fromBytes(image.data());
    // An image's bytes at most are read: a longer file's checksum is that of its first ones.
    const bool longer = !fileSize || *fileSize > kImageSize;
    const bool sizeOk = !longer && image.size() == kImageSize;
    const bool headerOk = isAcceptableBlock0(header);
    const uint64_t computed = imageChecksum(image.data(), image.size());
    // Can be true for a file that is too long, if its first kImageSize bytes form a valid image;
    // sizeOk still keeps it from counting as well-formed.
    const bool checksumOk = computed == header.imageCrc64;

    std::printf("file:          %s\n", path);
    if (sizeOk)
        std::printf("size:          %zu bytes (ok)\n", image.size());
    else if (fileSize)
        std::printf("size:          %" PRIu64 " bytes (WRONG: an image is %u)\n", *fileSize, kImageSize);
    else
        std::printf("size:          more than %u bytes (WRONG: an image is %u)\n", kImageSize, kImageSize);
    std::printf("version:       %s\n", FirmwareHeader::versionString(header));
    std::printf("block 0:       %s\n", headerOk ? "accepted" : "REJECTED (magic or size words)");
    const std::string over = longer ? " over the first " + std::to_string(kImageSize) + " bytes" : "";
    std::printf("checksum:      %s (stored %s, computed %s%s)\n", checksumOk ? "ok" : "MISMATCH",
                hex64(header.imageCrc64).c_str(), hex64(computed).c_str(), over.c_str());
    std::printf("header fields:\n");
    // Takes the values from the raw bytes at each field's offset, least significant byte first, so
    // the output does not depend on the host's byte order. A field added to kHeaderFields appears
    // here by itself.
    for (size_t i = 0; i < kHeaderFieldCount; ++i) {
        const HeaderField& f = kHeaderFields[i];
        // Prints the second heading once, when the loop reaches the first component field; this
        // needs the component fields to stand together at the table's end.
        if (i == kFirstComponentField) std::printf("component versions:\n");
        if (f.width == 8)
            std::printf("  %-20s %s\n", f.name, hex64(readLe64(image.data() + f.offset)).c_str());
        else
            std::printf("  %-20s %u (%s)\n", f.name, readLe32(image.data() + f.offset),
                        hex32(readLe32(image.data() + f.offset)).c_str());
    }
    const bool wellFormed = sizeOk && headerOk && checksumOk;
    std::printf("image:         %s\n", wellFormed ? "well-formed" : "NOT well-formed");
    return wellFormed ? 0 : kExitFailure;
}

}  // namespace

// Dispatches on the first word alone, so options for build must follow the command.
int main(int argc, char** argv) {
    if (argc < 2) return usage("no command given");
    const std::string command = argv[1];
    // Drops the program's name: "updater-image build -o x" has argc 4, and build gets 3 words with
    // "build" in the place getopt_long skips.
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
