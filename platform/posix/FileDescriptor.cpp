// SPDX-License-Identifier: MIT
#include "platform/posix/FileDescriptor.h"

#include <cerrno>
#include <unistd.h>

void FileDescriptor::reset(int replacement) noexcept {
    // Not retried on EINTR: Linux has released the descriptor either way,
    // and a retry could close one another thread has just been given.
    if (fd >= 0 && fd != replacement) ::close(fd);
    fd = replacement;
}

int FileDescriptor::close() noexcept {
    if (fd < 0) return 0;
    const int result = ::close(release());
    return result == 0 ? 0 : errno;
}

bool closeStream(Stream& stream) noexcept {
    std::FILE* const file = stream.release();
    return file == nullptr || std::fclose(file) == 0;
}

Directory openDirectory(FileDescriptor& fd) noexcept {
    Directory folder(::fdopendir(fd.get()));
    if (folder) fd.release();
    return folder;
}

Stream openStream(FileDescriptor& fd, const char* mode) noexcept {
    Stream stream(::fdopen(fd.get(), mode));
    if (stream) fd.release();
    return stream;
}
