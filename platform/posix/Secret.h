// SPDX-License-Identifier: MIT
// Secret bytes (keys, passwords, HMAC state) wiped when they go out of
// scope, on every path. explicit_bzero, not memset: a memset of a buffer
// that is never read again is a dead store the compiler may drop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Wipes size bytes at bytes.
void wipeSecret(void* bytes, size_t size) noexcept;
// Wipes the whole content of text (its size, not its capacity).
void wipeSecret(std::string& text) noexcept;

// Wipes a buffer that someone else owns when the guard goes.
class SecretGuard {
public:
    SecretGuard(void* secret, size_t length) noexcept : bytes(secret), size(length) {}
    explicit SecretGuard(std::string& text) noexcept : bytes(&text[0]), size(text.size()) {}
    ~SecretGuard() { wipeSecret(bytes, size); }
    SecretGuard(const SecretGuard&) = delete;
    SecretGuard& operator=(const SecretGuard&) = delete;

private:
    void* bytes;
    size_t size;
};

// A fixed buffer of secret bytes that wipes itself when it goes.
template <size_t N> class SecretBuffer {
public:
    SecretBuffer() noexcept : bytes{} {}
    ~SecretBuffer() { wipeSecret(bytes, N); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    uint8_t* data() noexcept { return bytes; }
    const uint8_t* data() const noexcept { return bytes; }
    char* chars() noexcept { return reinterpret_cast<char*>(bytes); }
    static constexpr size_t size() noexcept { return N; }

private:
    uint8_t bytes[N];
};
