// SPDX-License-Identifier: MIT
// Owners of the C library's handles: a descriptor, a stream, and secret
// bytes that are wiped when they go. Each owner closes (or wipes) on every
// path out of the scope that holds it, early returns included.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <memory>

// A file descriptor, closed by the destructor. Move-only: the descriptor
// has exactly one owner at a time. -1 means none.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int opened) noexcept : fd(opened) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd; }
    bool valid() const noexcept { return fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int was = fd;
        fd = -1;
        return was;
    }
    // Closes the descriptor held, if any, and holds fd instead.
    void reset(int replacement = -1) noexcept;
    // Closes now and tells how that went: 0, or the errno of close(2). For
    // a written file whose close may report a delayed write error.
    int close() noexcept;

private:
    int fd = -1;
};

// A stream, closed with fclose by its deleter. Where the result of fclose
// matters (a written stream), call closeStream and check what it returns.
struct StreamCloser {
    void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// A folder opened for reading its entries, closed with closedir.
struct DirectoryCloser {
    void operator()(DIR* folder) const noexcept { ::closedir(folder); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// fdopendir for an owned descriptor, which the folder takes over on success.
Directory openDirectory(FileDescriptor& fd) noexcept;

// Closes the stream now; true when fclose succeeded (or nothing was held).
bool closeStream(Stream& stream) noexcept;

// fdopen for an owned descriptor: the stream takes the descriptor over on
// success; on failure the descriptor stays with its owner.
Stream openStream(FileDescriptor& fd, const char* mode) noexcept;
