// SPDX-License-Identifier: MIT
// system-ready against what a local user plants at the segment's name
// before it runs: /dev/shm is everyone's. Each test has a /dev/shm of its
// own (a tmpfs, mode 1777, in a private mount namespace); the planting
// runs as nobody, and system-ready with the unit's two capabilities.
#include "platform/ipc/ReadinessMarker.h"
#include "platform/posix/FileDescriptor.h"
#include "tests/support/Testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::PrivateMounts;
using testing_support::programOfTheBuild;
using testing_support::readFile;
using testing_support::run;
using testing_support::RunResult;

namespace {

constexpr char kShm[] = "/dev/shm";
const std::string kSegment = std::string(kShm) + "/" + kSystemAvailabilitySegment;
constexpr uid_t kNobody = 65534;
// What the unit leaves system-ready: root without all but two capabilities.
const std::string kTool = "timeout 120 setpriv --bounding-set -all,+fowner,+dac_override " +
                          programOfTheBuild(SYSTEM_READY_TOOL);

// A bare tmpfs at /dev/shm, as the device has it, for this test alone.
class SystemReady : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a /dev/shm of the test's own needs root";
        ASSERT_TRUE(mounts.available());
        std::string error;
        ASSERT_TRUE(mounts.mount("mount -t tmpfs -o mode=1777,size=256m tmpfs /dev/shm", kShm, error)) << error;
        // Root's things beside the name, which nothing may touch: a file
        // and a folder that planted links point at.
        ASSERT_EQ(run("printf kept > /dev/shm/victim && mkdir /dev/shm/victims && printf kept > "
                      "/dev/shm/victims/file").exitCode,
                  0);
    }

    // Runs plant as nobody, in a process of its own, from a descriptor of
    // /dev/shm; it returns 0 or an errno.
    static void plantAsNobody(const std::function<int(int shm)>& plant) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                ::_exit(100);
            const int shm = ::open(kShm, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::_exit(shm < 0 ? 101 : plant(shm) == 0 ? 0 : 102);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "planting failed: " << status;
    }

    // What /dev/shm holds, "." and ".." aside.
    static std::set<std::string> shmEntries() {
        std::set<std::string> names;
        FileDescriptor fd(::open(kShm, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const Directory folder = openDirectory(fd);
        while (folder)
            if (const dirent* e = ::readdir(folder.get())) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
            } else {
                break;
            }
        return names;
    }

    static void expectPublished() {
        struct stat st {};
        ASSERT_EQ(::lstat(kSegment.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        const auto bytes = readFile(kSegment);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(kSystemReadyMarker, sizeof kSystemReadyMarker));
    }

    static void expectVictimsKept() {
        EXPECT_EQ(readFile("/dev/shm/victim"), std::vector<uint8_t>({'k', 'e', 'p', 't'}));
        EXPECT_EQ(readFile("/dev/shm/victims/file"), std::vector<uint8_t>({'k', 'e', 'p', 't'}));
    }

    PrivateMounts mounts;
};

// One planted thing of each kind, at the name itself or at the bottom of
// a folder tree.
int makeFifo(int at, const char* name) { return ::mkfifoat(at, name, 0666) == 0 ? 0 : errno; }
int makeLink(int at, const char* name, const char* target) {
    return ::symlinkat(target, at, name) == 0 ? 0 : errno;
}
// A listening Unix socket: bound by a name relative to the folder, which
// may lie deeper than a socket address can name.
int makeSocket(int at, const char* name) {
    if (::fchdir(at) != 0) return errno;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name);
    if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
    return ::listen(s, 1) == 0 ? 0 : errno;  // left open: the planter ends, the node stays
}
int makeFile(int at, const char* name) {
    const int fd = ::openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    const bool ok = ::write(fd, "not the marker", 14) == 14;
    ::close(fd);
    return ok ? 0 : EIO;
}
// One of each kind in the folder at: links to root's things beside, which
// must survive the removal.
int fillFolder(int at) {
    for (const int error : {makeFifo(at, "fifo"), makeSocket(at, "socket"), makeFile(at, "file"),
                            makeLink(at, "link", "/dev/shm/victim"), makeLink(at, "folder-link", "/dev/shm/victims"),
                            makeLink(at, "dangling", "/nowhere")})
        if (error != 0) return error;
    return 0;
}
// A chain of folders levels deep at the name, each named name (at most
// NAME_MAX bytes), each holding one thing of each kind every every levels;
// the deepest holds them all.
int plantTree(int shm, int levels, const std::string& name, int every) {
    if (::mkdirat(shm, kSystemAvailabilitySegment, 0777) != 0) return errno;
    int fd = ::openat(shm, kSystemAvailabilitySegment, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 1; fd >= 0 && level <= levels; ++level) {
        if ((level % every == 0 || level == levels) && fillFolder(fd) != 0) return EIO;
        if (level == levels) break;
        if (::mkdirat(fd, name.c_str(), 0777) != 0) return errno;
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

struct Planted {
    const char* name;
    std::function<int(int shm)> plant;
};
void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

const Planted kPlanted[] = {
    {"Fifo", [](int shm) { return makeFifo(shm, kSystemAvailabilitySegment); }},
    {"Socket", [](int shm) { return makeSocket(shm, kSystemAvailabilitySegment); }},
    {"LinkToRootsFile", [](int shm) { return makeLink(shm, kSystemAvailabilitySegment, "/dev/shm/victim"); }},
    {"LinkToRootsFolder", [](int shm) { return makeLink(shm, kSystemAvailabilitySegment, "/dev/shm/victims"); }},
    {"DanglingLink", [](int shm) { return makeLink(shm, kSystemAvailabilitySegment, "/dev/shm/nothing-yet"); }},
    {"FileOthersMayWrite", [](int shm) { return makeFile(shm, kSystemAvailabilitySegment); }},
    // One folder deeper than the removal went until now.
    {"Tree18Deep", [](int shm) { return plantTree(shm, 18, "d", 1); }},
    {"Tree1000Deep", [](int shm) { return plantTree(shm, 1000, "d", 97); }},
    // 24 names of 250 bytes: a path far beyond PATH_MAX (4096).
    {"TreeBeyondPathMax", [](int shm) { return plantTree(shm, 24, std::string(250, 'n'), 5); }},
    // Wide and deep: 40 levels of 200 entries each.
    {"WideTree",
     [](int shm) {
         if (const int e = plantTree(shm, 40, "d", 1)) return e;
         int fd = ::openat(shm, kSystemAvailabilitySegment, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         for (int level = 0; fd >= 0 && level < 40; ++level) {
             for (int i = 0; i < 200; ++i)
                 if (const int e = makeFifo(fd, ("f" + std::to_string(i)).c_str())) return e;
             const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ::close(fd);
             fd = next;
         }
         if (fd >= 0) ::close(fd);
         return 0;
     }},
};

class SystemReadyPlanted : public SystemReady, public ::testing::WithParamInterface<Planted> {};

TEST_P(SystemReadyPlanted, UpPublishesAndRemovesWhatWasPlanted) {
    plantAsNobody(GetParam().plant);
    const RunResult r = run(kTool + " up");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "");
    expectPublished();
    // Nothing else is left in /dev/shm: neither the planted thing under a
    // name of its own nor the segment's private name.
    EXPECT_EQ(shmEntries(), (std::set<std::string>{kSystemAvailabilitySegment, "victim", "victims"}));
    expectVictimsKept();
    // Published again over its own segment: the same.
    EXPECT_EQ(run(kTool + " up").exitCode, 0);
    expectPublished();
    EXPECT_EQ(shmEntries().size(), 3u);
}

TEST_P(SystemReadyPlanted, DownRemovesWhatWasPlanted) {
    plantAsNobody(GetParam().plant);
    const RunResult r = run(kTool + " down");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(shmEntries(), (std::set<std::string>{"victim", "victims"}));
    expectVictimsKept();
}

INSTANTIATE_TEST_SUITE_P(Kinds, SystemReadyPlanted, ::testing::ValuesIn(kPlanted),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(SystemReady, NothingPlanted) {
    EXPECT_EQ(run(kTool + " down").exitCode, 0);
    const RunResult r = run(kTool + " up");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    expectPublished();
    EXPECT_EQ(run(kTool + " down").exitCode, 0);
    EXPECT_EQ(shmEntries(), (std::set<std::string>{"victim", "victims"}));
}

// Whoever planted the tree keeps adding to it, deeper and deeper, while it
// is removed: readiness is published all the same, in one step, before
// the removal. Whether the removal outruns the planter is the machine's
// business: either the tree goes, or one line says where it was left.
TEST_F(SystemReady, ATreeThatKeepsGrowingDoesNotHoldReadiness) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t grower = ::fork();
    ASSERT_GE(grower, 0);
    if (grower == 0) {
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(100);
        const int shm = ::open(kShm, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (shm < 0 || plantTree(shm, 50, "d", 1) != 0) ::_exit(101);
        int fd = ::openat(shm, kSystemAvailabilitySegment, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        (void)!::write(ready[1], "x", 1);
        ::close(ready[1]);
        // Held by its descriptor wherever the tree goes; ends when killed
        // or when its own folder is taken from under it.
        for (unsigned i = 0; fd >= 0; ++i) {
            const std::string name = "g" + std::to_string(i);
            if (::mkdirat(fd, name.c_str(), 0777) != 0) break;
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the planter did not start";
    ::close(ready[0]);
    const RunResult r = run(kTool + " up");
    ::kill(grower, SIGKILL);
    ::waitpid(grower, nullptr, 0);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    expectPublished();
    if (!r.output.empty()) {
        EXPECT_EQ(r.output.rfind("system-ready: what stood at /dev/shm/SystemAvailability was moved aside to "
                                 "/dev/shm/.SystemAvailability-",
                                 0),
                  0u)
            << r.output;
    }
    expectVictimsKept();
}

TEST(SystemReadyCli, HelpNamesEveryOption) {
    const RunResult r = run(programOfTheBuild(SYSTEM_READY_TOOL) + " --help");
    EXPECT_EQ(r.exitCode, 0);
    for (const char* option : {"--help", "--version", "up", "down"})
        EXPECT_NE(r.output.find(option), std::string::npos) << option << " in\n" << r.output;
}

}  // namespace
