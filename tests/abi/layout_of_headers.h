// Computes tsabi::Layout for the interface headers included before this one.
// Everything here has internal linkage: the two files that include it see
// classes of the same names that may differ, and must share no definition.
#pragma once

#include <cstdint>
#include <cstring>

#include "abi_layout.h"

// Every virtual call, in the order 1.0.0 declares them.
// clang-format off
#define TS_SOURCE_FILTER_CALLS(X) \
    X(initSource) X(releaseSource) X(setFilePath) X(setMediaInfo) X(setStartOffset) X(setStopOffset) \
    X(openDestSource) X(readDataPacket) X(control) X(getFilterName) X(queryStatus)
#define TS_MEDIA_OPERATE_CALLS(X) \
    X(getCurPlayTime) X(getTotalTime) X(setVolume) X(setPlayMode) X(jumpByTime) X(jumpByFrame) \
    X(setEventSink) X(isReadEnd) X(isReadBegin) X(setReadSpeed) X(setStepCallback)
// clang-format on

namespace {

// In the Itanium C++ ABI a pointer to a virtual member function holds the
// call's byte offset in the vtable: plus 1 on most processors, where the low
// bit marks it virtual, and as it is on ARM, which marks it in the adjustment.
template <typename MemberFunction>
ptrdiff_t vtableOffset(MemberFunction pfn)
{
    struct
    {
        uintptr_t ptr;
        ptrdiff_t adj;
    } representation{};
    static_assert(sizeof representation == sizeof pfn, "a member function pointer is two words");
    std::memcpy(&representation, &pfn, sizeof representation);
    return static_cast<ptrdiff_t>(representation.ptr & ~uintptr_t{1});
}

tsabi::Layout layoutOfTheseHeaders()
{
    tsabi::Layout layout;
#define TS_SOURCE_FILTER_SLOT(call) layout.slots["CISourceFilter::" #call] = vtableOffset(&CISourceFilter::call);
#define TS_MEDIA_OPERATE_SLOT(call) layout.slots["CIMediaOperate::" #call] = vtableOffset(&CIMediaOperate::call);
    TS_SOURCE_FILTER_CALLS(TS_SOURCE_FILTER_SLOT)
    TS_MEDIA_OPERATE_CALLS(TS_MEDIA_OPERATE_SLOT)
#undef TS_SOURCE_FILTER_SLOT
#undef TS_MEDIA_OPERATE_SLOT
    layout.packetSize = sizeof(CDataPacket);
    layout.packetAlign = alignof(CDataPacket);
    return layout;
}

}  // namespace
