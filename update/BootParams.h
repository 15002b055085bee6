// SPDX-License-Identifier: MIT
// Boot parameters from the kernel command line, and text equality.
#pragma once

#include <cstdint>

// The command line file; tests point it at a file of their own.
extern const char* cmdlinePath;

// Opens the command line file for reading: without blocking, since a FIFO
// planted at its path must not hold the reader, and only when it is a
// regular file (the kernel's /proc/cmdline is one). The descriptor, or -1
// with why set to the reason (strerror's text, or "not a regular file").
[[nodiscard]] int openCmdline(const char** why = nullptr);

// Looks key (a whole parameter name including its "=", as "fallback=") up in
// the first line of the command line. The first parameter of that name
// counts; its value runs to the next space, tab or newline or to the end of
// the line. True when out (capacity bytes) now holds the value and a
// terminator; on false out is left as it was. Logs nothing.
[[nodiscard]] bool getCmdlineParam(const char* key, char* out, uint32_t capacity);

// True when both texts are present and equal, in full for n == -1 or in
// their first n characters as strncmp compares them.
[[nodiscard]] bool stringsEqual(const char* a, const char* b, int32_t n);
