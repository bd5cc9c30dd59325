// A JSON object built field by field, for the event lines and the stats file.
#pragma once

#include <cstdint>
#include <string>

namespace host {

class JsonObject
{
public:
    JsonObject& add(const std::string& key, const std::string& value);
    JsonObject& add(const std::string& key, const char* value) { return add(key, std::string(value)); }
    JsonObject& add(const std::string& key, int64_t value);
    JsonObject& add(const std::string& key, uint64_t value);
    JsonObject& add(const std::string& key, uint32_t value) { return add(key, uint64_t(value)); }
    JsonObject& add(const std::string& key, int32_t value) { return add(key, int64_t(value)); }
    JsonObject& add(const std::string& key, double value);
    JsonObject& add(const std::string& key, bool value);
    // A nested object or array, already in JSON.
    JsonObject& addRaw(const std::string& key, const std::string& json);

    std::string str() const { return "{" + m_fields + "}"; }

private:
    void key(const std::string& name);
    std::string m_fields;
};

std::string jsonQuote(const std::string& text);

}  // namespace host
