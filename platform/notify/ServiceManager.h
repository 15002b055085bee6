// SPDX-License-Identifier: MIT
// Tells the service manager (systemd, Type=notify) about the daemon's
// state: "READY=1", "STATUS=<text>", "STOPPING=1", one assignment a line.
// The manager names its socket in $NOTIFY_SOCKET; outside such a manager
// there is none and nothing is sent.
//
// The protocol is spoken directly, not through libsystemd: linking that
// library alone costs the daemon more resident memory than everything it
// tells the manager is worth (see README.md).
//
// Threads: any thread may call at any time; no lock is taken. A datagram
// goes out without blocking: a stalled manager whose queue is full loses
// the message rather than slowing the caller (a block writer, say).
#pragma once

#include <string>

// Sends state as one datagram; true when it was sent, false when there is
// no manager or it could not take the message now.
bool notifyServiceManager(const std::string& state);

// The address $NOTIFY_SOCKET names, read at the first call: a path, or an
// abstract name written with a leading '@'; empty when unset or unusable.
const std::string& serviceManagerSocket();
