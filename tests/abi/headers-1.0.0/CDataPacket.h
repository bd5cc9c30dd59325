// Host buffer record handed to a source filter's read call.
#pragma once

#include <cstdint>

// The host owns the record and its data area. A source filter uses only the
// data length (capacity on entry to a read, bytes delivered on return) and the
// data pointer.
class CDataPacket
{
public:
    CDataPacket() = default;
    CDataPacket(uint8_t* pData, uint32_t ulCapacity) : m_ulDataLen(ulCapacity), m_pData(pData) {}

    uint32_t getDataLen() const { return m_ulDataLen; }
    void setDataLen(uint32_t ulLen) { m_ulDataLen = ulLen; }
    uint8_t* getData() const { return m_pData; }
    void setData(uint8_t* pData) { m_pData = pData; }

    // Host bookkeeping; a source filter never reads or writes these.
    void* m_pHostContext = nullptr;
    int64_t m_dlHostTimestamp = 0;

private:
    uint32_t m_ulDataLen = 0;
    uint8_t* m_pData = nullptr;
};
