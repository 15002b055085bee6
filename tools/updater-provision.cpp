// SPDX-License-Identifier: MIT
// updater-provision: makes the local broker accounts of the device from the
// identity table: each identity's account key (HMAC-SHA256 of the device
// key and its name), the broker's password file (hashed by mosquitto_passwd)
// and ACL, and the broker configuration. Changes nothing when nothing in
// the table, the device key or the outputs asks for it.
#include "bus/MqttClient.h"
#include "platform/mqtt/LocalAccount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <nettle/sha2.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char kUsage[] =
    "usage: updater-provision [--table FILE] [--device-key FILE] [--keys DIR] [--broker-dir DIR]\n"
    "\n"
    "  --table FILE       the identity table (default " UPDATER_IDENTITY_TABLE ")\n"
    "  --device-key FILE  32 random bytes, made on first use, mode 0600\n"
    "                     (default " UPDATER_DEVICE_KEY ")\n"
    "  --keys DIR         where the account keys go (default " UPDATER_MQTT_KEY_DIR ")\n"
    "  --broker-dir DIR   where mosquitto.conf, passwords and acl go\n"
    "                     (default " UPDATER_BROKER_DIR ")\n";

struct Identity {
    std::string name;
    std::string systemUser;
    std::vector<std::string> rules;  // "readwrite TOPIC", ...
};

bool fail(const std::string& why) {
    std::fprintf(stderr, "updater-provision: %s\n", why.c_str());
    return false;
}

bool validName(const std::string& name) {
    if (name.empty() || name.size() >= kMqttCredentialSize || name[0] == '.') return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

bool parseTable(const std::string& path, std::vector<Identity>& identities, std::string& content) {
    std::ifstream in(path);
    if (!in) return fail("cannot read the identity table " + path);
    std::stringstream whole;
    whole << in.rdbuf();
    content = whole.str();
    std::istringstream lines(content);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        std::istringstream words(line);
        std::string first, second, extra;
        if (!(words >> first) || first[0] == '#') continue;
        if (first.front() == '[') {
            const std::string name = first.size() > 2 && first.back() == ']' ? first.substr(1, first.size() - 2) : "";
            if (!validName(name)) return fail(where + "not an identity name: " + first);
            for (const auto& i : identities)
                if (i.name == name) return fail(where + "identity " + name + " given twice");
            identities.push_back({name, "", {}});
            continue;
        }
        if (identities.empty()) return fail(where + "a rule before the first [identity]");
        if (!(words >> second) || (words >> extra)) return fail(where + "expected two words: " + line);
        if (first == "user")
            identities.back().systemUser = second;
        else if (first == "read" || first == "write" || first == "readwrite")
            identities.back().rules.push_back(first + " " + second);
        else
            return fail(where + "unknown word " + first);
    }
    if (identities.empty()) return fail(path + " names no identity");
    return true;
}

bool readExactly(const std::string& path, std::string& content, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return content.size() <= limit;
}

// Writes content through a temporary file and a rename, unless the file
// already holds exactly it; true in changed when it wrote.
bool writeIfChanged(const std::string& path, const std::string& content, mode_t mode, bool& changed,
                    uid_t owner = uid_t(-1), gid_t group = gid_t(-1)) {
    std::string old;
    struct stat st;
    if (readExactly(path, old, content.size()) && old == content && ::stat(path.c_str(), &st) == 0 &&
        (st.st_mode & 07777) == mode && (owner == uid_t(-1) || st.st_uid == owner) &&
        (group == gid_t(-1) || st.st_gid == group)) {
        secureZero(&old[0], old.size());
        changed = false;
        return true;
    }
    secureZero(&old[0], old.size());
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail("cannot write " + temp + ": " + std::strerror(errno));
    const bool ok = ::fchmod(fd, mode) == 0 && (owner == uid_t(-1) && group == gid_t(-1) ? true : ::fchown(fd, owner, group) == 0) &&
                    ::write(fd, content.data(), content.size()) == ssize_t(content.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return fail("cannot write " + path + ": " + std::strerror(errno));
    }
    changed = true;
    return true;
}

bool loadDeviceKey(const std::string& path, uint8_t* key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        if (::getrandom(key, kAccountKeySize, 0) != ssize_t(kAccountKeySize)) return fail("no random bytes");
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool ok = out >= 0 && ::write(out, key, kAccountKeySize) == ssize_t(kAccountKeySize) && ::fsync(out) == 0;
        if (out >= 0) ::close(out);
        if (!ok) return fail("cannot make the device key " + path + ": " + std::strerror(errno));
        std::printf("made a new device key %s\n", path.c_str());
        return true;
    }
    if (fd < 0) return fail("cannot read the device key " + path + ": " + std::strerror(errno));
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
                    st.st_size == off_t(kAccountKeySize) && ::read(fd, key, kAccountKeySize) == ssize_t(kAccountKeySize);
    ::close(fd);
    if (!ok) return fail("the device key " + path + " must be 32 bytes that only its owner can read or write");
    return true;
}

// The hash of the table, kept beside the password file: while it matches,
// the salted password file is left alone.
std::string sha256Hex(const std::string& data) {
    struct sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < sizeof digest; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Adds user to the password file with mosquitto_passwd, the password going
// through standard input, never the command line.
bool addPassword(const std::string& file, bool create, const std::string& user, std::string& password) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[0], STDIN_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        if (create)
            ::execlp("mosquitto_passwd", "mosquitto_passwd", "-c", file.c_str(), user.c_str(), static_cast<char*>(nullptr));
        else
            ::execlp("mosquitto_passwd", "mosquitto_passwd", file.c_str(), user.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    std::string twice = password + "\n" + password + "\n";
    const bool written = ::write(pipeFds[1], twice.data(), twice.size()) == ssize_t(twice.size());
    secureZero(&twice[0], twice.size());
    secureZero(&password[0], password.size());
    ::close(pipeFds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("mosquitto_passwd failed for " + user + " (is the mosquitto package installed?)");
    return true;
}

bool provision(const std::string& tablePath, const std::string& deviceKeyPath, const std::string& keyDir,
               const std::string& brokerDir) {
    std::vector<Identity> identities;
    std::string table;
    if (!parseTable(tablePath, identities, table)) return false;
    uint8_t deviceKey[kAccountKeySize];
    if (!loadDeviceKey(deviceKeyPath, deviceKey)) return false;
    // Both folders are to be entered by the identities and the broker.
    for (const std::string& dir : {keyDir, brokerDir})
        if (::mkdir(dir.c_str(), 0755) == 0) ::chmod(dir.c_str(), 0755);

    bool keysChanged = false;
    for (const Identity& identity : identities) {
        uid_t owner = uid_t(-1);
        if (!identity.systemUser.empty()) {
            const passwd* pw = ::getpwnam(identity.systemUser.c_str());
            if (pw == nullptr) return fail("identity " + identity.name + ": no system user " + identity.systemUser);
            owner = pw->pw_uid;
        }
        uint8_t accountKey[32];
        if (!hmacSha256(deviceKey, sizeof deviceKey, reinterpret_cast<const uint8_t*>(identity.name.data()),
                        identity.name.size(), accountKey))
            return fail("HMAC failed");
        std::string content(reinterpret_cast<const char*>(accountKey), sizeof accountKey);
        secureZero(accountKey, sizeof accountKey);
        bool changed = false;
        const bool ok = writeIfChanged(keyDir + "/" + identity.name + ".key", content, 0600, changed, owner);
        secureZero(&content[0], content.size());
        if (!ok) return false;
        if (changed) std::printf("wrote the account key of %s\n", identity.name.c_str());
        keysChanged = keysChanged || changed;
    }
    secureZero(deviceKey, sizeof deviceKey);

    // The broker reads these as the mosquitto group where there is one.
    const group* brokerGroup = ::getgrnam("mosquitto");
    const gid_t gid = brokerGroup != nullptr ? brokerGroup->gr_gid : gid_t(-1);
    const uid_t root = gid == gid_t(-1) ? uid_t(-1) : ::getuid();

    std::string acl = "# Made by updater-provision from the identity table; do not edit.\n";
    for (const Identity& identity : identities) {
        acl += "\nuser " + identity.name + "\n";
        for (const std::string& rule : identity.rules) acl += "topic " + rule + "\n";
    }
    bool changed = false;
    if (!writeIfChanged(brokerDir + "/acl", acl, 0640, changed, root, gid)) return false;
    if (changed) std::printf("wrote %s/acl\n", brokerDir.c_str());

    const std::string conf = "# Made by updater-provision; do not edit.\n"
                             "listener 1883 127.0.0.1\n"
                             "allow_anonymous false\n"
                             "set_tcp_nodelay true\n"
                             "password_file " + brokerDir + "/passwords\n"
                             "acl_file " + brokerDir + "/acl\n";
    if (!writeIfChanged(brokerDir + "/mosquitto.conf", conf, 0644, changed)) return false;
    if (changed) std::printf("wrote %s/mosquitto.conf\n", brokerDir.c_str());

    const std::string passwords = brokerDir + "/passwords";
    const std::string stampPath = brokerDir + "/passwords.table-sha256";
    const std::string stamp = sha256Hex(table) + "\n";
    std::string oldStamp;
    struct stat st;
    if (!keysChanged && ::stat(passwords.c_str(), &st) == 0 && readExactly(stampPath, oldStamp, 128) && oldStamp == stamp) {
        std::printf("%s: up to date\n", passwords.c_str());
        return true;
    }
    mqttKeyFolder = keyDir.c_str();
    const std::string temp = passwords + ".new";
    ::unlink(temp.c_str());
    for (size_t i = 0; i < identities.size(); ++i) {
        char user[kMqttCredentialSize] = {}, password[kMqttCredentialSize] = {};
        if (BuildMqttLocalAccountCredentials(identities[i].name.c_str(), kMqttAccountSuffix, user, password) == 0)
            return fail("cannot derive the password of " + identities[i].name);
        std::string secret = password;
        secureZero(password, sizeof password);
        if (!addPassword(temp, i == 0, user, secret)) return false;
    }
    if (::chmod(temp.c_str(), 0640) != 0 || (gid != gid_t(-1) && ::chown(temp.c_str(), root, gid) != 0) ||
        ::rename(temp.c_str(), passwords.c_str()) != 0)
        return fail("cannot install " + passwords + ": " + std::strerror(errno));
    if (!writeIfChanged(stampPath, stamp, 0644, changed)) return false;
    std::printf("wrote %s for %zu identities\n", passwords.c_str(), identities.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string table = UPDATER_IDENTITY_TABLE, deviceKey = UPDATER_DEVICE_KEY, keys = UPDATER_MQTT_KEY_DIR,
                brokerDir = UPDATER_BROKER_DIR;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--table" && more) table = argv[++i];
        else if (a == "--device-key" && more) deviceKey = argv[++i];
        else if (a == "--keys" && more) keys = argv[++i];
        else if (a == "--broker-dir" && more) brokerDir = argv[++i];
        else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "updater-provision: unexpected argument '%s'\n\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    ::umask(077);
    return provision(table, deviceKey, keys, brokerDir) ? 0 : 1;
}
