// One driver of a channel: a filter of the plug-in driven as a host drives it,
// through its public interfaces only: open, speed codes, jumps, steps and read
// calls until a result, with a record of what was delivered.
//
// The same driver runs over the plug-in's code linked with the test platform,
// with the virtual-clock build of the probe's dry run, and over the shipped
// library loaded with dlopen (PluginLibrary): it takes the three exports.
// It keeps no clock of its own; a caller that needs time reads its platform's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CDataPacket.h"
#include "ts_file_source.h"

namespace tsdriver {

// The plug-in's three entry points, from the linked code or a loaded library.
struct Exports
{
    CreateSourceFilterFn createSourceFilter = nullptr;
    DeleteSourceFilterFn deleteSourceFilter = nullptr;
    GetMediaOperateInstanceFn getMediaOperateInstance = nullptr;
};

// The linked plug-in's own entry points.
Exports linkedExports();

// What the read calls delivered since the driver was made or last cleared.
struct Delivered
{
    uint64_t bytes = 0;
    uint64_t blocks = 0;
    // PCR base (90 kHz) of the first PCR of each delivered block that carries one.
    std::vector<uint64_t> pcrBases;
    // Read calls by result code.
    std::map<uint32_t, uint64_t> codes;
    // The delivered bytes themselves, only when the driver keeps them.
    std::vector<uint8_t> data;

    uint64_t count(uint32_t code) const;
};

// How a readUntil loop ended.
struct ReadOutcome
{
    uint32_t code = 0;         // the last read's result
    uint64_t calls = 0;        // read calls made by the loop
    bool budgetSpent = false;  // the loop ran out of calls before the stop came
};

class ChannelDriver
{
public:
    // Creates the filter of the port; valid() says whether the plug-in handed one out.
    ChannelDriver(const Exports& exports, uint32_t port, const std::string& name = "driver");
    // Deletes the port's filter, closing its file.
    ~ChannelDriver();
    ChannelDriver(const ChannelDriver&) = delete;
    ChannelDriver& operator=(const ChannelDriver&) = delete;

    bool valid() const { return m_source != nullptr && m_media != nullptr; }

    // The port's filter goes now, as in the destructor, and a new one comes:
    // a host whose record of the channel outlives the filter. createFilter
    // returns valid().
    void deleteFilter();
    bool createFilter();

    CISourceFilter& source() { return *m_source; }
    CIMediaOperate& media() { return *m_media; }

    // Keeps a copy of every delivered byte in delivered().data.
    void keepData(bool keep) { m_keepData = keep; }
    // The length offered to each read call, at most one block (the default).
    void offerCapacity(uint32_t bytes);
    // Called with each delivered block as the read returns it; an empty
    // function stops the calls.
    using BlockObserver = std::function<void(const uint8_t* block, uint32_t length)>;
    void observeBlocks(BlockObserver observer) { m_blockObserver = std::move(observer); }

    // setFilePath and openDestSource; the filter's result.
    uint32_t open(const std::string& path);
    // setReadSpeed with a code of ts_file_source_codes.h.
    uint32_t speed(uint32_t code);
    // jumpByTime to whole seconds from the file's begin.
    uint32_t jump(uint32_t seconds);
    // jumpByTime with the text as a host passes it, well formed or not.
    uint32_t jumpText(const std::string& text);
    // A single-frame step, forwards or backwards.
    uint32_t step(bool backward);

    // One read call; a delivered block is recorded.
    uint32_t read();
    // One read call into the caller's record, whatever its capacity says; a
    // delivered block is recorded as by read().
    uint32_t read(CDataPacket& packet);
    // Read calls until stop(result) is true or maxCalls were made.
    ReadOutcome readUntil(const std::function<bool(uint32_t)>& stop, uint64_t maxCalls);
    // Read calls until one of the codes comes back.
    ReadOutcome readUntilCode(const std::vector<uint32_t>& codes, uint64_t maxCalls);
    // Read calls until the filter stops delivering: a pause, the beginning, a
    // failure, or an end that paused it (isReadEnd); an end that left it
    // playing, a delivery and a pacing wait go on.
    ReadOutcome readUntilStopped(uint64_t maxCalls);
    // Read calls while blocks and pacing waits come: until any other result.
    ReadOutcome readWhileDelivering(uint64_t maxCalls);

    // The packet's length after the last read call, and its bytes up to that
    // length: the block it delivered, or what a refused call left.
    uint32_t lastLength() const { return m_packet.getDataLen(); }
    std::vector<uint8_t> lastBlock() const;

    // Backward single-frame steps the filter reported delivered through its
    // step callback, since the driver was made.
    uint64_t stepsDelivered() const { return m_stepsDelivered; }

    // getCurPlayTime and getTotalTime in whole seconds; nothing when refused.
    std::optional<uint32_t> currentSeconds();
    std::optional<uint32_t> totalSeconds();
    bool readEnd() { return m_media->isReadEnd() == 1; }
    bool readBegin() { return m_media->isReadBegin() == 1; }

    const Delivered& delivered() const { return m_delivered; }
    // Forgets what was delivered, to look at what follows.
    void clearDelivered() { m_delivered = Delivered{}; }

private:
    static int32_t onStepDelivered(uint32_t port);

    Exports m_exports;
    uint32_t m_port;
    std::string m_name;
    CISourceFilter* m_source = nullptr;
    CIMediaOperate* m_media = nullptr;
    bool m_keepData = false;
    BlockObserver m_blockObserver;
    std::vector<uint8_t> m_buffer;
    uint32_t m_capacity;
    CDataPacket m_packet;
    Delivered m_delivered;
    uint64_t m_stepsDelivered = 0;  // written inside readDataPacket, on the reading thread
};

}  // namespace tsdriver
