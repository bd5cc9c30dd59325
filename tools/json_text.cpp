/*
 * Builds JSON objects as text: an add appends a quoted key and a value to m_fields, and str() puts
 * the braces around them. key() runs before the value and places the comma, so chained adds come
 * out in call order.
 */
#include "json_text.h"

#include <cmath>
#include <cstdio>

namespace host {

std::string jsonQuote(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte from 0x80 up would be negative and pass for a control
        // character; as unsigned it is copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void JsonObject::key(const std::string& name)
{
    if (!m_fields.empty())
        m_fields += ",";
    m_fields += jsonQuote(name) + ":";
}

JsonObject& JsonObject::add(const std::string& name, const std::string& value)
{
    key(name);
    m_fields += jsonQuote(value);
    return *this;
}

JsonObject& JsonObject::add(const std::string& name, int64_t value)
{
    key(name);
    m_fields += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::add(const std::string& name, uint64_t value)
{
    key(name);
    m_fields += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::add(const std::string& name, double value)
{
    key(name);
    // JSON has no NaN or infinity.
    if (!std::isfinite(value)) {
        m_fields += "null";
        return *this;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.3f", value);
    m_fields += text;
    return *this;
}

JsonObject& JsonObject::add(const std::string& name, bool value)
{
    key(name);
    m_fields += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::addRaw(const std::string& name, const std::string& json)
{
    // The text goes in unchecked, so malformed JSON here spoils the whole object.
    key(name);
    m_fields += json;
    return *this;
}

}  // namespace host
