// The system layer on POSIX. A handle is the file descriptor itself; the file
// pointer and the bytes read ahead of it live beside it, in the handle's
// ReadAheadFile.
#include "velt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "posix/velt_posix_ops.h"
#include "posix/velt_read_ahead.h"

namespace {

using velt_posix::ReadAheadFile;

// errno of the last failed call; per thread, as each thread reports its own failures.
thread_local int32_t t_lLastError = 0;

// Records the error of a helper's negative result and passes the failure on as -1.
template <typename Result>
Result failed(Result result)
{
    t_lLastError = static_cast<int32_t>(-result);
    return -1;
}

// The ReadAheadFile of every open handle, by descriptor, in chunks that are
// made when first needed and kept until the library is unloaded. A read or a
// seek finds its file without a lock; only making a chunk takes one.
class OpenFiles
{
public:
    ~OpenFiles()
    {
        for (std::atomic<Chunk*>& chunk : m_chunks) {
            if (Chunk* pChunk = chunk.load()) {
                for (std::atomic<ReadAheadFile*>& file : pChunk->files)
                    delete file.load();
                delete pChunk;
            }
        }
    }

    // Null for a handle that VELT_open did not give out, or gave out without
    // read-ahead (no memory, or a descriptor beyond the table).
    ReadAheadFile* find(int32_t hFile) const
    {
        const std::atomic<ReadAheadFile*>* pSlot = slot(hFile);
        return pSlot != nullptr ? pSlot->load(std::memory_order_acquire) : nullptr;
    }

    void add(int32_t hFile, int64_t dlSize)
    {
        if (hFile < 0 || static_cast<size_t>(hFile) >= kChunks * kChunkHandles)
            return;
        std::atomic<Chunk*>& chunk = m_chunks[static_cast<size_t>(hFile) / kChunkHandles];
        if (chunk.load(std::memory_order_acquire) == nullptr) {
            std::lock_guard<std::mutex> lock(m_growMutex);
            if (chunk.load(std::memory_order_acquire) == nullptr)
                chunk.store(new (std::nothrow) Chunk(), std::memory_order_release);
        }
        if (std::atomic<ReadAheadFile*>* pSlot = slot(hFile))
            pSlot->store(new (std::nothrow) ReadAheadFile(hFile, dlSize), std::memory_order_release);
    }

    // Drops the handle's file, before its descriptor is closed and can be given out again.
    void remove(int32_t hFile)
    {
        if (std::atomic<ReadAheadFile*>* pSlot = slot(hFile))
            delete pSlot->exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    static constexpr size_t kChunkHandles = 1024;
    static constexpr size_t kChunks = 1024;  // descriptors below 1,048,576

    struct Chunk
    {
        std::atomic<ReadAheadFile*> files[kChunkHandles] = {};
    };

    // The handle's place in the table, when its chunk has been made.
    std::atomic<ReadAheadFile*>* slot(int32_t hFile) const
    {
        if (hFile < 0 || static_cast<size_t>(hFile) >= kChunks * kChunkHandles)
            return nullptr;
        Chunk* pChunk = m_chunks[static_cast<size_t>(hFile) / kChunkHandles].load(std::memory_order_acquire);
        return pChunk != nullptr ? &pChunk->files[static_cast<size_t>(hFile) % kChunkHandles] : nullptr;
    }

    std::atomic<Chunk*> m_chunks[kChunks] = {};
    std::mutex m_growMutex;
};

OpenFiles g_openFiles;

}  // namespace

// The flags and mode are not needed: every file is opened read-only, and only
// an existing regular file is accepted.
int32_t VELT_open(const char* pszPath, int32_t /*lFlags*/, int32_t /*lMode*/)
{
    int64_t dlSize = 0;
    const int32_t fd = velt_posix::openRegularFile(pszPath, &dlSize);
    if (fd < 0)
        return failed(fd);
    g_openFiles.add(fd, dlSize);
    return fd;
}

int32_t VELT_read(int32_t hFile, void* pBuf, uint32_t ulCount)
{
    ReadAheadFile* pFile = g_openFiles.find(hFile);
    const int32_t n = pFile != nullptr ? pFile->read(pBuf, ulCount) : velt_posix::readFile(hFile, pBuf, ulCount);
    return n < 0 ? failed(n) : n;
}

int64_t VELT_llseek(int32_t hFile, int64_t dlOffset, int32_t lOrigin)
{
    ReadAheadFile* pFile = g_openFiles.find(hFile);
    const int64_t dlPos =
        pFile != nullptr ? pFile->seek(dlOffset, lOrigin) : velt_posix::seekFile(hFile, dlOffset, lOrigin);
    return dlPos < 0 ? failed(dlPos) : dlPos;
}

int32_t VELT_close(int32_t hFile)
{
    g_openFiles.remove(hFile);
    const int32_t r = velt_posix::closeFile(hFile);
    return r < 0 ? failed(r) : 0;
}

int32_t VELT_getlasterr()
{
    return t_lLastError;
}

void* VELT_malloc(uint32_t /*ulModuleID*/, uint32_t ulSize)
{
    void* pMem = std::malloc(ulSize);
    if (pMem == nullptr)
        t_lLastError = ENOMEM;
    return pMem;
}
