// The process-wide registry of filters by port id, and the plug-in's exports.

#include <map>
#include <memory>
#include <new>

#include <ace/Guard_T.h>

#include "qv_log.h"
#include "ts_file_source.h"
#include "ts_file_source_codes.h"
#include "ts_srcfilter.h"

namespace {

// Each method takes the one mutex for its whole run, so creation, lookup and removal cannot
// interleave. The map holds plain pointers, and deleteFilter is where a registered filter is
// destroyed.
class CTsSrcFilterMgr
{
public:
    // The port's filter, created first if there is none; null without the lock
    // or when no filter could be built (the map is then unchanged).
    CTsSrcFilter* createFilter(uint32_t ulPortID, const std::string& strName)
    {
        ACE_Guard<CTsMutex> guard(m_mutex);
        if (!guard.locked())
            return nullptr;
        // A port already registered keeps its filter, and strName is then ignored: a second call
        // for port 5 with another name returns the first filter.
        auto it = m_filterMap.find(ulPortID);
        if (it != m_filterMap.end())
            return it->second;
        try {
            // The unique_ptr owns the filter until the map holds it. If emplace throws, the filter
            // is destroyed and no entry remains; release comes only after the insertion.
            auto pFilter = std::make_unique<CTsSrcFilter>(ulPortID, strName);
            m_filterMap.emplace(ulPortID, pFilter.get());
            return pFilter.release();
        } catch (const std::bad_alloc&) {
            // Only failed allocations end here; other exceptions travel on to createSourceFilter.
            return nullptr;
        }
    }

    // The lock covers the lookup only, so the caller must not use the pointer after deleteFilter
    // has run for that port.
    CTsSrcFilter* findFilter(uint32_t ulPortID)
    {
        ACE_Guard<CTsMutex> guard(m_mutex);
        if (!guard.locked())
            return nullptr;
        auto it = m_filterMap.find(ulPortID);
        return it == m_filterMap.end() ? nullptr : it->second;
    }

    // Unregisters the port's filter, then destroys it, under the lock.
    void deleteFilter(uint32_t ulPortID)
    {
        ACE_Guard<CTsMutex> guard(m_mutex);
        if (!guard.locked())
            return;
        auto it = m_filterMap.find(ulPortID);
        if (it == m_filterMap.end())
            return;
        // Copied out first, because erase invalidates the iterator.
        CTsSrcFilter* pFilter = it->second;
        m_filterMap.erase(it);
        delete pFilter;
    }

private:
    CTsMutex m_mutex;
    std::map<uint32_t, CTsSrcFilter*> m_filterMap;
};

CTsSrcFilterMgr g_tsSrcFilterMgr;

}  // namespace

extern "C" __attribute__((visibility("default"))) CISourceFilter* createSourceFilter(uint32_t ulPortID,
                                                                                     const std::string& strName)
{
    // No exception may cross the C interface to the host, so each one becomes a null result.
    try {
        return g_tsSrcFilterMgr.createFilter(ulPortID, strName);
    } catch (...) {
        return nullptr;
    }
}

extern "C" __attribute__((visibility("default"))) int32_t deleteSourceFilter(uint32_t ulPortID)
{
    try {
        g_tsSrcFilterMgr.deleteFilter(ulPortID);
    } catch (...) {
    }
    // The result is 0 even when the port had no filter.
    return 0;
}

extern "C" __attribute__((visibility("default"))) CIMediaOperate* getMediaOperateInstance(uint32_t ulPortID)
{
    try {
        // Looks up only: an unknown port yields null and creates nothing.
        return g_tsSrcFilterMgr.findFilter(ulPortID);
    } catch (...) {
        return nullptr;
    }
}

extern "C" __attribute__((visibility("default"))) uint32_t setSourceFilterLog(int32_t lLowestLevel, const char* pszPath,
                                                                              TsLogSinkFn pfnSink, void* pContext)
{
    return CQVWriteLog::setTarget(lLowestLevel, pszPath, pfnSink, pContext) ? ts::kOk : ts::kErrInvalidParam;
}
