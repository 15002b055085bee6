// SPDX-License-Identifier: MIT
#include "service/Service.h"

Service::Service() : connection(), handler(connection) { connection.setClientId(kClientId); }
