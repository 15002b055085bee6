// SPDX-License-Identifier: MIT
#include "tests/support/Device.h"
#include "tests/support/Testing.h"
#include "update/DowngradeVersions.h"
#include "update/ReleaseVersions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

using testing_support::LogCapture;

namespace {

TEST(ComponentFields, NamesMatchTheHeaderFieldsInOrder) {
    for (size_t i = 0; i < kComponentFieldCount; ++i)
        EXPECT_STREQ(kComponentFields[i].name, kHeaderFields[kFirstComponentField + i].name);
    ImageHeader header{};
    header.vLan = 6, header.callerAliasSettings = 9, header.reservedVersion3 = 12;
    const ReleaseVersions r = releaseFromHeader(header);
    EXPECT_EQ(r.vLan, 6u);
    EXPECT_EQ(r.callerAliasSettings, 9u);
    EXPECT_EQ(r.reservedVersion3, 12u);
    EXPECT_EQ(r.settings, 0u);
}

TEST(KnownReleases, ChecksumsAreDistinctAndNonzero) {
    std::set<uint64_t> seen;
    for (const ReleaseVersions& r : knownReleases)
        for (uint64_t crc : r.knownImageCrc64) {
            EXPECT_NE(crc, 0u);
            EXPECT_TRUE(seen.insert(crc).second) << std::hex << crc;
        }
    EXPECT_EQ(seen.size(), 26u);
    EXPECT_EQ(knownReleases[5].settings, 0x10230629u);
    EXPECT_EQ(knownReleases[5].periphBoardSettings, 0x10230327u);
    EXPECT_EQ(knownReleases[5].ukdSettings, 0x20230608u);
    EXPECT_EQ(knownReleases[12].networkSettings, 0x30230116u);
}

// Every row's two checksums are those of its reference images, rebuilt
// here as `updater-image build --release N --variant a|b` builds them.
TEST(KnownReleases, ReferenceImagesRebuildToTheirRowsChecksums) {
    for (size_t row = 0; row < kKnownReleaseCount; ++row)
        for (int variant = 0; variant < 2; ++variant) {
            const auto image = testing_support::referenceImage(row, "ab"[variant]);
            const ImageHeader header = ImageHeader::fromBytes(image.data());
            EXPECT_EQ(header.imageCrc64, knownReleases[row].knownImageCrc64[variant]) << row << "ab"[variant];
            EXPECT_EQ(findKnownRelease(header.imageCrc64), &knownReleases[row]);
            EXPECT_EQ(header.versionMinor, row);
        }
    EXPECT_EQ(findKnownRelease(0), nullptr);
    EXPECT_EQ(findKnownRelease(0x1234), nullptr);
}

struct DowngradeCase {
    const char* name;
    std::vector<std::pair<uint32_t ImageHeader::*, uint32_t>> words;
    bool older;
};

class AutoDowngrade : public ::testing::TestWithParam<DowngradeCase> {};

TEST_P(AutoDowngrade, OneNonzeroWordBelowThisBuildIsEnough) {
    ImageHeader header{};
    for (const auto& [field, value] : GetParam().words) header.*field = value;
    const auto selected = checkAutoDowngrade(header);
    ASSERT_EQ(selected.has_value(), GetParam().older);
    if (selected) {
        const ReleaseVersions expected = releaseFromHeader(header);
        EXPECT_EQ(selected->settings, expected.settings);
        EXPECT_EQ(selected->timeSettings, expected.timeSettings);
        EXPECT_EQ(selected->knownImageCrc64[0], 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoDowngrade,
    ::testing::Values(
        DowngradeCase{"AllZero", {}, false},
        DowngradeCase{"SettingsOneBelow", {{&ImageHeader::settings, 0x10240722}}, true},
        DowngradeCase{"SettingsEqual", {{&ImageHeader::settings, 0x10240723}}, false},
        DowngradeCase{"AboveAndOneOlder", {{&ImageHeader::settings, 0x10240724}, {&ImageHeader::timeSettings, 4}}, true},
        DowngradeCase{"UntestedWordsNeverCount",
                      {{&ImageHeader::digitalStates, 1}, {&ImageHeader::generalStates, 1},
                       {&ImageHeader::reservedVersion1, 1}, {&ImageHeader::reservedVersion3, 1}},
                      false},
        DowngradeCase{"LastTestedWord", {{&ImageHeader::ukdSettings, 0x20240125}}, true},
        DowngradeCase{"NfcOneBelow", {{&ImageHeader::nfcSettings, 2}}, true},
        DowngradeCase{"AllAtThisBuild",
                      {{&ImageHeader::settings, 0x10240723}, {&ImageHeader::networkSettings, 0x30240416},
                       {&ImageHeader::timeSettings, 5}, {&ImageHeader::callerAlias, 8},
                       {&ImageHeader::apartmentRange, 0xA0221028}, {&ImageHeader::vLan, 6}, {&ImageHeader::route, 7},
                       {&ImageHeader::callerAliasSettings, 0x20240524}, {&ImageHeader::keypadSettings, 0x20240130},
                       {&ImageHeader::nfcSettings, 3}, {&ImageHeader::periphBoardSettings, 0x10231205},
                       {&ImageHeader::ukdSettings, 0x20240126}},
                      false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ReleaseSelection, TableFirstThenHeaderWordsLoggingOnlyTheLatter) {
    ImageHeader header{};
    header.settings = 0x10240722;  // older by its words too
    header.imageCrc64 = knownReleases[5].knownImageCrc64[1];
    {
        LogCapture log;
        const auto selected = selectRelease(header);
        ASSERT_TRUE(selected.has_value());
        EXPECT_EQ(selected->settings, knownReleases[5].settings);  // the row wins
        EXPECT_TRUE(log.lines().empty());
    }
    header.imageCrc64 = 77;
    LogCapture log;
    const auto selected = selectRelease(header);
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->settings, 0x10240722u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[I] Auto downgrade"});
    header.settings = 0;
    EXPECT_FALSE(selectRelease(header).has_value());
}

TEST(DowngradeVersions, RendersFourteenMembersInOrder) {
    ReleaseVersions r = knownReleases[0];
    r.reservedVersion1 = 111, r.reservedVersion2 = 222, r.reservedVersion3 = 333;
    r.digitalStates = 0xFFFFFFFF;
    const DowngradeVersions document(r);
    char text[1024];
    ASSERT_TRUE(document.ToJsonString(text, sizeof text));
    const auto json = nlohmann::json::parse(text);
    const std::vector<std::string> keys = {"settings",      "networkSettings",   "timeSettings", "callerAlias",
                                           "apartmentRange", "route",            "vLan",         "periphBoardSettings",
                                           "nfcSettings",   "digitalStates",     "keypadSettings", "ukdSettings",
                                           "generalStates", "callerAliasSettings"};
    const auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> order;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, keys);
    EXPECT_EQ(json["digitalStates"].get<uint64_t>(), 0xFFFFFFFFu);
    EXPECT_EQ(json["apartmentRange"].get<uint64_t>(), 0xA0221028u);
    EXPECT_EQ(document.settings, r.settings);
    EXPECT_EQ(std::string(text).find("111"), std::string::npos);
}

}  // namespace
