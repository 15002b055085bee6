// SPDX-License-Identifier: MIT
// Small helpers shared by the tests: a temporary folder, files, log capture,
// a loop block device and running a program.
#pragma once

#include "platform/posix/FileDescriptor.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under $TMPDIR (or /tmp), removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

void writeFile(const std::string& path, const std::string& content);
void writeFile(const std::string& path, const std::vector<uint8_t>& content);
std::vector<uint8_t> readFile(const std::string& path);
bool fileExists(const std::string& path);
// How many entries a folder holds, "." and ".." not counted.
size_t entriesIn(const std::string& path);

// Captures what syslog writes to standard error (the daemon's LOG_PERROR
// copy) while it lives. lines() gives each message so far, without the
// "Updater: " ident prefix; a line still being written may be missing.
// The file has no name from the start, so that a process that ends
// without its destructors (a death test's child) leaves nothing behind.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines();

private:
    FileDescriptor savedStderr;
    FileDescriptor file;
};

// A stdio stream into memory, for what a program part prints; lines() gives
// what it took in so far.
class MemoryStream {
public:
    MemoryStream();
    ~MemoryStream();
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    std::FILE* file() { return stream; }
    std::vector<std::string> lines();

private:
    char* data = nullptr;
    size_t size = 0;
    std::FILE* stream;
};

// A loop block device over a new file of the given size, detached and
// removed when it goes. Needs root; available() says whether it was made.
class LoopDevice {
public:
    // options: more losetup options, as "--offset 65536 --partscan".
    LoopDevice(const std::string& backingFile, uint64_t size, const std::string& options = "");
    // Over a file that exists, keeping its content.
    struct Existing {};
    LoopDevice(Existing, const std::string& backingFile, const std::string& options = "");
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool available() const { return !device.empty(); }
    const std::string& path() const { return device; }

private:
    std::string device;
};

// A mount namespace of the test's own, private from the host's, entered
// for the rest of the process (each test runs in a process of its own), and
// the mounts made in it, undone in reverse order when it goes. Needs root;
// available() says whether the namespace was made.
class PrivateMounts {
public:
    PrivateMounts();
    ~PrivateMounts();
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;
    bool available() const { return made; }
    // Runs a shell command line that mounts at target ("mount --bind a b",
    // "bindfs a b"); false, with its output in error, when it fails.
    bool mount(const std::string& commandLine, const std::string& target, std::string& error);

private:
    bool made = false;
    std::vector<std::string> targets;
};

struct RunResult {
    int exitCode = -1;  // -1 when the program did not exit normally
    std::string output;  // standard output and standard error together
};
// Runs a shell command line, capturing its output.
RunResult run(const std::string& commandLine);

// The emulator that runs this build's programs when it is a cross build
// (e.g. "qemu-arm-static"), empty for a native one. A test that starts a
// program of the build starts it through the emulator: nothing may rely on
// the host's binfmt registration, which a fresh machine does not have.
const std::string& emulator();
// The command line that runs the build's program PATH: "EMULATOR PATH" or PATH.
std::string programOfTheBuild(const std::string& path);

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed);

// Sets a module variable (cmdlinePath, mqttKeyFolder, ...) for the life of
// the object and puts its old value back, whatever the test did meanwhile.
template <typename T>
class ScopedValue {
public:
    ScopedValue(T& variable, T value) : target(variable), saved(variable) { target = value; }
    ~ScopedValue() { target = saved; }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    T& target;
    T saved;
};

// Polls until done() holds or the timeout passes; true when it holds.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// True inside tests/run-isolated.sh; the broker tests refuse to run
// elsewhere, where 127.0.0.1:1883 belongs to the host.
bool isolated();

}  // namespace testing_support
