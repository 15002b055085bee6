// SPDX-License-Identifier: MIT
#include "update/DowngradeVersions.h"

#include "bus/MqttConnection.h"
#include "update/Topics.h"

DowngradeVersions::DowngradeVersions(const ReleaseVersions& r)
    : settings(InsertValue("settings", r.settings, false)),
      networkSettings(InsertValue("networkSettings", r.networkSettings, false)),
      timeSettings(InsertValue("timeSettings", r.timeSettings, false)),
      callerAlias(InsertValue("callerAlias", r.callerAlias, false)),
      apartmentRange(InsertValue("apartmentRange", r.apartmentRange, false)),
      route(InsertValue("route", r.route, false)),
      vLan(InsertValue("vLan", r.vLan, false)),
      periphBoardSettings(InsertValue("periphBoardSettings", r.periphBoardSettings, false)),
      nfcSettings(InsertValue("nfcSettings", r.nfcSettings, false)),
      digitalStates(InsertValue("digitalStates", r.digitalStates, false)),
      keypadSettings(InsertValue("keypadSettings", r.keypadSettings, false)),
      ukdSettings(InsertValue("ukdSettings", r.ukdSettings, false)),
      generalStates(InsertValue("generalStates", r.generalStates, false)),
      callerAliasSettings(InsertValue("callerAliasSettings", r.callerAliasSettings, false)) {}

void publishDowngradeVersions(MqttConnection& connection, const ReleaseVersions& release) {
    const DowngradeVersions document(release);
    char text[1024];
    if (!document.ToJsonString(text, sizeof text)) text[0] = '\0';
    connection.publish(kTopicDowngradeVersions, text);
}
