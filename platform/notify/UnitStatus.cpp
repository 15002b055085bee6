// SPDX-License-Identifier: MIT
#include "platform/notify/UnitStatus.h"

#include "platform/posix/FileDescriptor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs systemctl as a child process with its standard output on a pipe, collects the answer under
// a deadline and a size limit, reaps the child, and only then judges the result. Failures come
// back as text in problem with known left false; a good answer is cut into its KEY=value lines by
// valueOf.
extern char** environ;

namespace {

// More than the three properties can take; anything beyond is not systemctl's answer.
constexpr size_t kAnswerLimit = 16384;
constexpr auto kAnswerTime = std::chrono::seconds(10);

// Compares only at line starts and with the '=' included, so a key inside another value does not
// match. In "LoadState=loaded\nActiveState=active\n", ActiveState is found at 17 with a
// 12-character prefix and a line end at 35, which leaves 6 characters, "active".
std::string valueOf(const std::string& answer, const std::string& key) {
    const std::string prefix = key + "=";
    for (size_t at = 0; at < answer.size();) {
        // Without a final newline find gives npos, and the minimum makes the answer's end the
        // line's end.
        const size_t end = std::min(answer.find('\n', at), answer.size());
        if (answer.compare(at, prefix.size(), prefix) == 0) return answer.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return "";
}

}  // namespace

UnitStatus readUnitStatus(const std::string& unit) {
    UnitStatus status;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        status.problem = std::string("cannot run systemctl: ") + std::strerror(errno);
        return status;
    }
    FileDescriptor readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard output does not inherit close-on-exec, so it survives the exec while
    // both original pipe ends close in the child.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The "--" keeps a unit name that begins with a dash from being taken as an option.
    std::string args[] = {"systemctl", "show", "--no-pager", "-p", "LoadState", "-p", "ActiveState",
                          "-p",        "StatusText", "--", unit};
    char* argv[sizeof args / sizeof args[0] + 1];
    for (size_t i = 0; i < sizeof args / sizeof args[0]; ++i) argv[i] = &args[i][0];
    argv[sizeof args / sizeof args[0]] = nullptr;
    // The caller may have blocked signals for a thread of its own: the
    // child starts with none blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, "systemctl", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or the read loop would never see end of file after
    // the child exits.
    writeEnd.reset();
    if (spawned != 0) {
        status.problem = spawned == ENOENT ? std::string("no systemctl here") : std::string("cannot run systemctl: ") + std::strerror(spawned);
        return status;
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from poll, which would wait without limit; a remainder
        // under 1 ms is cut to 0 and counts as timed out.
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fd{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(buffer, size_t(got));
        if (answer.size() > kAnswerLimit) break;
    }
    // A child still writing to a full pipe would not exit by itself, and the waitpid below would
    // block on it.
    if (timedOut || answer.size() > kAnswerLimit) ::kill(child, SIGKILL);
    int wstatus = 0;
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Tested before the exit status, because a child killed at the deadline would otherwise be
    // reported as a failed systemctl.
    if (timedOut) {
        status.problem = "systemctl did not answer within 10 s";
        return status;
    }
    // 127: the child could not start it (where posix_spawnp reports a
    // failed exec as the child's exit, as under an emulator).
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 127 && answer.empty()) {
        status.problem = "no systemctl here";
        return status;
    }
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || answer.size() > kAnswerLimit) {
        // As on a system that was not booted with systemd.
        status.problem = "systemctl show failed" +
                         (WIFEXITED(wstatus) ? " (exit status " + std::to_string(WEXITSTATUS(wstatus)) + ")" : std::string()) +
                         ": no service manager to ask here";
        return status;
    }
    status.loadState = valueOf(answer, "LoadState");
    status.activeState = valueOf(answer, "ActiveState");
    status.statusText = valueOf(answer, "StatusText");
    status.known = !status.loadState.empty();
    if (!status.known) status.problem = "systemctl show gave no LoadState";
    return status;
}
