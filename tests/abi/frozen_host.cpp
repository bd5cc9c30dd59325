// A host built against the 1.0.0 headers, kept as they were released in
// headers-1.0.0/: this file sees no other interface headers.
#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ts_file_source.h"
#include "ts_file_source_codes.h"

#include "layout_of_headers.h"

namespace {

// Loads the plug-in with dlopen and takes one channel through create, open, read, control, release
// and destroy, seeing only the 1.0.0 declarations. The stages depend on their order: the total
// time must be refused before the open and again after the release, and the control checks follow
// a delivered block. A failed ASSERT in a helper returns from that helper alone, so the caller
// still goes on to the next stage.
constexpr uint32_t kPort = 6;
constexpr uint32_t kBlockBytes = 5 * 188;

template <typename Fn>
Fn exported(void* handle, const char* pszName)
{
    // A missing name gives null, which survives the cast, so the caller can test the pointers
    // before calling through them.
    return reinterpret_cast<Fn>(dlsym(handle, pszName));
}

// The next block, through a packet whose host bookkeeping the filter must
// leave alone; kPacingWait and kPaused mean "call again".
uint32_t readBlock(CISourceFilter& source, CDataPacket& packet, uint32_t ulCapacity)
{
    // Starting at a "call again" code admits the first pass. The cap of 100 calls ends an endless
    // wait, and the wait code then returned fails the caller's kOk check.
    uint32_t ulResult = ts::kPacingWait;
    for (int lCalls = 0; lCalls < 100 && (ulResult == ts::kPacingWait || ulResult == ts::kPaused); ++lCalls) {
        // A read may overwrite the length, so the capacity is set afresh before every try.
        packet.setDataLen(ulCapacity);
        ulResult = source.readDataPacket(&packet);
    }
    return ulResult;
}

void expectReads(CISourceFilter& source, const std::string& strFirstBytes)
{
    // Room for 1880 bytes: a length still holding the capacity exceeds 940 and is caught below.
    std::vector<uint8_t> buffer(2 * kBlockBytes, 0);
    CDataPacket packet(buffer.data(), static_cast<uint32_t>(buffer.size()));
    int marker = 0;
    packet.m_pHostContext = &marker;
    packet.m_dlHostTimestamp = 0x1122334455667788;
    ASSERT_EQ(readBlock(source, packet, static_cast<uint32_t>(buffer.size())), ts::kOk);
    const uint32_t ulLength = packet.getDataLen();
    ASSERT_GT(ulLength, 0u);
    ASSERT_LE(ulLength, kBlockBytes) << "the filter read the capacity from the packet's length";
    EXPECT_EQ(ulLength % 188, 0u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + ulLength), strFirstBytes.substr(0, ulLength));
    EXPECT_EQ(packet.getData(), buffer.data());
    EXPECT_EQ(packet.m_pHostContext, &marker);
    EXPECT_EQ(packet.m_dlHostTimestamp, 0x1122334455667788);

    CDataPacket small(buffer.data(), kBlockBytes - 1);
    EXPECT_EQ(source.readDataPacket(&small), ts::kErrNoMemory);
    // The capacity suffices here, so only the null data area can cause the refusal.
    CDataPacket empty(nullptr, kBlockBytes);
    EXPECT_EQ(source.readDataPacket(&empty), ts::kErrInvalidParam);
}

void expectControl(CIMediaOperate& media)
{
    std::string strText;
    EXPECT_EQ(media.getCurPlayTime(strText), ts::kOk);
    EXPECT_EQ(media.isReadEnd(), 0);
    EXPECT_EQ(media.isReadBegin(), 0);
    EXPECT_EQ(media.setVolume(3), 0);
    EXPECT_EQ(media.setPlayMode(1), 0);
    EXPECT_EQ(media.jumpByFrame(5), 0);
    media.setEventSink(nullptr);
    media.setStepCallback(nullptr);
    EXPECT_EQ(media.setReadSpeed(ts::kHighestSpeedCode + 1), ts::kErrInvalidParam);
    // The refused code 17 pauses playback by the header's account, so normal speed is chosen
    // again.
    EXPECT_EQ(media.setReadSpeed(ts::kSpeedNormal), ts::kOk);
    EXPECT_EQ(media.jumpByTime("-1"), ts::kErrInvalidParam);
    EXPECT_EQ(media.jumpByTime("999999"), ts::kErrJumpOutOfRange);
    // Second 2 lies within the 7.96 s recording. No read follows to carry out the jump, so it is
    // still pending at the next query; this pair therefore comes last.
    EXPECT_EQ(media.jumpByTime("2"), ts::kOk);
    EXPECT_EQ(media.getCurPlayTime(strText), ts::kErrJumpPending);
}

}  // namespace

tsabi::Layout tsabi::frozenLayout()
{
    return layoutOfTheseHeaders();
}

void tsabi::playAsFrozenHost(const std::string& strPlugin, const std::string& strRecording,
                             const std::string& strFirstBytes)
{
    void* handle = dlopen(strPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto create = exported<CreateSourceFilterFn>(handle, "createSourceFilter");
    const auto destroy = exported<DeleteSourceFilterFn>(handle, "deleteSourceFilter");
    const auto mediaOf = exported<GetMediaOperateInstanceFn>(handle, "getMediaOperateInstance");
    ASSERT_TRUE(create != nullptr && destroy != nullptr && mediaOf != nullptr);

    CISourceFilter* source = create(kPort, "abi");
    CIMediaOperate* media = mediaOf(kPort);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(source->getFilterName(), "abi");
    EXPECT_EQ(source->initSource(nullptr), 0);
    EXPECT_EQ(source->control(1, nullptr, nullptr), 0);
    EXPECT_EQ(source->queryStatus(nullptr), 0);
    source->setMediaInfo(nullptr, 0);
    source->setStartOffset(0);
    source->setStopOffset(0);
    // The marker text shows that a refused call leaves the caller's string alone.
    std::string strTotal = "untouched";
    EXPECT_EQ(media->getTotalTime(strTotal), ts::kErrNotOpen);
    EXPECT_EQ(strTotal, "untouched");

    source->setFilePath(strRecording, 0);
    ASSERT_EQ(source->openDestSource(), ts::kOk);
    EXPECT_EQ(source->openDestSource(), ts::kErrAlreadyOpen);
    EXPECT_EQ(media->getTotalTime(strTotal), ts::kOk);
    // 7.96 s is cut to whole seconds, not rounded.
    EXPECT_EQ(strTotal, "7");
    expectReads(*source, strFirstBytes);
    expectControl(*media);

    source->releaseSource();
    EXPECT_EQ(media->getTotalTime(strTotal), ts::kErrNotOpen);
    EXPECT_EQ(destroy(kPort), 0);
    EXPECT_EQ(mediaOf(kPort), nullptr);
    // Unloading comes last, because the calls above run code inside the library.
    dlclose(handle);
}
