#pragma once
// What a request must show before the console acts on it: that it was meant for this station
// (Host, against DNS rebinding), that a page elsewhere did not send it (Origin), and, off the
// loopback, the token. Pure functions, so the rules are tested without a socket.
#include <string>
#include <string_view>

bool SameSecret(std::string_view a, std::string_view b);

struct ConsoleGuard {
    std::string address;     // as bound: 127.0.0.1, 0.0.0.0, ::1
    unsigned short port = 0;
    std::string token;       // empty: none asked
    std::string engineerToken;  // the engineer's: also changes the job; empty: nobody may
    std::string engineerName;   // whom the engineer's token names; empty: it names nobody

    // Who a request is, by the token it shows: the operator stops and retries, the engineer
    // also changes the release.
    enum class Role { None, Operator, Engineer };
    Role RoleOf(std::string_view authorization, std::string_view cookie) const;

    // Host names the address served (any IP literal when bound to every address) or localhost,
    // with the port served.
    bool HostAllowed(std::string_view host) const;
    // A POST's Origin, when it has one, is the console's own: http:// and the Host it named.
    static bool OriginAllowed(std::string_view origin, std::string_view host);
    // The token from a Bearer header or the console's cookie; true when none is asked.
    bool TokenAllowed(std::string_view authorization, std::string_view cookie) const { return RoleOf(authorization, cookie) != Role::None; }
    // Whether the first URL's token is one of ours, to be kept in the cookie.
    bool KnownToken(std::string_view shown) const
    {
        return !shown.empty() && ((!token.empty() && SameSecret(shown, token)) || (!engineerToken.empty() && SameSecret(shown, engineerToken)));
    }
    // The token as the first URL carries it (?token=...); empty when it names none.
    static std::string TokenInQuery(std::string_view target);
    // Cookies are shared by every port of a host: each console's has its port in its name.
    std::string CookieName() const { return "kelmo_console_" + std::to_string(port); }
};

// Equal in content, in a time that does not tell where they differ.
bool SameSecret(std::string_view a, std::string_view b);
// Whether a bind address is the loopback (127.0.0.0/8, ::1, localhost).
bool IsLoopback(std::string_view address);
// "[ADDR:]PORT" taken apart: 8080, 0.0.0.0:8080, [::1]:0; the address is 127.0.0.1 when none
// is named. False when it is none of these.
bool ParseServeAddress(const std::string& text, std::string& address, unsigned short& port);
