/*
 * Cuts a log's text into records at each header line, found with a regex that matches only at the
 * start of the text or after a line break.
 */
#include "support/TakLogRecords.h"

const std::regex& takLogRecordHeader() {
    static const std::regex header(
        R"((^|\n)\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\]\[(INFO|DEBUG|WARN|ERROR)\]\[\d+\]\[[^\]\n]*:\d+行\]\n)");
    return header;
}

std::vector<std::string> takLogRecords(const std::string& text) {
    std::vector<size_t> starts;
    for (std::sregex_iterator it(text.begin(), text.end(), takLogRecordHeader()), end; it != end;
         ++it) {
        // Adding the length of group 1 (0, or the one line break) moves the start past the
        // preceding newline to the header's opening bracket.
        starts.push_back(static_cast<size_t>(it->position()) + it->str(1).size());
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < starts.size(); ++i) {
        // Each record runs up to the next header's start and the last one runs to the end of the
        // text; text with no header gives an empty result.
        size_t const stop = i + 1 < starts.size() ? starts[i + 1] : text.size();
        out.push_back(text.substr(starts[i], stop - starts[i]));
    }
    return out;
}
