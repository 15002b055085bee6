// SPDX-License-Identifier: MIT
#include "hostlib/SendOutput.h"

#include "hostlib/SendStatus.h"
#include "update/ImageHeader.h"

#include <unistd.h>

SendOutput::SendOutput(const char* name, bool silent, uint32_t blocks, std::FILE* errorStream,
                       std::FILE* documentStream)
    : program(name),
      quiet(silent),
      total(blocks),
      errors(errorStream),
      documents(documentStream),
      terminal(::isatty(::fileno(errorStream)) != 0) {}

void SendOutput::progress(uint32_t done) {
    if (quiet || ended) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double mbPerSecond = seconds > 0 ? done * double(kBlockSize) / 1e6 / seconds : 0;
    const double left = done > 0 ? seconds * (total - done) / done : 0;
    if (terminal) {
        const int width = 30, filled = int(width * done / total);
        char line[160];
        std::snprintf(line, sizeof line, "[%.*s%.*s] %3u/%u blocks %6.1f MB/s %5.1f s left", filled,
                      "##############################", width - filled, "..............................", done,
                      total, mbPerSecond, left);
        bar = line;
        std::fprintf(errors, "\r%s", bar.c_str());
    } else {
        const uint32_t tenth = done * 10 / total;
        if (tenth > lastTenth || done == total) {
            lastTenth = tenth;
            std::fprintf(errors, "%s: %u/%u blocks (%u%%), %.1f MB/s\n", program, done, total, done * 100 / total,
                         mbPerSecond);
        }
    }
}

void SendOutput::note(const std::string& text) {
    if (quiet) return;
    clearBar();
    std::fprintf(errors, "%s: %s\n", program, text.c_str());
    if (!bar.empty() && !ended) std::fprintf(errors, "%s", bar.c_str());
}

void SendOutput::versionsDocument(const std::string& text) {
    clearBar();
    bar.clear();
    std::fflush(errors);
    std::fprintf(documents, "%s\n", text.c_str());
    std::fflush(documents);
}

int SendOutput::outcome(const std::string& text, int status) {
    ended = true;
    if (quiet && status == kSendSuccess) return status;
    clearBar();
    bar.clear();
    std::fprintf(errors, "%s: %s\n", program, text.c_str());
    return status;
}

int SendOutput::failure(const std::string& text) { return outcome(text, kSendFailed); }

void SendOutput::clearBar() {
    if (terminal && !bar.empty()) std::fputs("\r\033[K", errors);
}
