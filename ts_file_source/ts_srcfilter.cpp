// The filter object: construction, destruction and the calls that only store
// or return a value.

#include "ts_srcfilter.h"

#include "ts_log.h"
#include "velt.h"

namespace ts {

PortPrefix::PortPrefix(uint32_t ulPortID)
{
    VELT_snprintf(text, sizeof text, "[PortID: %u]", ulPortID);
    // Ends the text even when formatting fills the whole array, since callers print it with %s.
    text[sizeof text - 1] = '\0';
}

}  // namespace ts

// The reader is given m_mutex, the lock that jumpByTime and runPendingJump hold around
// m_dlJumpTime.
CTsSrcFilter::CTsSrcFilter(uint32_t ulPortID, const std::string& strName)
    : m_ulPortID(ulPortID), m_strFilterName(strName), m_reader(ulPortID, m_mutex)
{}

CTsSrcFilter::~CTsSrcFilter()
{
    // An exception leaving a destructor would terminate the process, so it is logged and goes no
    // further.
    try {
        closeFile();
    } catch (...) {
        TS_LOG(4, ts::kLogDestructorException, "[%s] %s Caught an exception when closing file.",
               "CTsSrcFilter::~CTsSrcFilter", ts::PortPrefix(m_ulPortID).text);
    }
}

int32_t CTsSrcFilter::initSource(void*)
{
    return 0;
}

void CTsSrcFilter::setFilePath(const std::string& strPath, uint32_t)
{
    m_reader.setPath(strPath);
}

void CTsSrcFilter::setMediaInfo(const void*, uint32_t)
{}

int32_t CTsSrcFilter::control(uint32_t, void*, void*)
{
    return 0;
}

std::string CTsSrcFilter::getFilterName()
{
    return m_strFilterName;
}

int32_t CTsSrcFilter::setVolume(int32_t)
{
    return 0;
}

int32_t CTsSrcFilter::setPlayMode(int32_t)
{
    return 0;
}

int32_t CTsSrcFilter::jumpByFrame(int32_t)
{
    return 0;
}

void CTsSrcFilter::setEventSink(void*)
{}

// A successful jump resets the end flags through m_play.clearEnds(); a failed one leaves this
// answer as it was.
int32_t CTsSrcFilter::isReadEnd()
{
    return m_play.flags().bReadEnd ? 1 : 0;
}

int32_t CTsSrcFilter::isReadBegin()
{
    return m_play.flags().bReadBegin ? 1 : 0;
}

void CTsSrcFilter::setStepCallback(StepCallback pfnCallback)
{
    // Swaps the pointer in one atomic store without taking m_mutex; a later call replaces the
    // earlier callback.
    m_pfnStepCallback.store(pfnCallback);
}
