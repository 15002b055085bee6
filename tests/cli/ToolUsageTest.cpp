// SPDX-License-Identifier: MIT
// Bad usage, tool by tool: each refusal names the fault on standard error,
// points to --help and exits 2, the same way in every tool, and nothing
// else happens (no file, no output).
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing_support::entriesIn;
using testing_support::programOfTheBuild;
using testing_support::run;
using testing_support::TempDir;

namespace {

// Runs each tool through a shell with arguments it must refuse and compares exit code and output.
// A test hands expectUsageErrors() the tool's name, its path and a table of these rows, which
// share one temporary folder that has to be empty at the end. The arguments are shell text, so
// quotes in them are the shell's. The message leaves out the tool's name and the closing line
// about --help, which expectUsageErrors() adds. The tests for the daemon and the broker port also
// check a help text and the handling of passed sockets.
struct Case {
    std::string arguments;
    std::string message;  // what follows "TOOL: "
};

// Runs every case in a folder of its own and checks the whole output.
void expectUsageErrors(const std::string& name, const std::string& path, const std::vector<Case>& cases) {
    // The rows of one call share this folder, which is looked at once, after the last of them.
    TempDir dir;
    for (const Case& c : cases) {
        // The cd makes a relative name such as fw in "build -o fw" land in the folder that is
        // counted below, and && keeps the tool from running anywhere else if the cd fails.
        const auto result = run("cd " + dir.path() + " && " + programOfTheBuild(path) + " " + c.arguments);
        EXPECT_EQ(result.exitCode, 2) << name << " " << c.arguments << "\n" << result.output;
        // Compared for equality, so one line too many, before or after the message, fails the row.
        EXPECT_EQ(result.output, name + ": " + c.message + "\nsee " + name + " --help\n") << name << " " << c.arguments;
    }
    EXPECT_EQ(entriesIn(dir.path()), 0u) << name << " left something behind";
}

// Rows about other options pass -o fw as well, so that a missing output is not the fault that gets
// named. An abbreviation that fits two options is refused with both named, as --s for --seed and
// --set. 0x100000000 is 4294967296, one more than a header field takes. The last row is well
// formed, but its result would be unusable, and that too counts as bad usage.
TEST(UsageErrors, UpdaterImage) {
    expectUsageErrors("updater-image", UPDATER_IMAGE_TOOL, {
        {"", "no command given"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"info", "info takes one FILE"},
        {"info a b", "info takes one FILE"},
        {"build", "build needs -o FILE"},
        {"build -o", "-o needs a value"},
        {"build --output", "--output needs a value"},
        {"build -o fw --seed", "--seed needs a value"},
        {"build -o fw -x", "unknown option '-x'"},
        {"build -o fw --frobnicate", "unknown option '--frobnicate'"},
        {"build -o fw --s 1", "ambiguous option '--s': --seed or --set"},
        {"build -o fw --malformed=yes", "--malformed takes no value"},
        {"build -o fw extra", "unexpected argument 'extra'"},
        {"build -o fw --set foo=1", "--set: no header field 'foo' (updater-image info FILE lists them)"},
        {"build -o fw --set settings", "--set takes FIELD=VALUE, as settings=3, not 'settings'"},
        {"build -o fw --set settings=0x100000000",
         "--set settings takes a whole number from 0 to 4294967295 (decimal or 0x hex), not '0x100000000'"},
        {"build -o fw --seed 0x1g",
         "--seed takes a whole number from 0 to 18446744073709551615 (decimal or 0x hex), not '0x1g'"},
        {"build -o fw --version 1.5", "--version takes MAJOR.MINOR.PATCH, as 1.05.3, not '1.5'"},
        {"build -o fw --release 13", "--release takes a whole number from 0 to 12 (decimal or 0x hex), not '13'"},
        {"build -o fw --variant c", "--variant takes a or b, not 'c'"},
        {"build -o fw --release 1 --seed 2", "--release sets version and payload itself"},
        {"build -o fw --set magic=0",
         "the device would refuse this image: its magic is 0x00000000, not 0xA694F08E; nothing written "
         "(--malformed builds it)"},
    });
}

// The folder is empty, so neither a.img nor the password file f exists. The expected messages can
// come only from a check of the command line made before either is opened. The numbers lie just
// outside their ranges: 4 for a minimum of 5, 227 for a maximum of 226, 0 for a minimum of 1. The
// refused password must not be repeated in the output, which the comparison of the whole text
// ensures.
TEST(UsageErrors, UpdaterSend) {
    expectUsageErrors("updater-send", UPDATER_SEND_TOOL, {
        {"", "no IMAGE given"},
        {"a.img b.img", "one IMAGE only, not also 'b.img'"},
        {"--password secret a.img",
         "no password on the command line, where every local user can read it: use --password-file"},
        {"--user someone a.img", "--user and --password-file go together"},
        {"--anonymous --user u --password-file f a.img", "--anonymous or --user: not both"},
        // Contradictions are refused, whichever way round they are given.
        {"--anonymous --identity X a.img", "--identity or --anonymous: not both"},
        {"--identity X --anonymous a.img", "--identity or --anonymous: not both"},
        {"--identity X --user u --password-file f a.img", "--identity or --user: not both"},
        {"--identity '' a.img", "--identity takes a name"},
        // The daemon's own session is not the sender's to take.
        {"--identity Updater a.img", "--identity Updater is the daemon's own: it would push the daemon off its session"},
        {"--user Updater --password-file f a.img",
         "--user Updater is the daemon's own: it would push the daemon off its session"},
        {"--keepalive 4 a.img", "--keepalive takes a whole number from 5 to 65535 (decimal or 0x hex), not '4'"},
        {"--socket /s --host h a.img", "--socket, or --host and --port for TCP: not both"},
        {"--from 227 a.img", "--from takes a whole number from 0 to 226 (decimal or 0x hex), not '227'"},
        {"--port 0 a.img", "--port takes a whole number from 1 to 65535 (decimal or 0x hex), not '0'"},
        {"--port", "--port needs a value"},
        {"--bogus a.img", "unknown option '--bogus'"},
        {"-x a.img", "unknown option '-x'"},
        {"--s /s a.img", "ambiguous option '--s': --socket or --status-time"},
        {"--quiet=1 a.img", "--quiet takes no value"},
    });
}

// A single dash does not abbreviate a long option: -j is unknown although --json exists.
TEST(UsageErrors, UpdaterStatus) {
    expectUsageErrors("updater-status", UPDATER_STATUS_TOOL, {
        {"extra", "unexpected argument 'extra'"},
        {"--cmdline", "--cmdline needs a value"},
        {"--bogus", "unknown option '--bogus'"},
        {"-j", "unknown option '-j'"},
        {"--json=1", "--json takes no value"},
    });
}

// The shell's quotes in --table '' pass an empty argument, which is a value, if a bad one. A bare
// --table has none and gets a different message.
TEST(UsageErrors, UpdaterProvision) {
    // Each case is refused before anything is read or written.
    expectUsageErrors("updater-provision", UPDATER_PROVISION_TOOL, {
        {"extra", "unexpected argument 'extra'"},
        {"--table", "--table needs a value"},
        {"--bogus", "unknown option '--bogus'"},
        {"-x", "unknown option '-x'"},
        {"--s /a", "ambiguous option '--s': --socket or --services-socket"},
        {"--table ''", "an empty path"},
        {"--socket relative.sock", "--socket takes an absolute path"},
        {"--services-socket relative.sock", "--services-socket takes an absolute path"},
        {"--socket /run/a.sock --services-socket /run/a.sock", "--socket and --services-socket must differ"},
    });
}

// The daemon takes no arguments: each of these is refused before it waits
// for anything or logs a line.
TEST(UsageErrors, Daemon) {
    // --version and --help are accepted alone only: with a second argument the daemon refuses, and
    // names that second argument as the fault.
    expectUsageErrors("updater", UPDATER_DAEMON, {
        {"--bogus", "unexpected argument '--bogus'"},
        {"start", "unexpected argument 'start'"},
        {"--version extra", "unexpected argument 'extra'"},
        {"--help --version", "unexpected argument '--version'"},
    });
    const auto help = run(programOfTheBuild(UPDATER_DAEMON) + " --help");
    EXPECT_EQ(help.exitCode, 0) << help.output;
    // Only the start of the help text is fixed here; the loop below looks for single words
    // anywhere in it.
    EXPECT_EQ(help.output.rfind("usage: updater [--version | --help]\n", 0), 0u) << help.output;
    // It says what it reads, since it takes nothing on its command line.
    for (const char* named : {"header=", "fallback=", "14876672", "SystemAvailability", "--version"})
        EXPECT_NE(help.output.find(named), std::string::npos) << named << "\n" << help.output;
}

// In "up down" both words are valid commands, and the second one is named as the fault.
TEST(UsageErrors, SystemReady) {
    expectUsageErrors("system-ready", SYSTEM_READY_TOOL, {
        {"", "no command: up or down"},
        {"up down", "one command only: unexpected 'down'"},
        {"sideways", "unknown command 'sideways': up or down"},
        {"--bogus", "unknown option '--bogus'"},
        {"-x", "unknown option '-x'"},
        {"--help=1", "--help takes no value"},
    });
}

// The names a, b and s stand where the socket's path goes. No such socket exists in the folder, so
// the refusal has to come before any attempt to reach it.
TEST(UsageErrors, BrokerPort) {
    expectUsageErrors("updater-broker-port", UPDATER_BROKER_PORT, {
        {"", "no broker socket given"},
        {"a b", "one broker socket only: unexpected 'b'"},
        {"--per-user 0 s", "--per-user takes a whole number from 1 to 65536 (decimal or 0x hex), not '0'"},
        {"--login-time x s", "--login-time takes a whole number from 1 to 3600 (decimal or 0x hex), not 'x'"},
        {"--connections-max", "--connections-max needs a value"},
        {"--table", "--table needs a value"},
        {"--bogus s", "unknown option '--bogus'"},
    });
}

// What systemd did not pass is never served: no sockets at all, sockets
// meant for another process, a descriptor that is no listening TCP socket.
TEST(UsageErrors, BrokerPortServesOnlyWhatSystemdPassed) {
    const std::string forwarder = programOfTheBuild(UPDATER_BROKER_PORT);
    // systemd passes sockets by LISTEN_FDS, their number, and LISTEN_PID, the process they are
    // meant for. The first case has neither and the second names process 1. In the third, $$ is
    // the pid of the inner sh, which exec keeps, so the tool finds its own pid there and has to
    // look at the descriptor itself.
    for (const std::string& environment :
         {std::string("unset LISTEN_FDS LISTEN_PID;"), std::string("LISTEN_FDS=1 LISTEN_PID=1"),
          std::string("LISTEN_FDS=1 LISTEN_PID=$$")}) {
        // Passed descriptors start at 3, so the redirection gives the third case an open
        // descriptor that is no socket. The single quotes keep the outer shell from replacing $$
        // with its own pid.
        const auto result = run("sh -c '" + environment + " exec " + forwarder + " /run/none.sock' 3</dev/null");
        // 1 and not 2: the command line is in order, and it is the environment that is refused.
        EXPECT_EQ(result.exitCode, 1) << environment << "\n" << result.output;
        // Only the tool's name is looked for, which leaves the wording of the three refusals open.
        EXPECT_NE(result.output.find("updater-broker-port: "), std::string::npos) << result.output;
    }
}

}  // namespace
