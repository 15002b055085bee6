// SPDX-License-Identifier: MIT
#include "service/Service.h"

Service::Service() : connection(), handler(connection) {
    // Once, before the first connection: whether an install can start.
    Updater::reportBootParameters();
    connection.setClientId(kClientId);
}
