// SPDX-License-Identifier: MIT
// What updater-send does once it has its options: reads and checks the
// image, finds the credentials, connects to the broker and installs.
#pragma once

#include "hostlib/Install.h"
#include "hostlib/InterruptWatch.h"

#include <string>

struct SendOptions {
    InstallSettings install;  // the broker, --from and the times
    std::string identity;     // a local identity, when neither user nor anonymous
    std::string keyDir;
    std::string user;
    std::string passwordFile;
    bool anonymous = false;
    int connectSeconds = 10;
    bool force = false;  // send an image the daemon's rules refuse
    std::string image;
};

// The exit status (see kSendSuccess and the others); each line it prints on
// standard error begins with "program: ". interrupts was made before any
// thread.
int sendImage(const char* program, const SendOptions& options, InterruptWatch& interrupts);
