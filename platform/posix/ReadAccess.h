// SPDX-License-Identifier: MIT
// Why the calling user cannot read a file, in the terms an admin acts on:
// the group to join, a membership this session does not have yet, or a
// file that its owner alone may read.
#pragma once

#include <string>

struct ReadAccess {
    enum class Verdict {
        Readable,          // the caller may read it
        JoinGroup,         // its group may read it, and the caller is not in that group
        LogInAgain,        // the caller is in its group, but this session started before
        OwnerOnly,         // nobody but its owner may read it
        FolderClosed,      // a folder on the way cannot be entered
        Missing,
        Other,             // anything else: see error
    };
    Verdict verdict = Verdict::Other;
    std::string group;  // the file's group (the folder's, for FolderClosed)
    std::string owner;  // the file's owner
    std::string user;   // the caller
    std::string folder; // FolderClosed: which one
    int error = 0;
};

// Looks at path with the caller's effective user and groups.
[[nodiscard]] ReadAccess readAccess(const std::string& path);

// What to do about it, one clause ("join group updater-bus (sudo adduser
// alice updater-bus), then log in again"); empty for Readable.
[[nodiscard]] std::string readAccessAdvice(const ReadAccess& access);
