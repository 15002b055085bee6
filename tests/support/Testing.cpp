// SPDX-License-Identifier: MIT
#include "tests/support/Testing.h"

#include "platform/posix/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// Gives tests scratch resources that last as long as the object holding them, plus helpers for
// files, programs and polling. The file helpers, TempDir, LogCapture and MemoryStream throw when
// they cannot do their work. LoopDevice and PrivateMounts instead record that they were not made,
// so a test can ask available() first. Both run their shell commands through run(), whose exit
// code decides whether the device or mount counts as made.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/updater-test.XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    // Tests may chmod files or leave read-only ones; rm -rf copes with all.
    const std::string command = "rm -rf '" + dir + "'";
    // Only reported, since an exception thrown from a destructor would end the program.
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

void writeFile(const std::string& path, const std::vector<uint8_t>& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool fileExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

size_t entriesIn(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) throw std::runtime_error("cannot list " + path);
    size_t count = 0;
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++count;
    ::closedir(d);
    return count;
}

// Points descriptor 2 itself at the file, so the capture takes in whatever the process writes
// there, syslog's copies included. savedStderr keeps the way back.
LogCapture::LogCapture() {
    // Text buffered before the capture began must still go to the old standard error.
    std::fflush(stderr);
    char name[] = "/tmp/updater-log.XXXXXX";
    file.reset(::mkostemp(name, O_CLOEXEC));
    if (!file) throw std::runtime_error("mkostemp failed");
    ::unlink(name);
    savedStderr.reset(::dup(STDERR_FILENO));
    ::dup2(file.get(), STDERR_FILENO);
}

LogCapture::~LogCapture() {
    // The order matters: the lines are read and leftovers flushed while descriptor 2 still leads
    // to the file. Only after it is restored can the lines be printed, or they would land in the
    // capture again.
    const std::vector<std::string> captured = lines();
    std::fflush(stderr);
    ::dup2(savedStderr.get(), STDERR_FILENO);
    savedStderr.reset();
    // Show the capture in the test's output too, for failures.
    for (const auto& l : captured) std::fprintf(stderr, "  [log] %s\n", l.c_str());
}

std::vector<std::string> LogCapture::lines() {
    std::fflush(stderr);
    std::string text;
    char piece[4096];
    for (off_t at = 0;;) {
        // Descriptor 2 is a duplicate of this one and shares its file offset. pread leaves that
        // offset alone, whereas read with a seek would move the place where the next log line is
        // written.
        const ssize_t n = ::pread(file.get(), piece, sizeof piece, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(piece, size_t(n));
        at += n;
    }
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    const std::string prefix = "Updater: ";
    while (std::getline(in, line)) {
        // "Updater: ready" becomes "ready"; a line without the prefix is kept whole.
        if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
        result.push_back(line);
    }
    return result;
}

// Each early return leaves device empty, which is what available() tests and what keeps the
// destructor from detaching anything.
LoopDevice::LoopDevice(const std::string& backingFile, uint64_t size, const std::string& options) {
    if (::geteuid() != 0) return;
    // Cutting an existing file to nothing first drops its old content, so growing it to size below
    // yields only zeros. If the file is missing this fails, and it is created here.
    if (::truncate(backingFile.c_str(), 0) != 0) {
        const FileDescriptor created(::open(backingFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    if (::truncate(backingFile.c_str(), off_t(size)) != 0) return;
    const RunResult r = run("losetup --find --show " + options + " '" + backingFile + "'");
    if (r.exitCode != 0) return;
    // losetup prints the device's name and a newline, as "/dev/loop0\n"; only the name is kept.
    device = r.output.substr(0, r.output.find('\n'));
}

LoopDevice::LoopDevice(Existing, const std::string& backingFile, const std::string& options) {
    if (::geteuid() != 0) return;
    const RunResult r = run("losetup --find --show " + options + " '" + backingFile + "'");
    if (r.exitCode != 0) return;
    device = r.output.substr(0, r.output.find('\n'));
}

PrivateMounts::PrivateMounts() {
    // unshare has to come first: the remount as private would otherwise change the host's own
    // mounts. Without that remount, a shared root would pass mounts made here back to the host.
    made = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

PrivateMounts::~PrivateMounts() {
    // A lazy unmount also takes away a target that is still in use.
    for (auto t = targets.rbegin(); t != targets.rend(); ++t) ::umount2(t->c_str(), MNT_DETACH);
}

bool PrivateMounts::mount(const std::string& commandLine, const std::string& target, std::string& error) {
    if (!made) {
        error = "no private mount namespace";
        return false;
    }
    // From "/": a FUSE daemon started in a folder that is gone hangs.
    const RunResult r = run("cd / && " + commandLine);
    if (r.exitCode != 0) {
        error = commandLine + ": " + r.output;
        return false;
    }
    // Recorded only after success, so the destructor leaves failed targets alone. The target is
    // not read from the command line, so the caller must name the same one in both.
    targets.push_back(target);
    return true;
}

LoopDevice::~LoopDevice() {
    if (!device.empty()) run("losetup -d '" + device + "'");
}

RunResult run(const std::string& commandLine) {
    RunResult result;
    const std::string command = commandLine + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    // A program that exits with 3 gives 3; one that could not be started or waited for, or was
    // ended by a signal, keeps -1.
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

// data and size are declared before stream, so their defaults are set before open_memstream stores
// into them.
MemoryStream::MemoryStream() : stream(::open_memstream(&data, &size)) {
    if (stream == nullptr) throw std::runtime_error("open_memstream");
}

MemoryStream::~MemoryStream() {
    // The stream uses the buffer until it is closed, so the buffer is freed after that.
    std::fclose(stream);
    std::free(data);
}

std::vector<std::string> MemoryStream::lines() {
    // data and size are only current after a flush, and later writes may move the buffer, so both
    // are read afresh on each call.
    std::fflush(stream);
    std::vector<std::string> out;
    std::istringstream in(std::string(data, size));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The same seed gives the same bytes on every run and platform, as the standard fixes this
// generator's sequence.
std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = uint8_t(rng());
    return bytes;
}

// Checks done() before the clock, so it runs at least once even with a zero timeout. A slow done()
// is not interrupted and can overrun the timeout.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Only the variable's presence counts, not its value.
bool isolated() { return std::getenv("UPDATER_ISOLATED") != nullptr; }

const std::string& emulator() {
    static const std::string program = UPDATER_TEST_EMULATOR;
    return program;
}

std::string programOfTheBuild(const std::string& path) {
    return emulator().empty() ? path : emulator() + " " + path;
}

}  // namespace testing_support
