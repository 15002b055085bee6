// SPDX-License-Identifier: MIT
// The updater daemon: waits for the system, installs firmware images sent
// over the local broker, and stops in order on SIGINT or SIGTERM.
#include "platform/notify/ServiceManager.h"
#include "service/Service.h"
#include "service/StopSignal.h"
#include "service/SystemHelper.h"

#include "UpdaterVersion.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

int main(int argc, char** argv) {
    // The daemon takes no arguments; an operator's --version is answered
    // before anything starts, every other argument is ignored.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("updater %s\n", UPDATER_VERSION);
        return 0;
    }
    std::signal(SIGINT, handleStopSignal);
    std::signal(SIGTERM, handleStopSignal);
    openlog("Updater", LOG_PERROR, LOG_USER);
    syslog(LOG_NOTICE, "\n\n/*************    Updater start    ***********************/");
    // Under systemd (Type=notify): started, with its signal handlers and
    // syslog in place. Ready here, not once connected: a start that waited
    // for the system and the broker would hold whatever is ordered after the
    // unit (multi-user.target, a package's install) for as long as they
    // take. The status line tells the rest. Outside systemd nothing is sent.
    notifyServiceManager("READY=1\nSTATUS=waiting for the system to be ready");
    if (!SystemHelper::waitForSystemReady()) std::exit(-1);
    {
        const Service service;
        while (serviceRunning.load()) ::usleep(200000);
        notifyServiceManager("STOPPING=1");
    }
    // Closed after dismantling, so that lines of a writer that finishes its
    // block during the stop still carry the ident.
    closelog();
    return 0;
}
