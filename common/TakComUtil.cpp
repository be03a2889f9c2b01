#include "common/TakComUtil.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

std::string TakComUtil::generateUUID() {
    // 128 bits from the kernel's generator for every identifier. (Seeding a generator from one
    // 32-bit draw per call, as this once did, repeats an identifier within about 80 000 of
    // them: a device's registration row would then replace another device's.)
    std::array<unsigned char, 16> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t const n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Not expected on a kernel that has getrandom; a seeded generator of 128 bits then.
            thread_local std::mt19937_64 engine = [] {
                std::random_device device;
                std::seed_seq seed{device(), device(), device(), device(), device(), device()};
                return std::mt19937_64(seed);
            }();
            for (size_t i = got; i < bytes.size(); ++i) {
                bytes[i] = static_cast<unsigned char>(engine());
            }
            got = bytes.size();
        }
    }
    static const char* const kDigits = "0123456789abcdef";
    std::string text(32, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return text;
}

int TakComUtil::getFilemodifyTime(const std::string& path) {
    if (path.empty()) return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int>(st.st_mtime);
}

uint64_t TakComUtil::nowMicros() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

unsigned int TakComUtil::hardwareThreads() {
    unsigned int const n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

void TakComUtil::nameThisThread(const char* name) {
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
}
