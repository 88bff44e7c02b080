#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A folder of its own for each test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

private:
    std::string m_path;
};

// Gives this test program a state folder of its own (XDG_STATE_HOME), removed at its end, so
// that stations under test keep their journals there and never in the user's. True when set.
bool UseOwnStateFolder();

// size bytes of a recognisable pattern, with id (big-endian as on the wire) at 0x1100 if it fits.
std::vector<std::uint8_t> MakeImage(std::size_t size, std::uint32_t id = 0x0A0B0C0D);
