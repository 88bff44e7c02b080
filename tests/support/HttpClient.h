#pragma once
// HTTP spoken by hand over a TCP socket, so that tests can send what no client library would:
// a foreign Host, an oversized header, garbage.
#include <chrono>
#include <map>
#include <string>

struct HttpReply {
    int status = 0;  // 0: no reply (the connection closed or timed out)
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string Header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Sends text as it stands and reads the reply until the server closes or timeoutMs passes.
HttpReply SendRaw(const std::string& host, int port, const std::string& text, int timeoutMs = 5000);
// A well-formed request ("GET", "/api/state"), the connection closed after it; extra header
// lines ("Cookie: a=b\r\n") and a body as given.
HttpReply Request(const std::string& host, int port, const std::string& method, const std::string& path,
                  const std::string& extraHeaders = "", const std::string& body = "");

// A socket held open: to the server, an idle client.
class HeldConnection {
public:
    HeldConnection(const std::string& host, int port);
    ~HeldConnection();
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;
    bool Connected() const { return m_fd >= 0; }
    bool Send(const std::string& text);
    // Whatever arrives within waitMs, appended to what came before.
    const std::string& Receive(int waitMs);
    // Whether the server has closed it (seen by Receive).
    bool Closed() const { return m_closed; }

private:
    int m_fd = -1;
    bool m_closed = false;
    std::string m_received;
};
