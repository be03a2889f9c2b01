#pragma once

#include <string>
#include <vector>

// What keeps the daemon from serving as it should: a listener not listening, a database of the
// list not connected (its work waits; uploads are still answered once kept in the spool), the
// spool's disk refusing writes or the spool over its bound (uploading agents are held back).
// Read from the figures of the layers; start-up adds the server key's state.
struct STHealth {
    std::vector<std::string> problems;

    static STHealth now(const std::vector<std::string>& databases);
};
