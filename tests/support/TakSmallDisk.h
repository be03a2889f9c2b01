#pragma once

#include <filesystem>
#include <string>

// A small file system of the test's own (tmpfs) mounted on a directory, made if missing, for
// tests of a full disk: it needs root, as the test command has. When it cannot be mounted,
// mounted() is false and whyNot() says why (the test then skips). Unmounted when it goes: let
// go of whatever holds files on it first (a daemon writing there).
class TakSmallDisk {
public:
    // size as mount takes it: "64k", "4m".
    TakSmallDisk(std::filesystem::path dir, const std::string& size);
    ~TakSmallDisk();
    TakSmallDisk(const TakSmallDisk&) = delete;
    TakSmallDisk& operator=(const TakSmallDisk&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& whyNot() const { return m_whyNot; }
    const std::filesystem::path& dir() const { return m_dir; }

    // Takes every byte left with a file of its own (filler); empty() gives them back.
    void fill() const;
    void empty() const;

private:
    std::filesystem::path m_dir;
    bool m_mounted = false;
    std::string m_whyNot;
};
