// Source side of a source filter: file path, open, read, release.
#pragma once

#include <cstdint>
#include <string>

#include "CDataPacket.h"

class CISourceFilter
{
public:
    virtual ~CISourceFilter() = default;

    // Filter-specific initialisation; returns 0 when the filter needs none.
    virtual int32_t initSource(void* pParam) = 0;
    // Closes whatever the filter has open.
    virtual void releaseSource() = 0;
    // Names the resource to open; ulFlags is filter-specific.
    virtual void setFilePath(const std::string& strPath, uint32_t ulFlags) = 0;
    // Passes stream information from the host; ignored by filters that find it themselves.
    virtual void setMediaInfo(const void* pInfo, uint32_t ulInfoLen) = 0;
    virtual void setStartOffset(int64_t dlOffset) { (void)dlOffset; }
    virtual void setStopOffset(int64_t dlOffset) { (void)dlOffset; }
    // Opens the resource named by setFilePath; 0 on success, else a result code.
    virtual uint32_t openDestSource() = 0;
    // Fills pPacket with the next block; 0 when data was delivered, else a result code.
    virtual uint32_t readDataPacket(CDataPacket* pPacket) = 0;
    // Filter-specific control; returns 0 when the command means nothing to the filter.
    virtual int32_t control(uint32_t ulCommand, void* pIn, void* pOut) = 0;
    virtual std::string getFilterName() = 0;
    virtual int32_t queryStatus(void* pStatus)
    {
        (void)pStatus;
        return 0;
    }
};
