// SPDX-License-Identifier: MIT
// Entry point of the broker tests: the program first moves itself into
// network and mount namespaces of its own through tests/run-isolated.sh,
// with a /dev/shm of its own, so a broker it starts on 127.0.0.1:1883 and the
// segments it makes meet no others, and then runs as the ordinary test
// entry point does.
#include "tests/support/Testing.h"

#include <cstdio>
#include <string>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    // Listing the tests (CTest's discovery) needs no namespaces.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    if (!testing_support::isolated() && !listing) {
        std::vector<char*> args{const_cast<char*>(UPDATER_RUNNER), const_cast<char*>("--shm")};
        // The broker's socket folder, private and empty (the build setting).
        if (*UPDATER_MQTT_SOCKET != '\0') {
            args.push_back(const_cast<char*>("--socket"));
            args.push_back(const_cast<char*>(UPDATER_MQTT_SOCKET));
        }
        // A cross-built test runs again under its emulator.
        if (!testing_support::emulator().empty()) {
            args.push_back(const_cast<char*>("--emulator"));
            args.push_back(const_cast<char*>(testing_support::emulator().c_str()));
        }
        args.push_back(const_cast<char*>("--"));
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        ::execv(UPDATER_RUNNER, args.data());
        std::perror(UPDATER_RUNNER);
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    openlog("Updater", LOG_PERROR, LOG_USER);
    const int result = RUN_ALL_TESTS();
    closelog();
    return result;
}
