// SPDX-License-Identifier: MIT
// The service's objects: the bus connection and the update handler. Built
// after the readiness wait, dismantled in reverse order at the stop.
#pragma once

#include "bus/MqttConnection.h"
#include "update/UpdaterHandler.h"

class Service {
public:
    // Builds the connection, then the handler (which registers itself),
    // logs what the boot parameters name, then gives the connection its
    // client id, which starts connecting.
    Service();
    // Destroys the handler (waiting for a running block writer), then the
    // connection: members go in reverse order of declaration.
    ~Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    static constexpr char kClientId[] = "Updater";

private:
    MqttConnection connection;
    UpdaterHandler handler;
};
