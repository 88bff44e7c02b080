#pragma once
// Downloads over HTTP(S) with the system's own stack (libcurl on Linux, WinHTTP on Windows):
// TLS verified, no redirect to another scheme, host or port, a bound on the bytes taken, a
// range request to resume, and an error, never a hang, when the server stalls.
#include <cstdint>
#include <functional>
#include <string>

struct FetchSettings {
    std::string ca;         // PEM file of the CA to trust; empty: the system's store
    int stallSeconds = 30;  // no byte for this long (or no connection): an error
    std::function<void(std::int64_t done, std::int64_t total)> progress;  // total -1: unknown
    std::function<bool()> cancelled;
};

enum class FetchResult {
    Ok,        // the whole body, from offset on
    Failed,    // error says why; nothing usable
    Broken,    // cut off after some bytes: a range request may go on from what was taken
    TooLarge,  // the server sent more than maxBytes
    Unreachable,  // no connection could be made at all (offline, no such host, nothing listening)
};

// Bytes of url from offset on (a range request when offset > 0), each piece given to sink.
// restart is set when the server ignored the range and the body starts again at byte 0 (the
// sink is told by restart before the first piece). maxBytes bounds the whole file's size.
FetchResult FetchUrl(const std::string& url, std::int64_t offset, std::int64_t maxBytes,
                     const std::function<bool(const char* data, std::size_t n, bool restart)>& sink, const FetchSettings& settings,
                     std::string& error);

// The whole body into text, at most maxBytes.
FetchResult FetchText(const std::string& url, std::int64_t maxBytes, std::string& text, const FetchSettings& settings, std::string& error);

struct UrlParts {
    std::string scheme, host, path;  // path with its query, "/" at least
    int port = 0;
};
// http:// or https:// only; false otherwise.
bool SplitUrl(const std::string& url, UrlParts& parts);
// Where a redirect from base to location leads (location absolute, or a path on base's host).
std::string ResolveLocation(const std::string& base, const std::string& location);
// base + "/" + name, where base is a URL or a folder.
std::string JoinBase(const std::string& base, const std::string& name);
bool IsUrl(const std::string& where);

// One request as the platform's stack makes it: the status, a redirect's Location, or the body
// given to sink. Used by FetchUrl, which follows redirects by its own rules.
struct RawResponse {
    long status = 0;
    std::string location;
};
FetchResult RawGet(const std::string& url, std::int64_t offset, std::int64_t maxBytes,
                   const std::function<bool(const char*, std::size_t, bool)>& sink, const FetchSettings& settings,
                   RawResponse& response, std::string& error);
