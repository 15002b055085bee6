// SPDX-License-Identifier: MIT
#include "update/ReleaseVersions.h"

#include <syslog.h>

namespace {

// Every row shares these; settings, periphBoardSettings and ukdSettings
// differ by row.
constexpr ReleaseVersions row(uint64_t crcA, uint64_t crcB, uint32_t settings, uint32_t periphBoardSettings,
                              uint32_t ukdSettings) {
    return ReleaseVersions{{crcA, crcB},
                           settings,
                           0x30230116,  // networkSettings
                           5,           // timeSettings
                           8,           // callerAlias
                           0xA0221028,  // apartmentRange
                           7,           // route
                           6,           // vLan
                           0xF1240101,  // callerAliasSettings
                           0xF1240101,  // reservedVersion1
                           0xF1240101,  // reservedVersion2
                           0xF1240101,  // reservedVersion3
                           periphBoardSettings,
                           3,  // nfcSettings
                           1,  // digitalStates
                           3,  // keypadSettings
                           ukdSettings,
                           1};  // generalStates
}

}  // namespace

// The two checksums of row N are the imageCrc64 of the reference images
// that `updater-image build --release N --variant a` and `--variant b`
// rebuild exactly: row N's seventeen component words, version 1.N.0, and
// the payload generator seeded with 0x52454C00 + 2N (a) or + 2N + 1 (b).
// A test rebuilds every one of them.
const ReleaseVersions knownReleases[kKnownReleaseCount] = {
    row(0xAFEBD21F9F095F5Aull, 0x9B9DC96C3D8F9A58ull, 0x10230127, 8, 3),
    row(0xABE70067F8A878E6ull, 0xD81397CA45623D3Cull, 0x10230207, 8, 3),
    row(0xB8C6B52BF26B0B4Aull, 0x42FA6948D4504019ull, 0x10230207, 8, 3),
    row(0xF5D5997F4525CFECull, 0xD2B172DF928A7B4Cull, 0x10230419, 0x10230327, 3),
    row(0x267ECB1FC232A4F7ull, 0x89D165D550F40710ull, 0x10230529, 0x10230327, 0x20230516),
    row(0xBF7EFC8399FCC6C6ull, 0x24DF6723AB3C1899ull, 0x10230629, 0x10230327, 0x20230608),
    row(0x4352E2FDB590798Bull, 0x4C7EB0E453EC15FDull, 0x10230718, 0x10230327, 0x20230608),
    row(0x6359E949AF45EF60ull, 0xDC57ED85E8A60BD5ull, 0x10230831, 0x10230823, 0x20230608),
    row(0x379EF1AA505B56FDull, 0x47C56C1728AE0C05ull, 0x10230831, 0x10230823, 0x20230608),
    row(0xB01F527ABDCDD136ull, 0x5CAC892CC5AF4AA4ull, 0x10231018, 0x10230823, 0x20231018),
    row(0x111F2DF2D999A8A3ull, 0x2E3C5C94FE381AC5ull, 0x10231123, 0x10230823, 0x20231018),
    row(0x7E97766372CC8F85ull, 0x85B59B001143B146ull, 0x10231221, 0x10231205, 0x20231018),
    row(0xA2A1460D50877DE7ull, 0x5BB7252C24F79331ull, 0x10240130, 0x10231205, 0x20231018),
};

const ReleaseVersions builtInVersions = [] {
    ReleaseVersions v{};
    v.settings = 0x10240723;
    v.networkSettings = 0x30240416;
    v.timeSettings = 5;
    v.callerAlias = 8;
    v.apartmentRange = 0xA0221028;
    v.vLan = 6;
    v.route = 7;
    v.callerAliasSettings = 0x20240524;
    v.keypadSettings = 0x20240130;
    v.nfcSettings = 3;
    v.periphBoardSettings = 0x10231205;
    v.ukdSettings = 0x20240126;
    return v;
}();

const ComponentField kComponentFields[kComponentFieldCount] = {
    {"settings", &ReleaseVersions::settings},
    {"networkSettings", &ReleaseVersions::networkSettings},
    {"timeSettings", &ReleaseVersions::timeSettings},
    {"callerAlias", &ReleaseVersions::callerAlias},
    {"apartmentRange", &ReleaseVersions::apartmentRange},
    {"route", &ReleaseVersions::route},
    {"vLan", &ReleaseVersions::vLan},
    {"periphBoardSettings", &ReleaseVersions::periphBoardSettings},
    {"nfcSettings", &ReleaseVersions::nfcSettings},
    {"digitalStates", &ReleaseVersions::digitalStates},
    {"keypadSettings", &ReleaseVersions::keypadSettings},
    {"ukdSettings", &ReleaseVersions::ukdSettings},
    {"generalStates", &ReleaseVersions::generalStates},
    {"callerAliasSettings", &ReleaseVersions::callerAliasSettings},
    {"reservedVersion1", &ReleaseVersions::reservedVersion1},
    {"reservedVersion2", &ReleaseVersions::reservedVersion2},
    {"reservedVersion3", &ReleaseVersions::reservedVersion3},
};

const ReleaseVersions* findKnownRelease(uint64_t imageCrc64) {
    for (const ReleaseVersions& release : knownReleases)
        if (release.knownImageCrc64[0] == imageCrc64 || release.knownImageCrc64[1] == imageCrc64) return &release;
    return nullptr;
}

// Each word goes into the field of the same name: the header's component
// words lie in the same order as kComponentFields.
ReleaseVersions releaseFromHeader(const ImageHeader& header) {
    uint8_t raw[sizeof(ImageHeader)];
    header.toBytes(raw);
    ReleaseVersions r{};
    for (size_t i = 0; i < kComponentFieldCount; ++i)
        r.*kComponentFields[i].member = readLe32(raw + kHeaderFields[kFirstComponentField + i].offset);
    return r;
}

std::optional<ReleaseVersions> checkAutoDowngrade(const ImageHeader& header) {
    const ReleaseVersions r = releaseFromHeader(header);
    // The tested words, in the order they are tested.
    uint32_t ReleaseVersions::*const kTested[] = {
        &ReleaseVersions::settings,         &ReleaseVersions::networkSettings,     &ReleaseVersions::timeSettings,
        &ReleaseVersions::callerAlias,      &ReleaseVersions::apartmentRange,      &ReleaseVersions::vLan,
        &ReleaseVersions::route,            &ReleaseVersions::callerAliasSettings, &ReleaseVersions::keypadSettings,
        &ReleaseVersions::nfcSettings,      &ReleaseVersions::periphBoardSettings, &ReleaseVersions::ukdSettings,
    };
    for (auto field : kTested)
        if (r.*field != 0 && r.*field < builtInVersions.*field) return r;
    return std::nullopt;
}

std::optional<ReleaseVersions> selectRelease(const ImageHeader& header) {
    if (const ReleaseVersions* known = findKnownRelease(header.imageCrc64)) return *known;
    std::optional<ReleaseVersions> older = checkAutoDowngrade(header);
    if (older) syslog(LOG_INFO, "[I] Auto downgrade");
    return older;
}
