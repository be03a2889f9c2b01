/*
 * Mounts a tmpfs of a given size on a directory for full-disk tests and detaches it on
 * destruction; fill and empty use one filler file to take up or free its space.
 */
#include "support/TakSmallDisk.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

TakSmallDisk::TakSmallDisk(fs::path dir, const std::string& size) : m_dir(std::move(dir)) {
    std::error_code ec;
    fs::create_directories(m_dir, ec);
    // Without an effective uid of root the mount is not attempted, and whyNot says why.
    if (geteuid() != 0) {
        m_whyNot = "mounting a tmpfs needs root";
        return;
    }
    std::string const options = "size=" + size;
    m_mounted = ::mount("tmpfs", m_dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!m_mounted) m_whyNot = std::string("tmpfs cannot be mounted: ") + std::strerror(errno);
}

TakSmallDisk::~TakSmallDisk() {
    // MNT_DETACH detaches the mount at once, even if files on it are still open.
    if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
}

void TakSmallDisk::fill() const {
    std::ofstream filler(m_dir / "filler", std::ios::binary);
    std::string const block(1024, 'f');
    // Writes 1 KiB blocks, flushing each one, so the stream fails on the first block that no
    // longer fits and the loop ends.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        filler.flush();
    }
}

void TakSmallDisk::empty() const {
    std::error_code ec;
    fs::remove(m_dir / "filler", ec);
}
