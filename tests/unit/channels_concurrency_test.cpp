// Many channels in one process, as a multi-channel host runs them: each with a
// reading thread in the read cycle and a control thread calling every control
// operation in a loop, while one more thread creates and deletes other ports.
// Every result must be a documented one, every block the file's own bytes, and
// the registry must keep finding every live port and none that was deleted.
// A watchdog fails the test instead of letting a deadlock hang it.
//
// 8 channels for 5 s by default; TS_LONG_TESTS=1 runs 64 channels for 30 s.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel_driver.h"
#include "fake_platform.h"
#include "session_script.h"
#include "ts_file_source.h"
#include "ts_writer.h"

namespace {

// Runs real filters against one in-memory file from competing threads and gathers whatever goes
// wrong. The test body opens the channels, starts a reading and a control thread for each plus one
// registry thread, sleeps for the run, raises m_stop and joins them all. Only then does it read
// the results and delete the filters. The threads make no test assertions: they report to the
// shared Problems object, whose count must end at zero. The channel list is complete before the
// first thread starts, so the threads use it without a lock.
constexpr const char* kPath = "memory/channels.ts";
constexpr uint32_t kFirstChannelPort = 100;
// Channels take ports 100 to 163 at most and spare ports 100000 to 100031, so the registry thread
// can never delete a port that a channel is using.
constexpr uint32_t kFirstSparePort = 100000;
constexpr uint32_t kSparePorts = 32;

const tssession::Bytes& programme()
{
    // The language runs a local static's initialiser once even if threads race to it; here SetUp
    // makes the first call before any thread exists. The bytes are const, so readers share them
    // without a lock.
    static const tssession::Bytes bytes = [] {
        tsw::ProgrammeRecipe recipe;
        recipe.packets = 3000;
        recipe.audioPid = 0x0101;
        return tsw::buildProgramme(recipe).bytes;
    }();
    return bytes;
}

// Atomic because every channel installs the same callback, and calls for different channels may
// overlap.
std::atomic<int64_t> g_callbacks{0};
int32_t countCallback(uint32_t)
{
    g_callbacks.fetch_add(1);
    return 0;
}

// What the threads saw that they should not have; read after they are joined.
class Problems
{
public:
    // Counts every problem but keeps the text of the first ten, so a fault repeating in a tight
    // loop cannot flood memory: 25 calls leave a count of 25 and ten lines.
    void add(const std::string& strWhat)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        if (m_first.size() < 10)
            m_first.push_back(strWhat);
    }
    int64_t count() const { return m_count; }
    std::string text() const
    {
        std::string out;
        for (const std::string& strLine : m_first)
            out += "\n  " + strLine;
        return out;
    }

private:
    std::mutex m_mutex;
    int64_t m_count = 0;
    std::vector<std::string> m_first;
};

// One channel's filter with the tallies of its two threads. The driver provides the objects behind
// source and control, so neither pointer may be used after deleteFilter. The atomics make the
// struct impossible to copy or move, which is why it is held by pointer.
struct Channel
{
    uint32_t port = 0;
    std::unique_ptr<tsdriver::ChannelDriver> driver;  // its read calls are the reading thread's
    CISourceFilter* source = nullptr;
    CIMediaOperate* control = nullptr;
    std::atomic<int64_t> blocks{0};
    std::atomic<int64_t> reads{0};
    std::atomic<int64_t> controlCalls{0};
};

class Channels : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The pause and pacing sleeps move the virtual clock and return at once:
        // the reading threads go round the read cycle as fast as they can, while
        // the control threads pause between their calls.
        fake::reset();
        fake::addMemoryFile(kPath, programme());
    }
    void TearDown() override { fake::reset(); }

    // Reads until m_stop is raised and proves each delivered block by comparing it with the
    // programme at the place the filter's own read position implies.
    void readingThread(Channel& channel)
    {
        auto* pFilter = static_cast<CTsSrcFilter*>(channel.source);
        const std::set<uint32_t> expected = tsresults::readResults();
        const tssession::Bytes& file = programme();
        while (!m_stop.load()) {
            const uint32_t ulResult = channel.driver->read();
            ++channel.reads;
            if (expected.count(ulResult) == 0)
                m_problems.add("port " + std::to_string(channel.port) + ": readDataPacket returned " +
                               std::to_string(ulResult));
            // Other documented results, such as a wait or the end of the file, bring no new block
            // to compare.
            if (ulResult != ts::kOk)
                continue;
            ++channel.blocks;
            // The read position belongs to this thread.
            const int64_t dlEnd = testView(*pFilter).fileState().m_dlCurPos;
            const std::vector<uint8_t> block = channel.driver->lastBlock();
            // The position has already moved past the block, so its start lies one block length
            // back: a position of 1880 after a block of 188 bytes gives 1692.
            const int64_t dlStart = dlEnd - int64_t(block.size());
            // The range is tested first, and the short-circuit keeps memcmp from reading outside
            // the programme when the position is wrong.
            if (dlStart < 0 || dlEnd > int64_t(file.size()) ||
                std::memcmp(block.data(), file.data() + dlStart, block.size()) != 0)
                m_problems.add("port " + std::to_string(channel.port) + ": a block that is not the file's bytes at " +
                               std::to_string(dlStart));
        }
    }

    // Draws one operation at a time and checks its result against what it may return while the
    // other thread is reading. The channel must already be open, since the total is parsed as a
    // number at once and an exception leaving a thread ends the process.
    void controlThread(Channel& channel, uint32_t seed)
    {
        std::mt19937 generator(seed);
        std::uniform_int_distribution<int32_t> operation(0, 7);
        // The range goes one past the highest code, so that the refusal of an invalid speed is
        // exercised too.
        std::uniform_int_distribution<uint32_t> speedCode(0, ts::kHighestSpeedCode + 1);
        std::string strTotal;
        channel.control->getTotalTime(strTotal);
        const uint32_t ulTotal = uint32_t(std::stoul(strTotal));
        // One second past the total is included to provoke the out-of-range answer.
        std::uniform_int_distribution<uint32_t> seconds(0, ulTotal + 1);
        auto expect = [&](bool bHolds, const std::string& strWhat) {
            if (!bHolds)
                m_problems.add("port " + std::to_string(channel.port) + ": " + strWhat);
        };
        while (!m_stop.load()) {
            std::string strText;
            switch (operation(generator)) {
            case 0: {
                const uint32_t ulCode = speedCode(generator);
                const uint32_t ulResult = channel.control->setReadSpeed(ulCode);
                expect(ulResult == (ulCode <= ts::kHighestSpeedCode ? ts::kOk : ts::kErrInvalidParam),
                       "setReadSpeed(" + std::to_string(ulCode) + ") returned " + std::to_string(ulResult));
                break;
            }
            case 1: {
                const uint32_t ulSeconds = seconds(generator);
                const uint32_t ulResult = channel.control->jumpByTime(std::to_string(ulSeconds));
                // A target past the end must be refused as out of range even while another jump is
                // pending. With a total of 12, 13 allows only that error, while 12 may be accepted
                // or find a jump pending.
                expect(ulSeconds > ulTotal ? ulResult == ts::kErrJumpOutOfRange
                                           : ulResult == ts::kOk || ulResult == ts::kErrJumpPending,
                       "jumpByTime(" + std::to_string(ulSeconds) + ") returned " + std::to_string(ulResult));
                break;
            }
            case 2: {
                const uint32_t ulResult = channel.control->getCurPlayTime(strText);
                expect(ulResult == ts::kOk || ulResult == ts::kErrJumpPending,
                       "getCurPlayTime returned " + std::to_string(ulResult));
                // The text starts empty on each pass and stoul throws on text without a number, so
                // it is parsed only after success.
                if (ulResult == ts::kOk)
                    expect(std::stoul(strText) <= ulTotal, "a play time of " + strText + " s");
                break;
            }
            case 3:
                expect(channel.control->getTotalTime(strText) == ts::kOk && strText == strTotal,
                       "getTotalTime changed to " + strText);
                break;
            case 4: {
                const int32_t lEnd = channel.control->isReadEnd();
                expect(lEnd == 0 || lEnd == 1, "isReadEnd returned " + std::to_string(lEnd));
                break;
            }
            case 5: {
                const int32_t lBegin = channel.control->isReadBegin();
                expect(lBegin == 0 || lBegin == 1, "isReadBegin returned " + std::to_string(lBegin));
                break;
            }
            case 6:
                // About one call in four removes the callback, so it comes and goes while the
                // reading thread is at work.
                channel.control->setStepCallback(generator() % 4 == 0 ? nullptr : countCallback);
                break;
            default:
                expect(getMediaOperateInstance(channel.port) == channel.control, "the registry lost the port");
                break;
            }
            ++channel.controlCalls;
            // This is real time, not the virtual clock, and limits each channel to about 5,000
            // control calls a second.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Creates, uses and deletes ports that no channel uses, checking after each
    // step that the registry knows exactly the live ones.
    void registryThread(uint32_t seed)
    {
        std::mt19937 generator(seed);
        std::uniform_int_distribution<uint32_t> spare(0, kSparePorts - 1);
        // The ports this thread has created and not yet deleted. No other thread touches the map,
        // so it needs no lock.
        std::map<uint32_t, CISourceFilter*> live;
        std::vector<uint8_t> buffer(ts::kBlockSize);
        CDataPacket packet(buffer.data(), ts::kBlockSize);
        while (!m_stop.load()) {
            const uint32_t ulPort = kFirstSparePort + spare(generator);
            // Each draw toggles its port: one that is not live is created, one that is live is
            // deleted.
            if (live.count(ulPort) == 0) {
                CISourceFilter* pSource = createSourceFilter(ulPort, "spare");
                // The two interfaces are separate pointer types, so the source is cast down to the
                // filter class, from which the compiler can convert to the control interface for
                // the comparison.
                if (pSource == nullptr || getMediaOperateInstance(ulPort) != static_cast<CTsSrcFilter*>(pSource))
                    m_problems.add("spare port " + std::to_string(ulPort) + " not registered after creation");
                live[ulPort] = pSource;
                // About half of the new ports also open the file and read, so deletion meets both
                // idle and opened filters.
                if (pSource != nullptr && generator() % 2 == 0) {
                    pSource->setFilePath(kPath, 0);
                    if (pSource->openDestSource() == ts::kOk) {
                        // One packet serves every spare port, so its length is set back to the
                        // whole buffer before each read.
                        packet.setDataLen(ts::kBlockSize);
                        pSource->readDataPacket(&packet);
                    }
                }
            } else {
                // Deleting closes whatever the port still has open.
                deleteSourceFilter(ulPort);
                live.erase(ulPort);
                if (getMediaOperateInstance(ulPort) != nullptr)
                    m_problems.add("spare port " + std::to_string(ulPort) + " still found after deletion");
            }
            ++m_registryCalls;
            // Looking up a channel's port after each change shows that creating or deleting a
            // neighbour does not disturb it.
            const Channel& channel = *m_channels[generator() % m_channels.size()];
            if (getMediaOperateInstance(channel.port) != channel.control)
                m_problems.add("channel port " + std::to_string(channel.port) + " not found");
            if (m_registryCalls % 256 == 0)
                fake::clearLog();  // the recorder would otherwise keep every line of the run
        }
        // Ports still live at the stop must go too, or the closing checks for open handles and
        // leftover spare ports would fail.
        for (const auto& entry : live)
            deleteSourceFilter(entry.first);
    }

    std::vector<std::unique_ptr<Channel>> m_channels;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_registryCalls{0};
    Problems m_problems;
};

TEST_F(Channels, ReadAndControlEveryChannelAtOnce)
{
    const uint32_t ulChannels = tssession::longTests() ? 64 : 8;
    const auto duration = std::chrono::seconds(tssession::longTests() ? 30 : 5);
    // The allowance is two minutes beyond the run itself: 125 s by default, 150 s for the long
    // run.
    tssession::Watchdog watchdog(duration + std::chrono::seconds(120), "the channels test");

    for (uint32_t i = 0; i < ulChannels; ++i) {
        auto channel = std::make_unique<Channel>();
        channel->port = kFirstChannelPort + i;
        channel->driver = std::make_unique<tsdriver::ChannelDriver>(tsdriver::linkedExports(), channel->port,
                                                                    "channel " + std::to_string(i));
        // A fatal assertion returns from the test at once. All of them come before the first
        // thread starts, because destroying a thread that was not joined ends the process.
        ASSERT_TRUE(channel->driver->valid());
        channel->source = &channel->driver->source();
        channel->control = &channel->driver->media();
        ASSERT_EQ(channel->driver->open(kPath), ts::kOk);
        channel->control->setStepCallback(countCallback);
        // Only the owning pointer moves, so source and control stay valid.
        m_channels.push_back(std::move(channel));
    }

    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < ulChannels; ++i) {
        // The index is captured by value because the loop variable changes before the thread may
        // get to use it.
        threads.emplace_back([this, i] {
            readingThread(*m_channels[i]);
        });
        threads.emplace_back([this, i] {
            controlThread(*m_channels[i], 1000 + i);
        });
    }
    threads.emplace_back([this] {
        registryThread(7);
    });
    std::this_thread::sleep_for(duration);
    // Each thread sees the flag at the top of its loop, so it finishes the pass it is in before it
    // ends.
    m_stop.store(true);
    for (std::thread& thread : threads)
        thread.join();

    for (const auto& channel : m_channels) {
        EXPECT_GT(channel->blocks.load(), 0) << "port " << channel->port << " never delivered";
        EXPECT_GT(channel->controlCalls.load(), 0) << "port " << channel->port << " was never controlled";
        // Safe only after the join, since both threads use these objects. The loops below read
        // nothing but the channel's port and tallies.
        channel->source->releaseSource();
        channel->driver->deleteFilter();
        EXPECT_EQ(getMediaOperateInstance(channel->port), nullptr);
    }
    EXPECT_GT(m_registryCalls.load(), 0);
    EXPECT_EQ(m_problems.count(), 0) << m_problems.text();
    // Holds only once the channels and the spare ports have all been deleted.
    EXPECT_EQ(fake::openHandles(), 0);
    for (uint32_t i = 0; i < kSparePorts; ++i)
        EXPECT_EQ(getMediaOperateInstance(kFirstSparePort + i), nullptr);

    int64_t dlReads = 0;
    int64_t dlControlCalls = 0;
    for (const auto& channel : m_channels) {
        dlReads += channel->reads.load();
        dlControlCalls += channel->controlCalls.load();
    }
    // The totals go into the test report, where they show how much work a run did.
    RecordProperty("reads", std::to_string(dlReads));
    RecordProperty("control_calls", std::to_string(dlControlCalls));
    RecordProperty("registry_calls", std::to_string(m_registryCalls.load()));
}

}  // namespace
