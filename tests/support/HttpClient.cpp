/*
 * A small blocking HTTP client over IPv4 sockets. Request composes the text and SendRaw connects,
 * sends, reads until the peer closes or time runs out, then parses whatever came. HeldConnection
 * uses the same helpers but keeps its socket open between calls, for tests that send and read in
 * steps.
 */
#include "tests/support/HttpClient.h"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The host must be a dotted IPv4 address, as names are not resolved. Returns -1 on failure;
// otherwise the caller owns the descriptor.
int Connect(const std::string& host, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

bool SendAll(int fd, const std::string& text)
{
    for (std::size_t sent = 0; sent < text.size();) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes or waitMs passes; true when it closed.
bool ReadFor(int fd, std::string& into, int waitMs)
{
    // The deadline is fixed once, so a peer that trickles bytes cannot stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[8192];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A receive error counts as closed too.
        if (n <= 0)
            return true;
        into.append(buffer, static_cast<std::size_t>(n));
    }
}

HttpReply Parse(const std::string& text)
{
    HttpReply reply;
    const std::size_t headEnd = text.find("\r\n\r\n");
    // Without a status line and a complete head the reply stays as constructed.
    if (text.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos)
        return reply;
    // In "HTTP/1.1 200 OK" the code starts at index 9, after eight characters of version and a
    // space.
    reply.status = std::stoi(text.substr(9, 3));
    std::size_t at = text.find("\r\n") + 2;
    // The last header's line end is headEnd itself, so at then becomes headEnd + 2 and the loop
    // stops.
    while (at < headEnd) {
        const std::size_t eol = text.find("\r\n", at);
        const std::string line = text.substr(at, eol - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Names are stored in lower case, so look up "content-length"; a repeated header keeps
            // its last value.
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply.headers[name] = value;
        }
        at = eol + 2;
    }
    // The body is all that follows the head, neither checked against Content-Length nor unchunked.
    reply.body = text.substr(headEnd + 4);
    return reply;
}

}  // namespace

HttpReply SendRaw(const std::string& host, int port, const std::string& text, int timeoutMs)
{
    const int fd = Connect(host, port);
    if (fd < 0)
        return {};
    std::string received;
    if (SendAll(fd, text))
        ReadFor(fd, received, timeoutMs);
    close(fd);
    return Parse(received);
}

HttpReply Request(const std::string& host, int port, const std::string& method, const std::string& path,
                  const std::string& extraHeaders, const std::string& body)
{
    // Asking the server to close is what lets ReadFor end with the reply instead of at the
    // timeout. Each line in extraHeaders must bring its own "\r\n".
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                       "\r\nConnection: close\r\n" + extraHeaders;
    // A POST without a body still states a length of 0.
    if (!body.empty() || method == "POST")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return SendRaw(host, port, text + "\r\n" + body);
}

HeldConnection::HeldConnection(const std::string& host, int port) : m_fd(Connect(host, port)) {}

HeldConnection::~HeldConnection()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool HeldConnection::Send(const std::string& text) { return m_fd >= 0 && SendAll(m_fd, text); }

const std::string& HeldConnection::Receive(int waitMs)
{
    // Text adds up over calls, and once the peer has closed, later calls return it without
    // waiting.
    if (m_fd >= 0 && !m_closed)
        m_closed = ReadFor(m_fd, m_received, waitMs);
    return m_received;
}
