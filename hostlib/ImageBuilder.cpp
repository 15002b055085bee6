// SPDX-License-Identifier: MIT
#include "hostlib/ImageBuilder.h"

#include "cli/ToolOptions.h"
#include "update/ReleaseVersions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

uint64_t PayloadGenerator::next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void PayloadGenerator::fill(uint8_t* out, size_t size) {
    while (size > 0) {
        uint8_t word[8];
        writeLe64(word, next());
        const size_t piece = size < sizeof word ? size : sizeof word;
        std::memcpy(out, word, piece);
        out += piece;
        size -= piece;
    }
}

const HeaderField* findHeaderField(const std::string& name) {
    for (size_t i = 0; i < kHeaderFieldCount; ++i)
        if (name == kHeaderFields[i].name) return &kHeaderFields[i];
    return nullptr;
}

// One number of a version text: decimal digits only ("05" is five).
static bool parseVersionNumber(const std::string& text, uint32_t& value) {
    if (text.find_first_not_of("0123456789") != std::string::npos) return false;
    const auto v = parseNumber(text.c_str(), 0, UINT32_MAX);
    if (!v) return false;
    value = uint32_t(*v);
    return true;
}

bool parseVersion(const std::string& text, uint32_t& major, uint32_t& minor, uint32_t& patch) {
    const size_t dot1 = text.find('.');
    const size_t dot2 = dot1 == std::string::npos ? dot1 : text.find('.', dot1 + 1);
    if (dot2 == std::string::npos) return false;
    uint32_t a, b, c;
    if (!parseVersionNumber(text.substr(0, dot1), a) || !parseVersionNumber(text.substr(dot1 + 1, dot2 - dot1 - 1), b) ||
        !parseVersionNumber(text.substr(dot2 + 1), c))
        return false;
    major = a;
    minor = b;
    patch = c;
    return true;
}

// The magic, the version and both size words; every other word 0.
static ImageHeader wellFormedHeader(uint32_t major, uint32_t minor, uint32_t patch) {
    ImageHeader header{};
    header.magic = kImageMagic;
    header.versionMajor = major;
    header.versionMinor = minor;
    header.versionPatch = patch;
    header.sizeWord1 = kImageSize;
    header.sizeWord2 = kImageSize;
    return header;
}

bool buildImage(const ImageRecipe& recipe, std::vector<uint8_t>& image, std::string& error) {
    constexpr size_t kPayloadOffset = sizeof(ImageHeader);
    constexpr size_t kPayloadCapacity = kImageSize - kPayloadOffset;
    if (recipe.payload != nullptr && recipe.payload->size() > kPayloadCapacity) {
        error = "payload of " + std::to_string(recipe.payload->size()) + " bytes does not fit; at most " +
                std::to_string(kPayloadCapacity) + " bytes follow the header";
        return false;
    }
    std::vector<uint8_t> out(kImageSize, 0xFF);
    if (recipe.payload != nullptr)
        std::memcpy(out.data() + kPayloadOffset, recipe.payload->data(), recipe.payload->size());
    else
        PayloadGenerator(recipe.seed).fill(out.data() + kPayloadOffset, kPayloadCapacity);

    wellFormedHeader(recipe.versionMajor, recipe.versionMinor, recipe.versionPatch).toBytes(out.data());

    bool checksumGiven = false;
    for (const auto& [name, value] : recipe.fields) {
        const HeaderField* field = findHeaderField(name);
        if (field == nullptr) {
            error = "unknown header field '" + name + "'";
            return false;
        }
        if (field->width == 4 && value > 0xFFFFFFFFull) {
            error = "value of " + name + " does not fit 32 bits";
            return false;
        }
        if (field->width == 8)
            writeLe64(out.data() + field->offset, value);
        else
            writeLe32(out.data() + field->offset, uint32_t(value));
        checksumGiven = checksumGiven || field->offset == kChecksumHoleOffset;
    }
    if (!checksumGiven) writeLe64(out.data() + kChecksumHoleOffset, imageChecksum(out.data(), out.size()));
    image.swap(out);
    return true;
}

std::string imageFault(const std::vector<uint8_t>& image) {
    if (image.size() != kImageSize)
        return "it holds " + std::to_string(image.size()) + " bytes, not an image's " + std::to_string(kImageSize);
    const ImageHeader header = ImageHeader::fromBytes(image.data());
    if (!isAcceptableBlock0(header)) {
        if (header.magic != kImageMagic) return "its magic is " + hex32(header.magic) + ", not " + hex32(kImageMagic);
        return "its size words " + hex32(header.sizeWord1) + " and " + hex32(header.sizeWord2) +
               " are not both within " + hex32(kSizeWordMin) + ".." + hex32(kSizeWordMax);
    }
    const uint64_t computed = imageChecksum(image.data(), image.size());
    if (computed != header.imageCrc64)
        return "its stored checksum " + hex64(header.imageCrc64) + " is not the content's " + hex64(computed);
    return "";
}

bool referenceImageRecipe(size_t row, char variant, ImageRecipe& recipe) {
    if (row >= kKnownReleaseCount || (variant != 'a' && variant != 'b')) return false;
    const ReleaseVersions& r = knownReleases[row];
    recipe = ImageRecipe{};
    recipe.versionMajor = 1;
    recipe.versionMinor = uint32_t(row);
    recipe.versionPatch = 0;
    recipe.seed = 0x52454C00u + 2 * row + (variant == 'b' ? 1 : 0);
    for (const ComponentField& field : kComponentFields) recipe.fields.emplace_back(field.name, r.*field.member);
    return true;
}

std::vector<uint8_t> runningBlock0(const RunningBlock0Recipe& recipe) {
    std::vector<uint8_t> block(recipe.size, recipe.fill);
    if (recipe.size < sizeof(ImageHeader)) return block;
    ImageHeader h = wellFormedHeader(recipe.versionMajor, recipe.versionMinor, recipe.versionPatch);
    h.bootSequence = recipe.bootSequence;
    h.settings = recipe.settings;
    h.toBytes(block.data());
    return block;
}
