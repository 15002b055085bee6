// SPDX-License-Identifier: MIT
// What the service manager says of a unit, asked the way an admin asks it
// (systemctl show): whether it is loaded and running, and its status line
// (the STATUS= text a Type=notify service sent). For the tools that say
// why an install cannot start; the daemon never reads it.
#pragma once

#include <string>

struct UnitStatus {
    bool known = false;       // systemctl answered
    std::string loadState;    // "loaded", "not-found", ...
    std::string activeState;  // "active", "activating", "inactive", "failed", ...
    std::string statusText;   // the unit's status line; empty when it sent none
    std::string problem;      // when not known: why not

    // The unit is loaded and active or activating: its status line counts.
    bool running() const {
        return known && loadState == "loaded" && (activeState == "active" || activeState == "activating" ||
                                                  activeState == "reloading");
    }
};

// Runs "systemctl show -p LoadState -p ActiveState -p StatusText UNIT",
// found on PATH as an admin's shell finds it, and waits for it at most
// 10 s. Not known (with the problem) where there is no systemctl, no
// systemd running, or it fails.
[[nodiscard]] UnitStatus readUnitStatus(const std::string& unit);
