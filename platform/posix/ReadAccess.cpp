// SPDX-License-Identifier: MIT
#include "platform/posix/ReadAccess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string userName(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    // The number stands in where the user database gives no entry: 1000 becomes "uid 1000".
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
    const group* gr = ::getgrgid(gid);
    return gr != nullptr ? gr->gr_name : "gid " + std::to_string(gid);
}

bool inThisSession(gid_t gid) {
    // Tested on its own because POSIX leaves open whether getgroups lists the effective group.
    if (gid == ::getegid()) return true;
    // A size of 0 only asks how many groups there are.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(count > 0 ? count : 0));
    // A failed call or a changed count leaves the list unread and the answer false.
    if (count > 0 && ::getgroups(count, groups.data()) == count)
        for (const gid_t g : groups)
            if (g == gid) return true;
    return false;
}

// A member as the group database says: its primary group, or listed.
bool memberOf(uid_t uid, gid_t gid) {
    // Asks the database, not the process, so a membership added after login shows here while
    // inThisSession still misses it.
    const passwd* pw = ::getpwuid(uid);
    if (pw == nullptr) return false;
    if (pw->pw_gid == gid) return true;
    // Copied, since pw points to storage that the library may reuse in later lookups.
    const std::string name = pw->pw_name;
    if (const group* gr = ::getgrgid(gid))
        for (char** member = gr->gr_mem; member != nullptr && *member != nullptr; ++member)
            if (name == *member) return true;
    return false;
}

// The verdict for a file or folder st that the caller lacks permission
// bit for (S_IROTH for reading, S_IXOTH for entering).
ReadAccess::Verdict lacking(const struct stat& st, mode_t otherBit) {
    // The group's bit sits three above the others' bit: S_IROTH 04 becomes 040, S_IXOTH 01 becomes
    // 010.
    const mode_t groupBit = otherBit << 3;
    if ((st.st_mode & groupBit) == 0) return ReadAccess::Verdict::OwnerOnly;
    // The group has the bit and this session has the group, so membership does not explain the
    // refusal.
    if (inThisSession(st.st_gid)) return ReadAccess::Verdict::Other;
    return memberOf(::geteuid(), st.st_gid) ? ReadAccess::Verdict::LogInAgain : ReadAccess::Verdict::JoinGroup;
}

}  // namespace

ReadAccess readAccess(const std::string& path) {
    ReadAccess access;
    access.user = userName(::geteuid());
    // AT_EACCESS tests the effective ids; without it the real ones would count.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0) {
        access.verdict = ReadAccess::Verdict::Readable;
        return access;
    }
    // Saved at once, before later calls can overwrite errno.
    access.error = errno;
    if (access.error == ENOENT) {
        access.verdict = ReadAccess::Verdict::Missing;
        return access;
    }
    // Other errors keep the default verdict Other, and the advice falls back to the errno text.
    if (access.error != EACCES) return access;
    struct stat st {};
    // stat needs no read permission on the file itself, only entry to the folders before it, so a
    // failure here points at a folder.
    if (::stat(path.c_str(), &st) != 0) {
        // The file cannot even be looked at: the first folder on the way
        // that may not be entered.
        std::string folder = path.substr(0, path.rfind('/'));
        // Tries each longer prefix: for /a/b/f the folder is /a/b, tried as /a at 2 and /a/b at 4.
        // Starting at 1 skips the leading slash, so no prefix is empty.
        for (size_t at = 1; at <= folder.size(); ++at) {
            if (at != folder.size() && folder[at] != '/') continue;
            const std::string prefix = folder.substr(0, at);
            struct stat fs {};
            if (::stat(prefix.c_str(), &fs) == 0 && ::faccessat(AT_FDCWD, prefix.c_str(), X_OK, AT_EACCESS) != 0) {
                access.folder = prefix;
                access.group = groupName(fs.st_gid);
                access.owner = userName(fs.st_uid);
                switch (lacking(fs, S_IXOTH)) {
                    case ReadAccess::Verdict::OwnerOnly:
                        // The empty group makes readAccessAdvice say the folder is its owner's
                        // alone.
                        access.group.clear();
                        access.verdict = ReadAccess::Verdict::FolderClosed;
                        break;
                    case ReadAccess::Verdict::JoinGroup: access.verdict = ReadAccess::Verdict::FolderClosed; break;
                    case ReadAccess::Verdict::LogInAgain: access.verdict = ReadAccess::Verdict::LogInAgain; break;
                    default: break;
                }
                return access;
            }
        }
        return access;
    }
    access.group = groupName(st.st_gid);
    access.owner = userName(st.st_uid);
    access.verdict = lacking(st, S_IROTH);
    return access;
}

std::string readAccessAdvice(const ReadAccess& a) {
    switch (a.verdict) {
        case ReadAccess::Verdict::Readable: return "";
        case ReadAccess::Verdict::JoinGroup:
            return "its readers are the group " + a.group + ", which " + a.user + " is not in: join it (sudo adduser " +
                   a.user + " " + a.group + "), then log in again";
        case ReadAccess::Verdict::LogInAgain:
            return a.user + " is in the group " + a.group +
                   " that may read it, but this session began before: log in again (or run newgrp " + a.group + ")";
        case ReadAccess::Verdict::OwnerOnly: return "only its owner " + a.owner + " may read it";
        case ReadAccess::Verdict::FolderClosed:
            return a.group.empty() ? "the folder " + a.folder + " is its owner's (" + a.owner + ") alone"
                                   : "the folder " + a.folder + " may be entered by the group " + a.group +
                                         ", which " + a.user + " is not in: join it (sudo adduser " + a.user + " " +
                                         a.group + "), then log in again";
        case ReadAccess::Verdict::Missing: return "it does not exist";
        case ReadAccess::Verdict::Other: break;
    }
    // Other ends here: the errno text, or the fixed words when no error was recorded.
    return a.error != 0 ? std::string(std::strerror(a.error)) : std::string("cannot tell why");
}
