// SPDX-License-Identifier: MIT
#include "bus/MqttHandler.h"

#include <cstring>

bool MqttHandler::isSubscribed(const char* topic) const {
    if (topic == nullptr) return false;
    for (const char* entry : topicSet)
        if (entry != nullptr && std::strcmp(entry, topic) == 0) return true;
    return false;
}
