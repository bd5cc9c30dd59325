// The file behind one handle of the shipped system layer: its file pointer,
// and a window of bytes read ahead of it.
//
// The plug-in reads a file in 940-byte blocks and moves back over part of each
// block it delivers: a read and a seek per block. Here one read fills a whole
// window, a block is copied out of it, and a move within what is known to
// exist costs nothing. Each result is the one the system calls would have
// given: a file that grows is read on at once, and one cut shorter ends where
// it now ends for every read that starts a millisecond or more after the cut.
// Asking the file's length costs as much as the rest of the read cycle, so a
// length seen within the last millisecond is trusted: a burst of reads after a
// pacing wait, or a whole jump, asks once. Only bytes rewritten in place,
// without a change of length, can come as they were read ahead, for at most
// one window; a seek from the end drops the window.
//
// One thread at a time uses a handle, as with the kernel's file pointer.
#pragma once

#include <cstdint>

namespace velt_posix {

constexpr uint32_t kReadAheadBytes = 32 * 1024;
// How long a length seen, by a read of the window or a check, stays trusted.
constexpr int64_t kLengthTrustedNs = 1000 * 1000;

class ReadAheadFile
{
public:
    // dlSize: the length of the file when it was opened.
    ReadAheadFile(int fd, int64_t dlSize) : m_fd(fd), m_dlKnownExtent(dlSize) {}

    // As read(2) at the file pointer: the count read, 0 at the end, or the negated errno.
    int32_t read(void* pBuf, uint32_t ulCount);
    // As lseek(2): the new position, or the negated errno with the pointer unmoved.
    int64_t seek(int64_t dlOffset, int32_t lOrigin);

private:
    bool inWindow(int64_t dlPos) const
    {
        return dlPos >= m_dlWindowStart && dlPos - m_dlWindowStart < int64_t{m_ulWindowLength};
    }
    // Reads the window for a read of ulCount bytes at m_dlPos; 0 or the negated errno.
    int32_t fill(uint32_t ulCount);

    const int m_fd;
    int64_t m_dlPos = 0;
    int64_t m_dlWindowStart = 0;
    uint32_t m_ulWindowLength = 0;
    // CLOCK_MONOTONIC when the window was last known to lie within the file.
    int64_t m_dlWindowCheckedNs = 0;
    // No position from 0 to here can be refused: the file has had that many bytes.
    int64_t m_dlKnownExtent;
    uint8_t m_window[kReadAheadBytes];
};

}  // namespace velt_posix
