// Requests with WinHTTP, the system's own stack: its certificate store, no automatic redirect
// (FetchUrl decides), a proxy from https_proxy / http_proxy when set, else the system's.
#include "update/Fetch.h"
#include "platform/Utf16.h"

#include <windows.h>
#include <winhttp.h>

#include <cstdlib>
#include <vector>

namespace {

// Closes its WinHTTP handle at the end of the scope. RawGet declares session, connection and
// request in that order, so they close in reverse, children before parents. A copy would close the
// same handle twice, so pass it by reference.
struct Handle {
    HINTERNET h = nullptr;
    ~Handle()
    {
        if (h)
            WinHttpCloseHandle(h);
    }
};

std::string ProxyFromEnvironment(bool https)
{
    // The first variable that is set and not empty wins. An empty result lets RawGet use the
    // system's proxy setting.
    for (const char* name : https ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY"} : std::vector<const char*>{"http_proxy", "HTTP_PROXY"})
        if (const char* v = std::getenv(name); v && *v) {
            std::string p = v;
            // WinHTTP is given host and port alone, so a scheme in front and slashes at the end
            // are cut, leaving for instance "proxy:3128".
            if (const auto s = p.find("://"); s != std::string::npos)
                p = p.substr(s + 3);
            while (!p.empty() && p.back() == '/')
                p.pop_back();
            return p;
        }
    return {};
}

std::string SystemError(DWORD code)
{
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the name does not resolve";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate is not trusted here";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection broke";
    default: return "WinHTTP error " + std::to_string(code);
    }
}

}  // namespace

FetchResult RawGet(const std::string& url, std::int64_t offset, std::int64_t maxBytes,
                   const std::function<bool(const char*, std::size_t, bool)>& sink, const FetchSettings& settings,
                   RawResponse& response, std::string& error)
{
    // Refused rather than ignored: otherwise the caller would believe that the given CA had been
    // used for the check.
    if (!settings.ca.empty())
        return error = "--ca is for Linux: on Windows the system's certificate store decides; add the CA there", FetchResult::Failed;
    UrlParts parts;
    if (!SplitUrl(url, parts))
        return error = url + " is not an http:// or https:// address", FetchResult::Failed;
    const bool https = parts.scheme == "https";
    const std::string proxy = ProxyFromEnvironment(https);
    // The flags are 0, so calls on this session block until they finish, and the code below can
    // run straight through. The temporary from Utf16 lives to the end of the full expression, long
    // enough for the call.
    Handle session{WinHttpOpen(L"kelmo_isp", proxy.empty() ? WINHTTP_ACCESS_TYPE_DEFAULT_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                               proxy.empty() ? WINHTTP_NO_PROXY_NAME : Utf16(proxy).c_str(), WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.h)
        return error = "the download could not be started: " + SystemError(GetLastError()), FetchResult::Failed;
    const int ms = settings.stallSeconds * 1000;
    // The four limits are for resolving, connecting, sending and receiving: 30 s becomes 30000 ms
    // for each. They bound single steps, not the whole download.
    WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    // Left to itself WinHTTP would follow redirects, and FetchUrl could not hold them to the
    // server they started on.
    WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    std::string host = parts.host;
    // SplitUrl leaves the brackets on an IPv6 host, and they are taken off for WinHttpConnect. The
    // port travels separately, so nothing becomes ambiguous.
    if (host.size() > 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    Handle connection{WinHttpConnect(session.h, Utf16(host).c_str(), static_cast<INTERNET_PORT>(parts.port), 0)};
    if (!connection.h)
        return error = url + ": " + SystemError(GetLastError()), FetchResult::Failed;
    // The secure flag is what turns TLS on; port 443 alone would not.
    Handle request{WinHttpOpenRequest(connection.h, L"GET", Utf16(parts.path).c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0)};
    if (!request.h)
        return error = url + ": " + SystemError(GetLastError()), FetchResult::Failed;
    std::wstring headers;
    if (offset > 0)
        headers = L"Range: bytes=" + std::to_wstring(offset) + L"-\r\n";
    // A length of -1 tells WinHTTP to measure the zero-terminated header text itself. The
    // connection is made while sending, so an unreachable server shows up here and not at
    // WinHttpConnect.
    if (!WinHttpSendRequest(request.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.h, nullptr)) {
        // Read at once, before another system call can replace the error code.
        const DWORD e = GetLastError();
        if (e == ERROR_WINHTTP_CANNOT_CONNECT || e == ERROR_WINHTTP_NAME_NOT_RESOLVED)
            return error = url + ": cannot reach the server (" + SystemError(e) + ")", FetchResult::Unreachable;
        return error = url + ": " + SystemError(e) + (e == ERROR_WINHTTP_TIMEOUT ? " (the server sent nothing for " +
                                                                                        std::to_string(settings.stallSeconds) + " s)"
                                                                                  : ""),
               FetchResult::Failed;
    }
    // If the query fails, status stays 0; the function then returns Ok without a body and FetchUrl
    // refuses the status.
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                        WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<long>(status);
    if (status >= 300 && status < 400) {
        wchar_t location[2048];
        // The size goes in and comes back in bytes, without the terminator on success: 40 bytes
        // are 20 characters. A Location too long for the buffer makes the query fail, and FetchUrl
        // then reports a redirect without a target. The text is taken as sent, so it may be
        // relative; ResolveLocation completes it.
        DWORD bytes = sizeof location;
        if (WinHttpQueryHeaders(request.h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location, &bytes, WINHTTP_NO_HEADER_INDEX))
            response.location = Utf8(std::wstring(location, bytes / sizeof(wchar_t)));
        return FetchResult::Ok;
    }
    // The body of an error page is not read, so the sink never sees it. FetchUrl makes the message
    // from the status.
    if (status != 200 && status != 206)
        return FetchResult::Ok;
    // A 200 to a range request means that the whole file is coming again. Setting offset to 0
    // makes the limit and the progress count from its start, and the sink hears of it with the
    // first piece.
    const bool restart = status == 200 && offset > 0;
    if (restart)
        offset = 0;
    std::int64_t taken = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // Checked between reads, so a cancel during a stalled read waits until that read returns
        // or times out.
        if (settings.cancelled && settings.cancelled())
            return error = "stopped", FetchResult::Broken;
        DWORD got = 0;
        if (!WinHttpReadData(request.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
            const DWORD e = GetLastError();
            error = url + ": " + SystemError(e) + (e == ERROR_WINHTTP_TIMEOUT ? " (the server sent nothing for " +
                                                                                     std::to_string(settings.stallSeconds) + " s)"
                                                                               : "");
            // With bytes taken in this request a resume is worthwhile; with none it is reported as
            // Failed.
            return taken > 0 ? FetchResult::Broken : FetchResult::Failed;
        }
        // A successful read of 0 bytes is how WinHTTP marks the end of the body.
        if (got == 0)
            return FetchResult::Ok;
        // Checked before the piece is handed on. With a limit of 100000, a first read of 65536
        // goes to the sink, and a second of the same size would reach 131072 and is refused. The
        // sink has then already kept the first piece.
        if (offset + taken + got > maxBytes)
            return error = url + " sent more than the " + std::to_string(maxBytes) + " bytes expected: stopped there", FetchResult::TooLarge;
        if (!sink(buffer.data(), got, restart && taken == 0))
            return error = url + ": the download could not be kept (is the disk full?)", FetchResult::Broken;
        // Counted after the sink has accepted the piece, so taken is still 0 when restart is
        // worked out for the first one.
        taken += got;
        if (settings.progress)
            settings.progress(offset + taken, -1);
    }
}
