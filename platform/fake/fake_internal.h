// What the parts of the test platform share with each other.
#pragma once

#include <cstdint>

#include "fake_platform.h"

namespace fake::detail {

// Counts a call of that kind and says whether an injected fault makes it fail;
// if so, the calling thread's last error (and errno) already hold the fault's errno.
// For a read that is not to fail, *pulReadCap receives the most it may return.
bool callFails(Call eCall, uint32_t* pulReadCap = nullptr);

// Sets the calling thread's last error, as a failed call does.
void setLastError(int32_t lErrno);

// Each part's share of reset().
void resetClock();
void resetFaults();
void resetFiles();
void resetLog();

}  // namespace fake::detail
