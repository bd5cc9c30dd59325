// The growing writer on the test platform: grows a file that the platform
// serves from memory as its virtual clock moves, so that the plug-in alone is
// tested behind a writer with no sleep. Only for tests linked against the
// test platform.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "growing_writer.h"

namespace tsgrow {

// Grows a file of the test platform, served from memory under the path, as its
// virtual clock moves: catchUp() shows the chunks due by now. Call it before
// each call into the plug-in, as the recorder would have written meanwhile.
class VirtualTimeWriter
{
public:
    VirtualTimeWriter(const std::string& strPath, const tsw::Bytes& recording, std::vector<Append> schedule)
        : m_strPath(strPath), m_schedule(std::move(schedule)), m_dlStartMs(fake::now())
    {
        auto data = std::make_shared<const tsw::Bytes>(recording);
        fake::addGeneratedFile(m_strPath, 0, [data](int64_t dlOffset, uint8_t* pOut, uint32_t ulCount) {
            std::memcpy(pOut, data->data() + dlOffset, ulCount);
        });
        catchUp();
    }

    // Shows every chunk due by the virtual clock; the file's length now.
    size_t catchUp()
    {
        const int64_t dlElapsed = fake::now() - m_dlStartMs;
        while (m_next < m_schedule.size() && m_schedule[m_next].atMs <= dlElapsed)
            ++m_next;
        const size_t length = m_next == 0 ? 0 : m_schedule[m_next - 1].length;
        fake::growFile(m_strPath, int64_t(length));
        return length;
    }
    bool done() const { return m_next == m_schedule.size(); }
    int64_t startMs() const { return m_dlStartMs; }
    const std::vector<Append>& schedule() const { return m_schedule; }

private:
    const std::string m_strPath;
    const std::vector<Append> m_schedule;
    const int64_t m_dlStartMs;
    size_t m_next = 0;
};

}  // namespace tsgrow
