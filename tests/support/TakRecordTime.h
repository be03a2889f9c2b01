#pragma once

#include <string>

// A log record's text without its leading time stamp. The same record formatted twice may show
// times a microsecond apart (the log clock's reference reading can be renewed in between), so
// tests compare records without it.
inline std::string takWithoutTime(const std::string& text) {
    if (text.rfind("[", 0) != 0) return text;
    size_t const end = text.find(']');
    return end == std::string::npos ? text : text.substr(end);
}
