// SPDX-License-Identifier: MIT
// A program started as a child process, its standard error kept in a file.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

class ChildProcess {
public:
    // Starts argv[0] with these arguments; stderr goes to errorFile. The
    // child's environment is this process's and the "NAME=value" entries of
    // extraEnvironment (which win over the inherited ones).
    ChildProcess(const std::vector<std::string>& argv, const std::string& errorFile,
                 const std::vector<std::string>& extraEnvironment = {});
    // Kills a child that is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void signal(int number);
    // The exit status, or -1 while it runs past the timeout (or was killed
    // by a signal).
    int waitExit(std::chrono::milliseconds timeout);
    bool running();
    std::string errors() const;

private:
    pid_t pid = -1;
    int status = -1;
    std::string errorPath;
};

}  // namespace testing_support
