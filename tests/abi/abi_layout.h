// The binary interface as one set of headers lays it out: the vtable offset
// of each virtual call of both interfaces and CDataPacket's size and
// alignment. Two files compute it, one against the 1.0.0 headers and one
// against the headers this build installs, and the test compares them.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace tsabi {

struct Layout
{
    std::map<std::string, ptrdiff_t> slots;  // "Interface::call" -> byte offset in the vtable
    size_t packetSize = 0;
    size_t packetAlign = 0;
};

Layout frozenLayout();   // the 1.0.0 headers
Layout currentLayout();  // the headers installed now

// Plays the recording through the library as a host built against the 1.0.0
// headers does, calling every slot of both interfaces; gtest failures where a
// call does not answer as 1.0.0 did. firstBytes are the recording's first
// bytes, which the first read delivers.
void playAsFrozenHost(const std::string& strPlugin, const std::string& strRecording, const std::string& strFirstBytes);

}  // namespace tsabi
