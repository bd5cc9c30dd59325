/*
 * Writes each event as one JSON line to the file that open() chose, and drops events while there
 * is none. Threads build their text in parallel; the lock covers the write and the flush, so lines
 * do not mix.
 */
#include "event_log.h"

#include <cerrno>
#include <cstring>

namespace host {

EventLog::~EventLog()
{
    if (m_file && m_file != stdout)
        std::fclose(m_file);
}

bool EventLog::open(const std::string& path, std::string& error)
{
    m_file = path == "-" ? stdout : std::fopen(path.c_str(), "we");
    if (!m_file)
        error = path + ": " + std::strerror(errno);
    return m_file != nullptr;
}

void EventLog::emit(const std::string& name, uint32_t port, const JsonDocument& fields)
{
    if (!m_file)
        return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    JsonDocument line = {
        {"event", name}, {"schema_version", kJsonSchemaVersion}, {"t", roundedToMillis(seconds)}, {"port", port}};
    // A field named like one of the four above replaces its value.
    line.update(fields);
    const std::string text = jsonLine(line);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fprintf(m_file, "%s\n", text.c_str());
    std::fflush(m_file);
}

}  // namespace host
