#pragma once

#include <regex>
#include <string>
#include <vector>

// A record's header line as the log writes it, at the start of the text or of a line:
// "[2026-01-01 00:00:00.000000][ERROR][140213][/src/x.cpp:function:12行]\n". The first group is
// what precedes it (empty, or the line break).
const std::regex& takLogRecordHeader();

// The log's text cut into records, each from its header line to the next one (text before the
// first header is not part of any).
std::vector<std::string> takLogRecords(const std::string& text);
