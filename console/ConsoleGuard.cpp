/*
 * Judges a request by its header values and gives the caller a yes, a no or a role. HostAllowed
 * and OriginAllowed both cut their input with SplitHost and fold its case with Lower, so a missing
 * port or a capital letter never makes two equal names differ. RoleOf weighs the token shown
 * through SameSecret, header first and cookie after. ParseServeAddress takes a bind address and
 * port from text. Nothing here keeps state between calls or touches a socket.
 */
#include "console/ConsoleGuard.h"

#include <algorithm>
#include <cctype>

namespace {

bool IsIpLiteral(std::string_view name)
{
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        return name.substr(1, name.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    int dots = 0;
    for (char c : name) {
        if (c == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return dots == 3;
}

std::string Lower(std::string_view text)
{
    std::string lower(text);
    // tolower is undefined for negative values, hence the cast for bytes above 0x7F.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// "name:port" or "[v6]:port" split; a port left out is http's own, 80, as browsers leave it out.
void SplitHost(std::string_view host, std::string_view& name, std::string_view& port)
{
    const std::size_t colon = host.rfind(':');
    const std::size_t bracket = host.rfind(']');
    // A colon before the closing bracket belongs to the IPv6 address. "[::1]" has its last colon
    // at 2 and its bracket at 4, so it is all name; "[::1]:8080" has a colon at 5 and is cut
    // there.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        name = host;
        port = "80";
        return;
    }
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b)
{
    // Every byte of the longer one is looked at whatever the lengths.
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    // Missing bytes are read as 0 below, so without this a secret would equal itself followed by
    // zero bytes.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

bool IsLoopback(std::string_view address)
{
    return address == "localhost" || address == "::1" || address == "[::1]" || address.substr(0, 4) == "127.";
}

bool ConsoleGuard::HostAllowed(std::string_view host) const
{
    std::string_view name, port;
    SplitHost(host, name, port);
    // Compared as text. A Host without a port matches only when the console serves on 80.
    if (port != std::to_string(this->port))
        return false;
    const std::string lowered = Lower(name);
    if (lowered == "localhost")
        return true;
    // Bound to every address, the guard holds no single one to compare with, so any literal will
    // do. A DNS name is still refused, since rebinding needs one.
    const bool everyAddress = address == "0.0.0.0" || address == "::" || address == "[::]";
    if (everyAddress)
        return IsIpLiteral(lowered);
    // Host writes IPv6 in brackets and the bound address may lack them: ::1 becomes [::1] here.
    const std::string bound = address.find(':') != std::string::npos && address.front() != '[' ? "[" + address + "]" : address;
    return lowered == Lower(bound);
}

bool ConsoleGuard::OriginAllowed(std::string_view origin, std::string_view host)
{
    if (origin.empty())
        return true;
    constexpr std::string_view scheme = "http://";
    // Also turns away https pages and the opaque origin "null".
    if (Lower(origin.substr(0, scheme.size())) != scheme)
        return false;
    std::string_view originName, originPort, hostName, hostPort;
    SplitHost(origin.substr(scheme.size()), originName, originPort);
    SplitHost(host, hostName, hostPort);
    return Lower(originName) == Lower(hostName) && originPort == hostPort;
}

ConsoleGuard::Role ConsoleGuard::RoleOf(std::string_view authorization, std::string_view cookie) const
{
    // The engineer's token is tried first. When no operator token is set, whatever else is shown
    // counts as the operator's.
    const auto role = [&](std::string_view shown) {
        if (!engineerToken.empty() && SameSecret(shown, engineerToken))
            return Role::Engineer;
        return token.empty() || SameSecret(shown, token) ? Role::Operator : Role::None;
    };
    constexpr std::string_view bearer = "Bearer ";
    // A Bearer token that matches nothing does not end the search; the cookie may still hold a
    // good one.
    if (authorization.substr(0, bearer.size()) == bearer)
        if (const Role r = role(authorization.substr(bearer.size())); r != Role::None)
            return r;
    // Cookie: a=b; kelmo_console_8080=TOKEN; c=d
    const std::string key = CookieName() + "=";
    for (std::size_t at = 0; at < cookie.size();) {
        while (at < cookie.size() && (cookie[at] == ' ' || cookie[at] == ';'))
            ++at;
        // The last pair has no semicolon: find gives npos and min brings it back to the end of the
        // text.
        const std::size_t end = std::min(cookie.find(';', at), cookie.size());
        const std::string_view pair = cookie.substr(at, end - at);
        if (pair.substr(0, key.size()) == key)
            if (const Role r = role(pair.substr(key.size())); r != Role::None)
                return r;
        at = end;
    }
    return token.empty() ? Role::Operator : Role::None;
}

std::string ConsoleGuard::TokenInQuery(std::string_view target)
{
    const std::size_t query = target.find('?');
    if (query == std::string_view::npos)
        return {};
    std::string_view rest = target.substr(query + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.substr(0, 6) == "token=")
            return std::string(pair.substr(6));
        if (amp == std::string_view::npos)
            break;
        rest = rest.substr(amp + 1);
    }
    return {};
}

bool ParseServeAddress(const std::string& text, std::string& address, unsigned short& port)
{
    std::string portText = text;
    address = "127.0.0.1";
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos)
            return false;
        address = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        address = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (address.find(':') != std::string::npos)
            return false;  // an IPv6 address needs its brackets
    }
    // Five digits at most keep stoul from overflowing; 99999 gets through here and is refused by
    // the range check below.
    if (address.empty() || portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(portText);
    if (value > 65535)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}
