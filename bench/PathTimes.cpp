// SPDX-License-Identifier: MIT
// libpathtimes.so: where a block's time goes between its chunk's arrival
// and its acknowledgement leaving, in any receiver on libmosquitto, timed
// from outside the program: preloaded (LD_PRELOAD), it wraps the library's
// message callback and the calls the path makes, and changes nothing else.
// The daemon and the bench's minimal receiver are measured as they are
// built.
//
// Per chunk (a message of 65544 bytes) it records, on the thread that
// delivers it: the arrival (the library hands the message over), the wait
// for the previous writer (pthread_join, or pthread_cond_wait for a writer
// that stays: start and end), the writer's start (pthread_create, or
// pthread_cond_signal: start and end), the acknowledgement queued
// (mosquitto_publish), the callback's return and the acknowledgement
// leaving (the next write of more than one byte on that thread: the wake-up
// byte of the library's socket pair is one). After each install (the chunk
// whose flags say last) it prints the medians in microseconds to standard
// error, or appends them to $PATH_TIMES_OUT.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mosquitto.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChunkSize = 65544;
constexpr int kMaxBlocks = 4096;

struct Block {
    Clock::time_point arrived, joinStart, joinEnd, startStart, startEnd, published, returned, left;
};

// Only the delivering thread writes these: the library calls back on one.
Block blocks[kMaxBlocks];
int count = 0;
thread_local bool inChunk = false;
thread_local bool awaitingAck = false;
thread_local Block* current = nullptr;

using MessageCallback = void (*)(mosquitto*, void*, const mosquitto_message*);
std::atomic<MessageCallback> realCallback{nullptr};

template <typename F> F real(const char* name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

double us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report() {
    std::vector<double> toJoin, joinWait, copy, start, toAck, toReturn, toLeave, whole;
    for (int i = 0; i < count; ++i) {
        const Block& b = blocks[i];
        if (b.left == Clock::time_point{} || b.joinStart == Clock::time_point{}) continue;  // the last: no ack
        toJoin.push_back(us(b.arrived, b.joinStart));
        joinWait.push_back(us(b.joinStart, b.joinEnd));
        copy.push_back(us(b.joinEnd, b.startStart));
        start.push_back(us(b.startStart, b.startEnd));
        toAck.push_back(us(b.startEnd, b.published));
        toReturn.push_back(us(b.published, b.returned));
        toLeave.push_back(us(b.returned, b.left));
        whole.push_back(us(b.arrived, b.left));
    }
    FILE* out = stderr;
    const char* path = std::getenv("PATH_TIMES_OUT");
    if (path != nullptr) out = std::fopen(path, "a");
    if (out == nullptr) return;
    std::fprintf(out,
                 "path times, %zu blocks, median us: arrival to join %.1f, join wait %.1f, join to writer start "
                 "%.1f, writer start %.1f, to ack queued %.1f, to callback return %.1f, return to ack leaving "
                 "%.1f; arrival to ack leaving %.1f\n",
                 whole.size(), median(toJoin), median(joinWait), median(copy), median(start), median(toAck),
                 median(toReturn), median(toLeave), median(whole));
    if (out != stderr) std::fclose(out);
}

void onMessage(mosquitto* mosq, void* obj, const mosquitto_message* m) {
    const MessageCallback callback = realCallback.load();
    if (m->payloadlen != kChunkSize || count >= kMaxBlocks) {
        if (callback != nullptr) callback(mosq, obj, m);
        return;
    }
    const auto* payload = static_cast<const unsigned char*>(m->payload);
    // The chunk's header: flags, then the block index in 24 bits.
    if (payload[1] == 0 && payload[2] == 0 && payload[3] == 0) count = 0;  // block 0
    current = &blocks[count++];
    *current = Block{};
    current->arrived = Clock::now();
    inChunk = true;
    if (callback != nullptr) callback(mosq, obj, m);
    inChunk = false;
    current->returned = Clock::now();
    awaitingAck = current->published != Clock::time_point{};
    if ((payload[0] & 0x02) != 0) report();  // the last chunk's flag
}

}  // namespace

extern "C" {

void mosquitto_message_callback_set(mosquitto* mosq, MessageCallback callback) {
    static const auto next = real<void (*)(mosquitto*, MessageCallback)>("mosquitto_message_callback_set");
    realCallback.store(callback);
    next(mosq, callback != nullptr ? &onMessage : nullptr);
}

int mosquitto_publish(mosquitto* mosq, int* mid, const char* topic, int length, const void* payload, int qos,
                      bool retain) {
    static const auto next =
        real<int (*)(mosquitto*, int*, const char*, int, const void*, int, bool)>("mosquitto_publish");
    const int rc = next(mosq, mid, topic, length, payload, qos, retain);
    if (inChunk && current != nullptr) current->published = Clock::now();
    return rc;
}

// The wait for the previous writer: its join, or the wait on a condition
// for a writer that stays; from the first such call's start to the last's end.
void waitStarts() {
    if (inChunk && current != nullptr && current->joinStart == Clock::time_point{}) current->joinStart = Clock::now();
}
void waitEnds() {
    if (inChunk && current != nullptr) current->joinEnd = Clock::now();
}
// The writer's start: a thread started, or a waiting one signalled. A
// block that waited for nothing has its wait taken as none, just before.
void startStarts() {
    if (!inChunk || current == nullptr) return;
    if (current->joinStart == Clock::time_point{}) current->joinStart = current->joinEnd = Clock::now();
    if (current->startStart == Clock::time_point{}) current->startStart = Clock::now();
}
void startEnds() {
    if (inChunk && current != nullptr) current->startEnd = Clock::now();
}

int pthread_join(pthread_t thread, void** result) {
    static const auto next = real<int (*)(pthread_t, void**)>("pthread_join");
    waitStarts();
    const int rc = next(thread, result);
    waitEnds();
    return rc;
}

int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
    static const auto next = real<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
    waitStarts();
    const int rc = next(condition, mutex);
    waitEnds();
    return rc;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    static const auto next =
        real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
    startStarts();
    const int rc = next(thread, attributes, routine, argument);
    startEnds();
    return rc;
}

int pthread_cond_signal(pthread_cond_t* condition) {
    static const auto next = real<int (*)(pthread_cond_t*)>("pthread_cond_signal");
    startStarts();
    const int rc = next(condition);
    startEnds();
    return rc;
}

ssize_t write(int fd, const void* data, size_t size) {
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t written = next(fd, data, size);
    if (awaitingAck && size > 1 && !inChunk && current != nullptr) {
        current->left = Clock::now();
        awaitingAck = false;
    }
    return written;
}

}  // extern "C"
