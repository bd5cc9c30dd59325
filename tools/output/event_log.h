// One JSON line per playback event, for scripts: opened, open_failed, jumped,
// seek_failed, speed, refused, step_done, end, beginning, failure. Written
// from the reading threads and the control thread alike.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "json_document.h"

namespace host {

class EventLog
{
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Without a file every event is dropped; "-" is standard output. False
    // with a message when the file cannot be created.
    bool open(const std::string& path, std::string& error);

    // Writes {"event":name,"t":seconds since start,"port":port, ...fields} and flushes it.
    void emit(const std::string& name, uint32_t port, const JsonDocument& fields = JsonDocument::object());

private:
    std::mutex m_mutex;
    std::FILE* m_file = nullptr;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

}  // namespace host
