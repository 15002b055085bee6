// SPDX-License-Identifier: MIT
// The updater daemon: waits for the system, installs firmware images sent
// over the local broker, and stops in order on SIGINT or SIGTERM.
#include "cli/ToolOptions.h"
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

namespace {

constexpr char kUsage[] =
    "usage: updater [--version | --help]\n"
    "\n"
    "The camera module's firmware updater daemon, started by systemd (updater.service).\n"
    "It takes no arguments and keeps no files or settings of its own. It reads:\n"
    "  header=PATH    on the kernel command line (/proc/cmdline): where the running\n"
    "                 image begins (its block 0: version, boot sequence number)\n"
    "  fallback=PATH  on the kernel command line: the partition it burns, a block\n"
    "                 device, an MTD character device or a regular file of exactly\n"
    "                 14876672 bytes (0xE30000), apart from the running image\n"
    "  the readiness marker in the shared-memory segment SystemAvailability\n"
    "                 (system-ready up); it waits for it before it connects\n"
    "  the local broker on " UPDATER_BROKER_ADDRESS ", as the identity Updater,\n"
    "                 with the password derived from " UPDATER_KEY_FILE "\n"
    "and installs the images that the sending service streams over the broker.\n"
    "At start it logs whether header= and fallback= can take an install, and why not.\n"
    "Its state: systemctl status updater; its log: journalctl -u updater.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this and exit\n"
    "\n"
    "See updater(8).\n";

// The daemon takes no arguments: --version and --help are answered before
// anything starts; anything else is refused, so that a mistyped option
// never starts a second daemon. Returns the exit status, or -1 to go on.
int answerArguments(int argc, char** argv) {
    if (argc == 1) return -1;
    const bool alone = argc == 2;
    if (alone && std::strcmp(argv[1], "--version") == 0) {
        std::printf("updater %s\n", UPDATER_VERSION);
        return 0;
    }
    if (alone && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // As the tools refuse bad usage, without their library: its string
    // templates would be more functions that the daemon exports
    // (tests/check-exports.sh).
    const bool known = std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0;
    std::fprintf(stderr, "updater: unexpected argument '%s'\nsee updater --help\n", argv[known ? 2 : 1]);
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = answerArguments(argc, argv); status >= 0) return status;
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
