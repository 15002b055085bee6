// SPDX-License-Identifier: MIT
// Hostile inputs, tool by tool: a FIFO, /dev/zero, a folder, a huge sparse
// file, a device node as output, a line break in a value written into a
// configuration. Each case ends by itself with its exit status and message,
// or, where it waits for a FIFO's writer, ends on SIGTERM (or SIGINT) with
// the status the tool documents; no node is ever replaced.
#include "hostlib/ImageBuilder.h"
#include "tests/support/Testing.h"
#include "update/ImageHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs the command line tools as child processes on inputs that block, never end or are of the
// wrong kind, and compares exit status, standard error and what is left on disk with a table. A
// test builds Case rows through ends() or signalled() and hands them to runCases(), which gives
// each row a fresh folder, starts a Tool in it and, for a FIFO row, sends the signal once the
// child has the FIFO open. Rows write "@" for the folder, whose path is known only when the row
// runs; inDir() fills it in. The block device test drives Tool directly, since it needs root and a
// loop device.
extern char** environ;

using namespace std::chrono_literals;
using testing_support::emulator;
using testing_support::fileExists;
using testing_support::LoopDevice;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::waitFor;
using testing_support::writeFile;

namespace {

// A sparse file far larger than anything the tools may read whole.
constexpr off_t kHuge = off_t(100) << 30;

// Builds the string from a range of bytes, so a NUL in a tool's output stays in it instead of
// ending it.
std::string slurp(const std::string& path) {
    const auto bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Until waitEnd() has reaped the child, status is -1, which no real end yields, and both texts are
// empty.
struct Ended {
    int status = -1;  // as a shell reports it: the exit status, or 128 + the signal
    std::string out, err;
};

// The program with its standard output and error in files of dir; standard
// input is /dev/null.
class Tool {
public:
    // Output goes to files rather than pipes, so a tool that writes much cannot block on a full
    // pipe while the test merely polls for its end. The files are named out and err in the case's
    // own folder, so a case must not use these two names for files of its own.
    Tool(const std::string& dir, const std::vector<std::string>& arguments) : outPath(dir + "/out"), errPath(dir + "/err") {
        std::vector<std::string> argv;
        // With an emulator set, it becomes the program to start and the tool its first argument.
        if (!emulator().empty()) argv.push_back(emulator());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // These pointers lead into the strings of argv, so argv must not change from here until
        // the spawn. The null pointer added last ends the list for the child.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A tool that reads standard input meets its end at once, instead of waiting on the
        // terminal the tests run from.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // spawnp: a cross build names its emulator by name, found on PATH.
        if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // A child that still runs here, as after an assertion that left the case early, is killed and
    // then reaped, so neither a process nor a zombie is left over. Once done is set the pid has
    // been reaped and may belong to another process, so it must not be signalled.
    ~Tool() {
        if (pid > 0 && !done) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Two copies would share one pid, and both destructors would kill it and wait for it.
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    bool started() const { return pid > 0; }
    // Call it only when started() holds: with pid at -1, kill() addresses every process the caller
    // may signal. runCases() asserts started() first.
    void signal(int number) { ::kill(pid, number); }
    // Whether it ended within the timeout; then ended() tells how.
    bool waitEnd(std::chrono::milliseconds timeout) {
        // The lambda leaves its findings in result and done, and done alone decides the return
        // value, so what waitFor() returns is not needed.
        waitFor(
            [&] {
                int status = 0;
                // With WNOHANG, waitpid() returns 0 while the child runs, so the call never blocks
                // and the timeout stays in force.
                if (::waitpid(pid, &status, WNOHANG) != pid) return false;
                // A child that SIGTERM (15) killed gives 143, and so does one that caught the
                // signal and exited with 143 itself. The expected status therefore fits tools with
                // and without a handler of their own.
                result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                done = true;
                return true;
            },
            timeout);
        // The files are read only after the child has ended, when it can add nothing more to them.
        if (done) result.out = slurp(outPath), result.err = slurp(errPath);
        return done;
    }
    const Ended& ended() const { return result; }

private:
    pid_t pid = -1;
    bool done = false;
    Ended result;
    std::string outPath, errPath;
};

using Prepare = std::function<void(const std::string& dir)>;
using Check = std::function<void(const std::string& dir, const Ended&)>;

// One row of a table. An empty fifo means that the tool has to end by itself; signal is then 0 and
// is never sent. ends() and signalled() fill the members by position, so a change of their order
// has to be made in both.
struct Case {
    std::string what;
    std::vector<std::string> arguments;  // after the program; "@" stands for the case's folder
    int status;
    std::string message;  // a line of standard error ("@" as above), or empty for none
    // Set: the tool waits for a writer on this FIFO (in the case's folder)
    // until the signal comes.
    std::string fifo;
    int signal;
    // Runs after the FIFO is made and before the tool starts; it may be empty, as may check.
    Prepare prepare;
    Check check;  // more checks once it ended (what became of an output, say)
};

// A case that ends by itself.
Case ends(std::string what, std::vector<std::string> arguments, int status, std::string message,
          Prepare prepare = {}, Check check = {}) {
    // The empty FIFO name is what makes runCases() leave out the wait for a reader and the signal.
    return {std::move(what), std::move(arguments), status, std::move(message), "", 0, std::move(prepare),
            std::move(check)};
}
// A case that waits on the FIFO "fifo" until the signal ends it.
Case signalled(std::string what, std::vector<std::string> arguments, int signal, std::string message,
               Prepare prepare = {}, Check check = {}) {
    // The status follows from the signal: SIGINT (2) gives 130. The FIFO's name is fixed, so the
    // row's arguments have to name "@/fifo", or the tool never opens it and the wait in runCases()
    // runs out.
    return {std::move(what), std::move(arguments), 128 + signal, std::move(message), "fifo", signal,
            std::move(prepare), std::move(check)};
}

// Replaces each "@" of the argument: with the folder /tmp/x, "@/fw.img" becomes "/tmp/x/fw.img".
std::string inDir(const std::string& argument, const std::string& dir) {
    std::string out = argument;
    // The search goes on behind the inserted path. An "@" within the path itself is thus left
    // alone, and the loop ends.
    for (size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at + dir.size()))
        out.replace(at, 1, dir);
    return out;
}

// A failed ASSERT leaves this function, so the rows after it do not run; a failed EXPECT lets the
// loop go on to the next row.
void runCases(const std::string& program, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before tool and so destroyed after it: a child that still runs is killed before
        // its folder goes.
        TempDir dir;
        if (!c.fifo.empty()) {
            ASSERT_EQ(::mkfifo(dir.file(c.fifo).c_str(), 0600), 0) << std::strerror(errno);
        }
        // An ASSERT that fails in prepare returns from that lambda only. The test is marked as
        // failed, but the tool still runs.
        if (c.prepare) c.prepare(dir.path());
        std::vector<std::string> arguments{program};
        for (const auto& a : c.arguments) arguments.push_back(inDir(a, dir.path()));
        Tool tool(dir.path(), arguments);
        ASSERT_TRUE(tool.started());
        // It has to stay open until the row ends. If the last writer closed the FIFO, the tool's
        // read would return the end of the file, and the tool would end by itself instead of by
        // the signal.
        FileDescriptor writer;
        if (!c.fifo.empty()) {
            // A writer opens without blocking only once the tool has the
            // FIFO open for reading: from then on it waits in a read.
            const std::string fifo = dir.file(c.fifo);
            // Without this wait the signal could reach the child while it is still starting,
            // before it has set up any handler or opened the FIFO, and the row would test
            // something else.
            ASSERT_TRUE(waitFor(
                [&] {
                    writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                    return bool(writer);
                },
                60s));
            // The FIFO has a writer now but no data. 200 ms without an end show that the tool
            // really waits in its read and did not give up on it.
            EXPECT_FALSE(tool.waitEnd(200ms)) << "ended before the signal: " << tool.ended().err;
            tool.signal(c.signal);
        }
        // Generous: it must end, not end fast.
        ASSERT_TRUE(tool.waitEnd(30s)) << "still running";
        const Ended& e = tool.ended();
        EXPECT_EQ(e.status, c.status) << e.err;
        // The added line breaks make the message match whole lines only: "a" is found in "x\na\n"
        // but not in "xa\n", and the one put before e.err lets the very first line match too.
        // Other lines may stand around the message, whereas an empty message demands that standard
        // error is empty.
        if (!c.message.empty())
            EXPECT_NE(("\n" + e.err).find("\n" + inDir(c.message, dir.path()) + "\n"), std::string::npos) << e.err;
        else
            EXPECT_EQ(e.err, "");
        if (c.check) c.check(dir.path(), e);
    }
}

// ftruncate() sets the length without writing any data, so the 100 GiB take next to no space on
// disk and read as zeros.
void sparse(const std::string& path) {
    const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), kHuge), 0) << std::strerror(errno);
}

// Serves as a sound input and, in the block device test, as the expected output. That comparison
// is byte by byte, so the same recipe has to give the same bytes in the tool and here.
std::vector<uint8_t> anImage() {
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(buildImage(ImageRecipe{}, image, error)) << error;
    return image;
}

// The node at path is still a character device of these numbers.
void sameCharacterDevice(const std::string& path, dev_t numbers) {
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link to the device put in the node's place
    // would not pass for the node.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << path << " was replaced";
    // The type alone would let a different character device pass.
    EXPECT_EQ(st.st_rdev, numbers);
}

// Here a signal has to give a message as well as its status. The size limits, 14876672 bytes for
// the image and 4096 for the password file, lie far below the 100 GiB offered, so a refusal in
// time shows that the tool does not read such a file to its end.
TEST(HostileInputs, UpdaterSend) {
    // The password rows get a sound image, which leaves the password file as the only fault.
    const Prepare image = [](const std::string& dir) { writeFile(dir + "/fw.img", anImage()); };
    const Prepare huge = [](const std::string& dir) { sparse(dir + "/huge"); };
    const char stopped[] = "updater-send: stopped before anything was sent";
    runCases(UPDATER_SEND_TOOL, {
        signalled("an image FIFO without a writer, SIGTERM", {"@/fifo"}, SIGTERM, stopped),
        signalled("an image FIFO without a writer, SIGINT", {"@/fifo"}, SIGINT, stopped),
        signalled("a password FIFO without a writer, SIGTERM",
                  {"--user", "u", "--password-file", "@/fifo", "@/fw.img"}, SIGTERM, stopped, image),
        ends("the image /dev/zero", {"/dev/zero"}, 1,
             "updater-send: the image /dev/zero is a character device, not a file to read"),
        ends("the image a folder", {"@"}, 1, "updater-send: the image @ is a folder, not a file to read"),
        ends("a huge sparse image", {"@/huge"}, 1,
             "updater-send: @/huge holds more than 14876672 bytes; an image is exactly 14876672 (0x00E30000)", huge),
        ends("the password file /dev/zero", {"--user", "u", "--password-file", "/dev/zero", "@/fw.img"}, 1,
             "updater-send: the password file /dev/zero is a character device, not a file to read", image),
        ends("a huge sparse password file", {"--user", "u", "--password-file", "@/huge", "@/fw.img"}, 1,
             "updater-send: the password file @/huge holds more than 4096 bytes; it holds the password on its first "
             "line",
             [&](const std::string& dir) {
                 // A row has one prepare, but this one needs both files. Capturing by reference is
                 // enough, since runCases() returns before these locals go.
                 image(dir);
                 huge(dir);
             }),
    });
}

// The limit in the payload message is the image size less the header: 14876672 - 14876556 = 116
// bytes.
TEST(HostileInputs, UpdaterImage) {
    // 107374182400, the size in full as info and the payload message print it.
    const std::string hugeSize = std::to_string(uint64_t(kHuge));
    const Prepare huge = [](const std::string& dir) { sparse(dir + "/huge"); };
    // 1:3 is the number of /dev/null on Linux, so a tool that wrote to the node after all would
    // lose the bytes and harm nothing.
    const dev_t null = makedev(1, 3);
    const Prepare nullNode = [null](const std::string& dir) {
        // Making a device node takes privilege (CAP_MKNOD on Linux); without it the assertion
        // fails the row.
        ASSERT_EQ(::mknod((dir + "/node").c_str(), S_IFCHR | 0600, null), 0) << std::strerror(errno);
    };
    const std::string refusedOutput = ": -o writes a regular file or a block device; nothing written";
    runCases(UPDATER_IMAGE_TOOL, {
        // No handler of its own: the signal ends it as it ends any program.
        signalled("info on a FIFO without a writer, SIGTERM", {"info", "@/fifo"}, SIGTERM, ""),
        signalled("a payload FIFO without a writer, SIGINT", {"build", "-o", "@/fw.img", "--payload", "@/fifo"},
                  SIGINT, "", {},
                  [](const std::string& dir, const Ended&) { EXPECT_FALSE(fileExists(dir + "/fw.img")); }),
        ends("info /dev/zero", {"info", "/dev/zero"}, 1,
             "updater-image: /dev/zero is a character device, not a file to read"),
        ends("info on a folder", {"info", "@"}, 1, "updater-image: @ is a folder, not a file to read"),
        ends("info on a huge sparse file", {"info", "@/huge"}, 1, "", huge,
             [hugeSize](const std::string&, const Ended& e) {
                 // info treats a wrong size as a finding: it goes to standard output while
                 // standard error stays empty, and only the status of 1 marks the failure.
                 EXPECT_NE(e.out.find("size:          " + hugeSize + " bytes (WRONG: an image is 14876672)"),
                           std::string::npos)
                     << e.out;
             }),
        ends("the payload /dev/zero", {"build", "-o", "@/fw.img", "--payload", "/dev/zero"}, 1,
             "updater-image: /dev/zero is a character device, not a file to read"),
        ends("a huge sparse payload", {"build", "-o", "@/fw.img", "--payload", "@/huge"}, 1,
             "updater-image: the payload @/huge holds " + hugeSize + " bytes; at most 14876556 follow the header", huge),
        ends("-o a character device", {"build", "-o", "@/node"}, 1,
             "updater-image: @/node is a character device" + refusedOutput, nullNode,
             [null](const std::string& dir, const Ended&) { sameCharacterDevice(dir + "/node", null); }),
        ends("-o /dev/null", {"build", "-o", "/dev/null"}, 1,
             "updater-image: /dev/null is a character device" + refusedOutput, {},
             [null](const std::string&, const Ended&) { sameCharacterDevice("/dev/null", null); }),
        ends("-o a FIFO (never opened: no reader needed)", {"build", "-o", "@/out.fifo"}, 1,
             "updater-image: @/out.fifo is a FIFO" + refusedOutput,
             [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "/out.fifo").c_str(), 0600), 0); },
             [](const std::string& dir, const Ended&) {
                 struct stat st {};
                 // lstat() looks at the FIFO without opening it, so the check cannot block for
                 // want of a writer.
                 ASSERT_EQ(::lstat((dir + "/out.fifo").c_str(), &st), 0);
                 EXPECT_TRUE(S_ISFIFO(st.st_mode));
             }),
        ends("-o a folder", {"build", "-o", "@"}, 1, "updater-image: @ is a folder" + refusedOutput),
    });
}

// A block device as -o is written in place from its start and stays the
// device; the bytes after the image are left alone.
TEST(HostileInputs, UpdaterImageWritesABlockDeviceInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    TempDir dir;
    // 16777216 bytes, more than the image's 14876672, which leaves 1900544 bytes behind the image
    // to show whether the tool wrote too far.
    const uint64_t size = 16u << 20;
    // A fill other than zero, so that zeros written past the image would show.
    std::vector<uint8_t> before(size, 0xA5);
    writeFile(dir.file("backing"), before);
    LoopDevice loop(LoopDevice::Existing{}, dir.file("backing"));
    if (!loop.available()) GTEST_SKIP() << "no loop device";
    struct stat node {};
    ASSERT_EQ(::stat(loop.path().c_str(), &node), 0);

    Tool tool(dir.path(), {UPDATER_IMAGE_TOOL, "build", "-o", loop.path()});
    ASSERT_TRUE(tool.waitEnd(60s));
    EXPECT_EQ(tool.ended().status, 0) << tool.ended().err;
    // rfind() from position 0 can match only at the very start, so this tests for a prefix;
    // whatever follows the version is left open.
    EXPECT_EQ(tool.ended().out.rfind("wrote " + loop.path() + ": 14876672 bytes, version 1.05.3", 0), 0u)
        << tool.ended().out;

    struct stat after {};
    ASSERT_EQ(::stat(loop.path().c_str(), &after), 0);
    EXPECT_TRUE(S_ISBLK(after.st_mode)) << "the node was replaced";
    EXPECT_EQ(after.st_rdev, node.st_rdev);
    // The same inode number as before: a node removed and made again with the same device numbers
    // would pass the two checks above, but is likely to fail here.
    EXPECT_EQ(after.st_ino, node.st_ino);
    // Written through the device: the backing file shows it.
    const auto written = readFile(dir.file("backing"));
    // An ASSERT, because the comparisons below read the image's length from written and then start
    // at kImageSize; in a shorter file they would run past its end.
    ASSERT_EQ(written.size(), size);
    const auto image = anImage();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin()));
    EXPECT_TRUE(std::all_of(written.begin() + kImageSize, written.end(), [](uint8_t b) { return b == 0xA5; }));
}

// A bad table gives status 1 and a bad option value status 2. In the topic row the literal is
// split after \x01, because "\x01b" would be read as the single character 0x1B.
TEST(HostileInputs, UpdaterProvision) {
    const std::vector<std::string> outputs{"--keys", "@/keys", "--broker-dir", "@/broker", "--device-key", "@/device.key"};
    // Appends the output options, so that what the tool might write lands in the case's folder,
    // where nothingWritten looks for it. The last row spells them out, since --broker-dir is
    // itself the value under test there.
    const auto with = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), outputs.begin(), outputs.end());
        return arguments;
    };
    const Check nothingWritten = [](const std::string& dir, const Ended&) {
        EXPECT_FALSE(fileExists(dir + "/broker/mosquitto.conf"));
        EXPECT_FALSE(fileExists(dir + "/device.key"));
    };
    // The lambda keeps its own copy of the content, because it runs long after the argument of
    // table() has gone.
    const auto table = [](const std::string& content) -> Prepare {
        return [content](const std::string& dir) { writeFile(dir + "/table", content); };
    };
    // A table without a fault, so that the option is the only thing to refuse.
    const Prepare aTable = table("[Updater]\n");
    // "holds WHY; it goes ...": the value named with its control characters as escapes.
    const auto refused = [&](const std::string& option, const std::string& shown, const std::string& why) {
        // The text spans two lines, which runCases() looks for as one block. The value is expected
        // in its escaped form: a carriage return at the end of /run/b.sock shows as \x0d, so it
        // cannot disturb the message itself.
        return "updater-provision: " + option + " '" + shown + "': holds " + why +
               "; it goes into the broker's configuration as a path\nsee updater-provision --help";
    };
    runCases(UPDATER_PROVISION_TOOL, {
        // Opened without waiting for a writer.
        ends("a table FIFO", with({"--table", "@/fifo.table"}), 1,
             "updater-provision: the identity table @/fifo.table is not a regular file",
             [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "/fifo.table").c_str(), 0600), 0); },
             nothingWritten),
        ends("the table /dev/zero", with({"--table", "/dev/zero"}), 1,
             "updater-provision: the identity table /dev/zero is not a regular file", {}, nothingWritten),
        ends("a huge sparse table", with({"--table", "@/huge"}), 1,
             "updater-provision: the identity table @/huge holds more than 1048576 bytes",
             [](const std::string& dir) { sparse(dir + "/huge"); }, nothingWritten),
        ends("a control character in a topic", with({"--table", "@/table"}), 1,
             "updater-provision: @/table:3: topic 'a/\\x01b' holds a control character; nothing written",
             table("[Updater]\nread a/b\nwrite a/\x01" "b\n"), nothingWritten),
        ends("a line break in --socket", with({"--table", "@/table", "--socket", "/run/b.sock\nallow_anonymous true"}),
             2, refused("--socket", "/run/b.sock\\x0aallow_anonymous true", "a line break"), aTable, nothingWritten),
        ends("a line break in --services-socket",
             with({"--table", "@/table", "--services-socket", "/run/s.sock\nlistener 1884 0.0.0.0"}), 2,
             refused("--services-socket", "/run/s.sock\\x0alistener 1884 0.0.0.0", "a line break"), aTable,
             nothingWritten),
        ends("a carriage return in --socket", with({"--table", "@/table", "--socket", "/run/b.sock\r"}), 2,
             refused("--socket", "/run/b.sock\\x0d", "a line break"), aTable, nothingWritten),
        ends("a tab in --socket", with({"--table", "@/table", "--socket", "/run/b\tsock"}), 2,
             refused("--socket", "/run/b\\x09sock", "a control character"), aTable, nothingWritten),
        ends("a space in --socket", with({"--table", "@/table", "--socket", "/run/b.sock allow"}), 2,
             refused("--socket", "/run/b.sock allow", "a space (the broker reads a path as one word)"), aTable,
             nothingWritten),
        ends("a line break in --broker-dir",
             {"--table", "@/table", "--broker-dir", "@/b\nallow_anonymous true", "--keys", "@/keys", "--device-key",
              "@/device.key"},
             2, refused("--broker-dir", "@/b\\x0aallow_anonymous true", "a line break"), aTable, nothingWritten),
    });
}

// Each problem is checked twice: as plain text behind the tool's name on standard error and inside
// the JSON string on standard output. In the last row its quotes therefore have to appear there as
// \".
TEST(HostileInputs, UpdaterStatus) {
    // One JSON object on standard output whatever went wrong, and the
    // reason on standard error.
    const auto oneObject = [](const std::string& problem) -> Check {
        return [problem](const std::string& dir, const Ended& e) {
            // Compared as a whole, so a second object or stray text on standard output fails the
            // row.
            EXPECT_EQ(e.out, "{\"running\":null,\"fallback\":null,\"nextBoot\":null,\"problem\":\"" +
                                 inDir(problem, dir) + "\"}\n");
        };
    };
    runCases(UPDATER_STATUS_TOOL, {
        ends("a command line FIFO", {"--json", "--cmdline", "@/fifo.cmdline"}, 1,
             "updater-status: cannot open @/fifo.cmdline: not a regular file",
             [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "/fifo.cmdline").c_str(), 0600), 0); },
             oneObject("cannot open @/fifo.cmdline: not a regular file")),
        ends("the command line /dev/zero", {"--json", "--cmdline", "/dev/zero"}, 1,
             "updater-status: cannot open /dev/zero: not a regular file", {},
             oneObject("cannot open /dev/zero: not a regular file")),
        ends("no command line", {"--json", "--cmdline", "/nonexistent/cmdline"}, 1,
             "updater-status: cannot open /nonexistent/cmdline: No such file or directory", {},
             oneObject("cannot open /nonexistent/cmdline: No such file or directory")),
        ends("a command line without the parameters", {"--json", "--cmdline", "@/cmdline"}, 1,
             "updater-status: @/cmdline names neither \"header=\" nor \"fallback=\"",
             [](const std::string& dir) { writeFile(dir + "/cmdline", std::string("console=ttyS0 rootwait\n")); },
             oneObject("@/cmdline names neither \\\"header=\\\" nor \\\"fallback=\\\"")),
    });
}

}  // namespace
