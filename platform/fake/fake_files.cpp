// Files served from memory or generated on demand, beside the real file system.
// Every handle, whatever it names, is the test platform's own number, so that
// open handles can be counted and a stale handle is refused with EBADF.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "fake_internal.h"
#include "posix/velt_posix_ops.h"
#include "velt.h"

namespace fake {
namespace {

using Fill = std::function<void(int64_t dlOffset, uint8_t* pOut, uint32_t ulCount)>;

struct FileContent
{
    int64_t dlSize;  // under g_mutex: a growing file's length moves
    Fill fill;
};

struct OpenFile
{
    std::shared_ptr<FileContent> content;  // null for a file of the real file system
    int realFd = -1;
    int64_t dlPos = 0;
};

// The first handle lies above the descriptors a process starts with, and
// handles are never reused, so that a handle kept after its close fails at once.
constexpr int32_t kFirstHandle = 1000;

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<FileContent>> g_files;
std::map<int32_t, OpenFile> g_handles;
int32_t g_hNext = kFirstHandle;

int32_t failWith(int32_t lErrno)
{
    detail::setLastError(lErrno);
    return -1;
}

}  // namespace

void addMemoryFile(const std::string& strPath, std::vector<uint8_t> bytes)
{
    auto data = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    const auto dlSize = static_cast<int64_t>(data->size());
    addGeneratedFile(strPath, dlSize, [data](int64_t dlOffset, uint8_t* pOut, uint32_t ulCount) {
        std::memcpy(pOut, data->data() + dlOffset, ulCount);
    });
}

void addGeneratedFile(const std::string& strPath, int64_t dlSize, Fill fill)
{
    auto content = std::make_shared<FileContent>(FileContent{dlSize, std::move(fill)});
    std::lock_guard<std::mutex> lock(g_mutex);
    g_files[strPath] = std::move(content);
}

void growFile(const std::string& strPath, int64_t dlNewSize)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_files.find(strPath);
    if (it != g_files.end())
        it->second->dlSize = std::max(it->second->dlSize, dlNewSize);
}

int32_t openHandles()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int32_t>(g_handles.size());
}

namespace detail {

// Open handles stay valid: they belong to whoever opened them, and an open
// handle keeps its content alive after the path is dropped.
void resetFiles()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_files.clear();
}

}  // namespace detail
}  // namespace fake

using namespace fake;

int32_t VELT_open(const char* pszPath, int32_t /*lFlags*/, int32_t /*lMode*/)
{
    if (detail::callFails(Call::Open))
        return -1;
    if (pszPath == nullptr)
        return failWith(EINVAL);
    OpenFile file;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (const auto it = g_files.find(pszPath); it != g_files.end())
            file.content = it->second;
    }
    if (file.content == nullptr) {
        file.realFd = velt_posix::openRegularFile(pszPath);
        if (file.realFd < 0)
            return failWith(-file.realFd);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    const int32_t hFile = g_hNext++;
    g_handles.emplace(hFile, std::move(file));
    return hFile;
}

int32_t VELT_read(int32_t hFile, void* pBuf, uint32_t ulCount)
{
    uint32_t ulReadCap = 0;
    if (detail::callFails(Call::Read, &ulReadCap))
        return -1;
    const uint32_t ulAsked = std::min({ulCount, ulReadCap, uint32_t{INT32_MAX}});
    std::shared_ptr<FileContent> content;
    int realFd = -1;
    int64_t dlOffset = 0;
    uint32_t ulServed = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_handles.find(hFile);
        if (it == g_handles.end())
            return failWith(EBADF);
        OpenFile& file = it->second;
        content = file.content;
        realFd = file.realFd;
        if (content != nullptr) {
            dlOffset = file.dlPos;
            if (dlOffset < content->dlSize)
                ulServed = static_cast<uint32_t>(std::min<int64_t>(ulAsked, content->dlSize - dlOffset));
            file.dlPos += ulServed;
        }
    }
    // Both kinds of file are read outside the lock; only the handle's owner closes it.
    if (content == nullptr) {
        const int32_t n = velt_posix::readFile(realFd, pBuf, ulAsked);
        return n < 0 ? failWith(-n) : n;
    }
    if (ulServed != 0)
        content->fill(dlOffset, static_cast<uint8_t*>(pBuf), ulServed);
    return static_cast<int32_t>(ulServed);
}

int64_t VELT_llseek(int32_t hFile, int64_t dlOffset, int32_t lOrigin)
{
    if (detail::callFails(Call::Seek))
        return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_handles.find(hFile);
    if (it == g_handles.end())
        return failWith(EBADF);
    OpenFile& file = it->second;
    if (file.content == nullptr) {
        const int64_t dlPos = velt_posix::seekFile(file.realFd, dlOffset, lOrigin);
        return dlPos < 0 ? failWith(static_cast<int32_t>(-dlPos)) : dlPos;
    }
    int64_t dlBase = 0;
    switch (velt_posix::toWhence(lOrigin)) {
    case SEEK_SET:
        dlBase = 0;
        break;
    case SEEK_CUR:
        dlBase = file.dlPos;
        break;
    case SEEK_END:
        dlBase = file.content->dlSize;
        break;
    default:
        return failWith(EINVAL);
    }
    // Linux refuses a position that overflows as it refuses a negative one.
    int64_t dlPos = 0;
    if (__builtin_add_overflow(dlBase, dlOffset, &dlPos) || dlPos < 0)
        return failWith(EINVAL);
    file.dlPos = dlPos;
    return dlPos;
}

// Like Linux, a close that fails has still released the handle.
int32_t VELT_close(int32_t hFile)
{
    const bool bInjectedFailure = detail::callFails(Call::Close);
    OpenFile file;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_handles.find(hFile);
        if (it == g_handles.end())
            return bInjectedFailure ? -1 : failWith(EBADF);
        file = std::move(it->second);
        g_handles.erase(it);
    }
    const int32_t r = file.content == nullptr ? velt_posix::closeFile(file.realFd) : 0;
    if (bInjectedFailure)
        return -1;
    return r < 0 ? failWith(-r) : 0;
}
