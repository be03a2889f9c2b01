#pragma once

#include <string>
#include <vector>

// What keeps the daemon from serving (problems: a listener not listening, the spool's disk
// refusing writes or the spool over its bound, so that uploading agents are held back), and what
// it serves through (notes: each database of the list not connected, its work waiting and the
// uploads kept in the spool meanwhile). Read from the figures of the layers.
struct STHealth {
    std::vector<std::string> problems;
    std::vector<std::string> notes;

    static STHealth now(const std::vector<std::string>& databases);
};
