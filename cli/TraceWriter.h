#pragma once
// --trace: every byte over the link, hex, with direction and ms since start, one packet or
// reply per line (the reads of one reply are joined).
#include "link/SerialLink.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

class TraceWriter : public ILinkTap {
public:
    bool Open(const std::string& path);
    ~TraceWriter() override;
    void OnSent(const std::uint8_t* data, std::size_t n) override;
    void OnReceived(const std::uint8_t* data, std::size_t n) override;

private:
    void Line(char direction, const std::uint8_t* data, std::size_t n, bool continues);
    double Ms() const;

    std::FILE* m_file = nullptr;
    std::mutex m_mutex;
    bool m_receiving = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};
