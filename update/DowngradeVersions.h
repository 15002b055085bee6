// SPDX-License-Identifier: MIT
// The versions document announced before "Restart" when an older release
// is installed: fourteen settings components and their schema versions.
#pragma once

#include "platform/json/JsonObject.h"
#include "update/ReleaseVersions.h"

class MqttConnection;

class DowngradeVersions : public JsonObject {
public:
    explicit DowngradeVersions(const ReleaseVersions& release);

    uint32_t settings;
    uint32_t networkSettings;
    uint32_t timeSettings;
    uint32_t callerAlias;
    uint32_t apartmentRange;
    uint32_t route;
    uint32_t vLan;
    uint32_t periphBoardSettings;
    uint32_t nfcSettings;
    uint32_t digitalStates;
    uint32_t keypadSettings;
    uint32_t ukdSettings;
    uint32_t generalStates;
    uint32_t callerAliasSettings;
};

// Publishes the release's document on "migration/downgrade/versions".
void publishDowngradeVersions(MqttConnection& connection, const ReleaseVersions& release);
