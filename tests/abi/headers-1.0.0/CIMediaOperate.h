// Control side of a source filter: progress, jumps, speed, step notification.
#pragma once

#include <cstdint>
#include <string>

// Called on the reading thread when a backward single-frame step has been
// delivered; the argument is the port id, the result is ignored.
typedef int32_t (*StepCallback)(uint32_t ulPortID);

class CIMediaOperate
{
public:
    virtual ~CIMediaOperate() = default;

    // Current play time in whole seconds from the file's begin time.
    virtual uint32_t getCurPlayTime(std::string& strSeconds) = 0;
    // Total play time of the file in whole seconds.
    virtual uint32_t getTotalTime(std::string& strSeconds) = 0;
    virtual int32_t setVolume(int32_t lVolume) = 0;
    virtual int32_t setPlayMode(int32_t lMode) = 0;
    // Requests a jump to the given second (decimal text); carried out by the next read.
    virtual uint32_t jumpByTime(const std::string& strSeconds) = 0;
    virtual int32_t jumpByFrame(int32_t lFrames) = 0;
    virtual void setEventSink(void* pSink) = 0;
    virtual int32_t isReadEnd() = 0;
    virtual int32_t isReadBegin() = 0;
    // Chooses speed, direction, pause or a frame step by a speed code (ts::SpeedCode).
    virtual uint32_t setReadSpeed(uint32_t ulSpeedCode) = 0;
    virtual void setStepCallback(StepCallback pfnCallback) = 0;
};
