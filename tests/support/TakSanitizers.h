#pragma once

// Whether this test program is built with ThreadSanitizer: its tests then run the daemon built
// the same way, five to fifteen times slower, and figures of time or memory say nothing.
constexpr bool takThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Whether this test program is built with AddressSanitizer (whose shadow memory and quarantine
// of freed blocks make the daemon's memory figures say nothing about its own use).
constexpr bool takAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Skips a test that measures time or memory under ThreadSanitizer.
#define TAK_SKIP_UNDER_THREAD_SANITIZER()                                                     \
    do {                                                                                      \
        if (takThreadSanitizer()) GTEST_SKIP() << "a figure test: not under ThreadSanitizer"; \
    } while (false)
