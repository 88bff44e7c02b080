/*
 * Gives tests folders that vanish with their TempDir object, and images with predictable content.
 */
#include "tests/support/TempFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

TempDir::TempDir()
{
    // A writable array, since mkdtemp puts the final name in place of the X's.
    char pattern[] = "/tmp/kelmo_test_XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

bool UseOwnStateFolder()
{
    // Static, so the folder lasts until the program exits.
    static const TempDir folder;
    return setenv("XDG_STATE_HOME", folder.Path().c_str(), 1) == 0;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failure instead of throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const
{
    const std::string path = m_path + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<std::uint8_t> MakeImage(std::size_t size, std::uint32_t id)
{
    std::vector<std::uint8_t> bytes(size);
    // i * 7 repeats every 256 bytes; adding the block number makes neighbouring blocks differ:
    // byte 0 is 0, byte 512 is 1.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 512) & 0xFF);
    for (std::size_t k = 0; k < 4 && 0x1100 + k < size; ++k)
        bytes[0x1100 + k] = static_cast<std::uint8_t>(id >> (24 - 8 * k));
    return bytes;
}
