// SPDX-License-Identifier: MIT
// The device-wide topic constants this service uses. Handlers hold topics
// by identity; inline variables give each constant one address program-wide.
#pragma once

inline constexpr char kTopicChunkPut[] = "updater/camera/chunk/put";
inline constexpr char kTopicChunkResponse[] = "updater/camera/chunk/response";
inline constexpr char kTopicStatus[] = "updater/camera/status";
inline constexpr char kTopicDowngradeVersions[] = "migration/downgrade/versions";
