// SPDX-License-Identifier: MIT
// Settings schema versions of releases, and how an incoming image is found
// to be an older release than this build.
#pragma once

#include "update/ImageHeader.h"

#include <cstddef>
#include <cstdint>
#include <optional>

struct ReleaseVersions {
    uint64_t knownImageCrc64[2];  // both 0 in a record built from a header
    uint32_t settings;
    uint32_t networkSettings;
    uint32_t timeSettings;
    uint32_t callerAlias;
    uint32_t apartmentRange;
    uint32_t route;
    uint32_t vLan;
    uint32_t callerAliasSettings;
    uint32_t reservedVersion1;
    uint32_t reservedVersion2;
    uint32_t reservedVersion3;
    uint32_t periphBoardSettings;
    uint32_t nfcSettings;
    uint32_t digitalStates;
    uint32_t keypadSettings;
    uint32_t ukdSettings;
    uint32_t generalStates;
};

// The seventeen component versions by name, in the header's order; the
// first fourteen are the versions document's keys, in its order.
struct ComponentField {
    const char* name;
    uint32_t ReleaseVersions::*member;
};
constexpr size_t kDocumentComponentCount = 14;
extern const ComponentField kComponentFields[kComponentFieldCount];

constexpr size_t kKnownReleaseCount = 13;
extern const ReleaseVersions knownReleases[kKnownReleaseCount];

// The component versions of this build; a header word that is nonzero and
// below its entry here is older. (digitalStates, generalStates and the
// reserved words are not tested; their fields stay 0.)
extern const ReleaseVersions builtInVersions;

// The row whose knownImageCrc64 holds the checksum, or null.
const ReleaseVersions* findKnownRelease(uint64_t imageCrc64);

// The header's seventeen words, with no known checksums.
ReleaseVersions releaseFromHeader(const ImageHeader& header);

// The record built from the header when one tested word is older than
// this build, otherwise none.
std::optional<ReleaseVersions> checkAutoDowngrade(const ImageHeader& header);

// The release selection for a block 0: a known row, else the header's
// record when it is older (logging "[I] Auto downgrade"), else none.
std::optional<ReleaseVersions> selectRelease(const ImageHeader& header);
