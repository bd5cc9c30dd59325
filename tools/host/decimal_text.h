// Plain decimal numbers in commands, options and the plug-in's seconds text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace host {

// The value of one to nine decimal digits, when it is at most limit.
inline std::optional<uint32_t> parseUnsigned(const std::string& text, uint32_t limit = UINT32_MAX)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const auto value = static_cast<uint32_t>(std::stoul(text));
    return value <= limit ? std::optional<uint32_t>(value) : std::nullopt;
}

}  // namespace host
