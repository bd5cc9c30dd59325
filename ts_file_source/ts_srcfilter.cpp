// Construction, destruction and the trivial operations of the filter.

#include "ts_srcfilter.h"

#include "ts_log.h"
#include "velt.h"

namespace ts {

PortPrefix::PortPrefix(uint32_t ulPortID)
{
    VELT_snprintf(text, sizeof text, "[PortID: %u]", ulPortID);
    text[sizeof text - 1] = '\0';
}

}  // namespace ts

CTsSrcFilter::CTsSrcFilter(uint32_t ulPortID, const std::string& strName)
    : m_ulPortID(ulPortID), m_strFilterName(strName), m_hFile(-1), m_strFilePath(), m_ulPmtPid(0), m_ulVideoPid(0),
      m_dlBeginTime(0), m_dlCurTime(0), m_dlPcrBase(0), m_dlOneFrameTime(-1), m_mutex(), m_dlEndTime(0),
      m_dlBeginReadTime(0), m_dlJumpTime(-1), m_bOneFrame(0), m_dlFileLength(0), m_pReadBuf(nullptr), m_dlCurPos(0),
      m_dlBeginPos(0), m_ulSpeed(ts::kThousandthsAtNormalSpeed), m_bForward(1), m_bReadEnd(0), m_bReadBegin(0),
      m_bSingleFrame(0), m_dlLastFrameTime(-1), m_bSeekKeyPos(0), m_dlStepEndPos(0), m_bStepNotify(0),
      m_pfnStepCallback(nullptr), m_dlBackBeginTime(0), m_bRestorePointer(false), m_dlBackKeyPos(-1)
{}

CTsSrcFilter::~CTsSrcFilter()
{
    try {
        closeFile();
    } catch (...) {
        TS_LOG(4, ts::kLogDestructorException, "[%s] %s Caught an exception when closing file.",
               "CTsSrcFilter::~CTsSrcFilter", ts::PortPrefix(m_ulPortID).text);
    }
    m_hFile = -1;
    m_pReadBuf = nullptr;
}

int32_t CTsSrcFilter::initSource(void*)
{
    return 0;
}

void CTsSrcFilter::setFilePath(const std::string& strPath, uint32_t)
{
    m_strFilePath = strPath;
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

int32_t CTsSrcFilter::isReadEnd()
{
    return m_bReadEnd.load();
}

int32_t CTsSrcFilter::isReadBegin()
{
    return m_bReadBegin.load();
}

void CTsSrcFilter::setStepCallback(StepCallback pfnCallback)
{
    m_pfnStepCallback.store(pfnCallback);
}
