// The JSON documents ts_play writes (stats, events, the pacing probe's
// figures), through nlohmann-json with the fields in the order they are set.
#pragma once

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace host {

using JsonDocument = nlohmann::ordered_json;

// The version of the probe's JSON document, the events and the stats; it
// changes when a field changes its meaning or goes.
constexpr int kJsonSchemaVersion = 1;

// Seconds or milliseconds to three decimals, as the documents carry them.
inline double roundedToMillis(double value)
{
    return std::round(value * 1000) / 1000;
}

// One line of JSON. A path or message that is not UTF-8 has its bad bytes
// replaced rather than failing the document.
inline std::string jsonLine(const JsonDocument& document)
{
    return document.dump(-1, ' ', false, JsonDocument::error_handler_t::replace);
}

}  // namespace host
