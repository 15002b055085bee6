// SPDX-License-Identifier: MIT
// Test entry point: syslog as the daemon opens it, so that every log line is
// also written to standard error, where LogCapture reads it.
#include <gtest/gtest.h>
#include <syslog.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    openlog("Updater", LOG_PERROR, LOG_USER);
    const int result = RUN_ALL_TESTS();
    closelog();
    return result;
}
