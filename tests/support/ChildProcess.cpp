// SPDX-License-Identifier: MIT
#include "tests/support/ChildProcess.h"

#include "platform/posix/FileDescriptor.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& errorFile,
                           const std::vector<std::string>& extraEnvironment)
    : errorPath(errorFile) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Built before the fork: the child of a threaded process may only call
    // async-signal-safe functions until it execs.
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* equals = std::strchr(*e, '=');
        const size_t nameLength = equals != nullptr ? size_t(equals - *e) + 1 : std::strlen(*e);
        bool replaced = false;
        for (const auto& extra : extraEnvironment) replaced = replaced || extra.compare(0, nameLength, *e, nameLength) == 0;
        if (!replaced) environment.push_back(*e);
    }
    for (const auto& extra : extraEnvironment) environment.push_back(const_cast<char*>(extra.c_str()));
    environment.push_back(nullptr);
    // Emptied before the fork: what errors() reads from here on is this
    // process's, never what an earlier one left in the file.
    const FileDescriptor errorFd(::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!errorFd) throw std::runtime_error("cannot open " + errorFile);
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A test started in the background may have SIGINT ignored; the
        // program must meet signals as it would from a service manager.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGQUIT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(errorFd.get(), STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::execve(args[0], args.data(), environment.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

void ChildProcess::signal(int number) {
    if (running()) ::kill(pid, number);
}

bool ChildProcess::running() {
    if (pid <= 0) return false;
    int s = 0;
    const pid_t r = ::waitpid(pid, &s, WNOHANG);
    if (r == 0) return true;
    if (r == pid) status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    pid = -1;
    return false;
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

std::string ChildProcess::errors() const {
    std::ifstream in(errorPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace testing_support
