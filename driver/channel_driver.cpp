/*
 * Drives one filter of a port through two pointers, its source side for opening and reading and
 * its control side for speed, jumps and times. The read loops end in read(CDataPacket&), which
 * books the result before handing it back. Speed codes, jumps and steps only place a request; the
 * reads that follow deliver its blocks. Callers check valid() before any of these calls, since
 * both pointers are used unchecked. Step callbacks reach their driver through a map shared by all
 * drivers under one mutex.
 */
#include "channel_driver.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "CIMediaOperate.h"
#include "CISourceFilter.h"
#include "ts_constants.h"
#include "ts_file_source_codes.h"

namespace tsdriver {
namespace {

// The most a read call delivers: a block.
constexpr uint32_t kBlockCapacity = static_cast<uint32_t>(ts::kBlockSize);

// A refused call gives nothing, which keeps it apart from a real time of 0 seconds. Text without
// leading digits reads as 0.
std::optional<uint32_t> secondsOf(uint32_t result, const std::string& text)
{
    if (result != ts::kOk)
        return std::nullopt;
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// The step callback names only the port: the drivers by port.
std::mutex g_driversMutex;
// Holds plain pointers, owned elsewhere; a port has one entry, so a later driver on the same port
// replaces the earlier one.
std::unordered_map<uint32_t, ChannelDriver*> g_drivers;

}  // namespace

uint64_t Delivered::count(uint32_t code) const
{
    const auto found = codes.find(code);
    return found == codes.end() ? 0 : found->second;
}

ChannelDriver::ChannelDriver(const Exports& exports, uint32_t port, const std::string& name)
    : m_exports(exports), m_port(port), m_name(name), m_buffer(kBlockCapacity), m_capacity(kBlockCapacity),
      m_packet(m_buffer.data(), kBlockCapacity)
{
    createFilter();
}

ChannelDriver::~ChannelDriver()
{
    {
        std::lock_guard<std::mutex> lock(g_driversMutex);
        // Another driver may have taken the port since; its entry must stay.
        if (const auto found = g_drivers.find(m_port); found != g_drivers.end() && found->second == this)
            g_drivers.erase(found);
    }
    deleteFilter();
}

bool ChannelDriver::createFilter()
{
    if (m_exports.createSourceFilter == nullptr || m_exports.getMediaOperateInstance == nullptr)
        return false;
    m_source = m_exports.createSourceFilter(m_port, m_name);
    m_media = m_exports.getMediaOperateInstance(m_port);
    // m_source stays set here, so deleteFilter still gives the filter back although valid() is
    // false.
    if (m_media == nullptr)
        return false;
    {
        // Stays until the driver goes, whatever becomes of its filters.
        std::lock_guard<std::mutex> lock(g_driversMutex);
        g_drivers[m_port] = this;
    }
    m_media->setStepCallback(&ChannelDriver::onStepDelivered);
    return valid();
}

void ChannelDriver::deleteFilter()
{
    // The export deletes by port. Clearing both pointers afterwards makes a second call, such as
    // the destructor's, do nothing.
    if (m_source != nullptr && m_exports.deleteSourceFilter != nullptr)
        m_exports.deleteSourceFilter(m_port);
    m_source = nullptr;
    m_media = nullptr;
}

int32_t ChannelDriver::onStepDelivered(uint32_t port)
{
    std::lock_guard<std::mutex> lock(g_driversMutex);
    // The count rises under the lock that the destructor needs to remove its entry, so the driver
    // cannot go meanwhile.
    if (const auto found = g_drivers.find(port); found != g_drivers.end())
        ++found->second->m_stepsDelivered;
    return 0;
}

uint32_t ChannelDriver::open(const std::string& path)
{
    m_source->setFilePath(path, 0);
    return m_source->openDestSource();
}

uint32_t ChannelDriver::speed(uint32_t code)
{
    return m_media->setReadSpeed(code);
}

uint32_t ChannelDriver::jump(uint32_t seconds)
{
    return jumpText(std::to_string(seconds));
}

uint32_t ChannelDriver::jumpText(const std::string& text)
{
    return m_media->jumpByTime(text);
}

uint32_t ChannelDriver::step(bool backward)
{
    return speed(backward ? ts::kSpeedStepBackward : ts::kSpeedStepForward);
}

void ChannelDriver::offerCapacity(uint32_t bytes)
{
    // Never more than m_buffer holds: an offer of 2000 becomes 940, one of 500 stays 500.
    m_capacity = std::min(bytes, kBlockCapacity);
}

std::vector<uint8_t> ChannelDriver::lastBlock() const
{
    const uint32_t length = std::min(m_packet.getDataLen(), kBlockCapacity);
    return std::vector<uint8_t>(m_buffer.begin(), m_buffer.begin() + length);
}

uint32_t ChannelDriver::read()
{
    // The length is capacity on entry and delivered bytes on return. Without this reset, a block
    // of 376 bytes would leave only 376 offered to the next call.
    m_packet.setDataLen(m_capacity);
    return read(m_packet);
}

uint32_t ChannelDriver::read(CDataPacket& packet)
{
    // Taken before the call, which overwrites it; it later bounds how much of the buffer is read
    // back.
    const uint32_t capacity = packet.getDataLen();
    const uint32_t result = m_source->readDataPacket(&packet);
    ++m_delivered.codes[result];
    if (result != ts::kOk)
        return result;
    const uint8_t* block = packet.getData();
    const uint32_t length = std::min(packet.getDataLen(), capacity);
    m_delivered.bytes += length;
    ++m_delivered.blocks;
    if (const auto at = ts::firstPcrPacket(block, length))
        m_delivered.pcrBases.push_back(uint64_t(ts::pcrBase(block + *at)));
    if (m_keepData)
        m_delivered.data.insert(m_delivered.data.end(), block, block + length);
    if (m_blockObserver)
        m_blockObserver(block, length);
    return result;
}

ReadOutcome ChannelDriver::readUntil(const std::function<bool(uint32_t)>& stop, uint64_t maxCalls)
{
    ReadOutcome outcome;
    // stop is asked after each read, so a stop on the last allowed call leaves budgetSpent false.
    // With maxCalls 0 nothing is read and code keeps its initial 0.
    while (outcome.calls < maxCalls) {
        outcome.code = read();
        ++outcome.calls;
        if (stop(outcome.code))
            return outcome;
    }
    outcome.budgetSpent = true;
    return outcome;
}

ReadOutcome ChannelDriver::readUntilCode(const std::vector<uint32_t>& codes, uint64_t maxCalls)
{
    return readUntil(
        [&codes](uint32_t result) {
            return std::find(codes.begin(), codes.end(), result) != codes.end();
        },
        maxCalls);
}

ReadOutcome ChannelDriver::readWhileDelivering(uint64_t maxCalls)
{
    return readUntil(
        [](uint32_t result) {
            return result != ts::kOk && result != ts::kPacingWait;
        },
        maxCalls);
}

ReadOutcome ChannelDriver::readUntilStopped(uint64_t maxCalls)
{
    return readUntil(
        [this](uint32_t result) {
            // The code alone does not tell whether the end paused the filter, so read-end is asked
            // as well.
            if (result == ts::kEndOfFile)
                return readEnd();
            return result != ts::kOk && result != ts::kPacingWait;
        },
        maxCalls);
}

// Gives nothing while a jump is pending, until a read has carried it out.
std::optional<uint32_t> ChannelDriver::currentSeconds()
{
    std::string text;
    const uint32_t result = m_media->getCurPlayTime(text);
    return secondsOf(result, text);
}

std::optional<uint32_t> ChannelDriver::totalSeconds()
{
    std::string text;
    const uint32_t result = m_media->getTotalTime(text);
    return secondsOf(result, text);
}

}  // namespace tsdriver
