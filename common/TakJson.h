#pragma once

#include <string>
#include <string_view>

// text as a JSON string, quotes included, whatever bytes it holds: quote and backslash escaped,
// control characters (and DEL) as \u00XX, UTF-8 characters kept, and each byte that starts no
// valid UTF-8 character (a stray continuation byte, an overlong form, a surrogate, a truncated
// sequence) replaced by \ufffd, so that the document always parses.
std::string takJsonString(std::string_view text);
// The same, appended to out.
void takJsonAppend(std::string& out, std::string_view text);
