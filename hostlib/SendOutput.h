// SPDX-License-Identifier: MIT
// What the sender prints while it installs: the progress (on a terminal a
// bar redrawn in place, elsewhere a line per tenth), notes and the outcome
// on the errors stream, the versions document of a Restart on the
// documents stream. Every note and the outcome stand on a line of their
// own: the bar is cleared before them, and it is never drawn after the
// outcome. Quiet keeps the failures and the versions document alone.
//
// Threads: one, the install's.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class SendOutput {
public:
    // Each line begins with "program: ". The bar is drawn only when errors is a terminal.
    SendOutput(const char* program, bool quiet, uint32_t blocks, std::FILE* errors = stderr,
               std::FILE* documents = stdout);

    // The transfer starts: the rate counts from here.
    void begin() { started = std::chrono::steady_clock::now(); }
    // done of the blocks have gone.
    void progress(uint32_t done);
    // A line between the progress, as "waiting for ...", or a hint after a failure.
    void note(const std::string& text);
    // The versions document of a Restart.
    void versionsDocument(const std::string& text);
    // The outcome and its exit status; a failure is printed when quiet too.
    int outcome(const std::string& text, int status);
    int failure(const std::string& text);

private:
    void clearBar();

    const char* program;
    bool quiet;
    uint32_t total;
    std::FILE* errors;
    std::FILE* documents;
    bool terminal;
    bool ended = false;
    std::string bar;  // as drawn last, while it is on the screen
    uint32_t lastTenth = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};
