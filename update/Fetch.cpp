/*
 * Holds the part of downloading that is the same on each platform: taking URLs apart, joining
 * names to a base, and following redirects. FetchUrl calls RawGet for one request at a time, reads
 * the status it brings back, and either finishes or resolves the Location and asks again. SplitUrl
 * brings scheme, host and port to one form, which lets FetchUrl compare servers field by field.
 */
#include "update/Fetch.h"

#include <algorithm>
#include <cctype>

bool IsUrl(const std::string& where)
{
    return where.rfind("http://", 0) == 0 || where.rfind("https://", 0) == 0;
}

bool SplitUrl(const std::string& url, UrlParts& parts)
{
    const auto colon = url.find("://");
    if (colon == std::string::npos)
        return false;
    parts.scheme = url.substr(0, colon);
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (parts.scheme != "http" && parts.scheme != "https")
        return false;
    const auto hostStart = colon + 3;
    const auto pathStart = url.find_first_of("/?#", hostStart);
    std::string authority = url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
    if (authority.empty() || authority.find('@') != std::string::npos)
        return false;  // no credentials in a URL: they would be logged with it
    // The default port is filled in, so a URL that spells out 443 and one that leaves it out
    // compare as the same server.
    parts.port = parts.scheme == "https" ? 443 : 80;
    std::string host = authority;
    // A bracketed IPv6 host has colons of its own, so its port is looked for after the bracket.
    // The brackets stay in parts.host.
    if (authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            parts.port = std::atoi(authority.c_str() + close + 2);
        }
    } else if (const auto c = authority.rfind(':'); c != std::string::npos) {
        // For "kelmo:8443" the colon is at 5: the host is "kelmo" and the port is read from index
        // 6.
        host = authority.substr(0, c);
        parts.port = std::atoi(authority.c_str() + c + 1);
    }
    // atoi gives 0 for an empty or non-numeric port, so "kelmo:" is refused here too.
    if (host.empty() || parts.port <= 0 || parts.port > 65535)
        return false;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    parts.host = host;
    parts.path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    // A query may follow the host directly: "?a=1#top" becomes "/?a=1#top", and then "/?a=1", as a
    // fragment is not sent to a server.
    if (parts.path[0] != '/')
        parts.path = "/" + parts.path;
    if (const auto hash = parts.path.find('#'); hash != std::string::npos)
        parts.path.resize(hash);
    return true;
}

std::string ResolveLocation(const std::string& base, const std::string& location)
{
    if (location.find("://") != std::string::npos)
        return location;
    UrlParts b;
    if (!SplitUrl(base, b))
        return location;
    const std::string origin = b.scheme + "://" + b.host + ":" + std::to_string(b.port);
    // This test must come before the one for a single slash, which would match too and take the
    // other host's name for a path.
    if (location.rfind("//", 0) == 0)
        return b.scheme + ":" + location;
    if (!location.empty() && location[0] == '/')
        return origin + location;
    // The search starts at the query, so a slash inside it is not taken for a folder. With a base
    // path of "/rel/index?v=a/b" the last slash is at 4, and "x.bin" gives "/rel/x.bin".
    const auto slash = b.path.find_last_of('/', b.path.find('?'));
    return origin + b.path.substr(0, slash + 1) + location;
}

std::string JoinBase(const std::string& base, const std::string& name)
{
    if (base.empty())
        return name;
    const char last = base.back();
#ifdef _WIN32
    // A Windows folder may end in either slash. Without one, a URL gets "/" and a folder a
    // backslash.
    const bool sep = last == '/' || last == '\\';
    return base + (sep ? "" : IsUrl(base) ? "/" : "\\") + name;
#else
    return base + (last == '/' ? "" : "/") + name;
#endif
}

FetchResult FetchUrl(const std::string& url, std::int64_t offset, std::int64_t maxBytes,
                     const std::function<bool(const char*, std::size_t, bool)>& sink, const FetchSettings& settings, std::string& error)
{
    UrlParts first;
    // The comma operator sets error first and then returns the value on its right; the other
    // failures here are written the same way.
    if (!SplitUrl(url, first))
        return error = url + " is not an http:// or https:// address", FetchResult::Failed;
    std::string at = url;
    // Six requests at most, so five redirects can be followed. The offset and the sink go along
    // unchanged, as RawGet gives the sink nothing from a redirect's body.
    for (int hop = 0; hop < 6; ++hop) {
        RawResponse response;
        const FetchResult result = RawGet(at, offset, maxBytes, sink, settings, response, error);
        if (result != FetchResult::Ok)
            return result;
        // 304 is not a redirect, and falls through to the refusal of statuses other than 200 and
        // 206.
        if (response.status >= 300 && response.status < 400 && response.status != 304) {
            if (response.location.empty())
                return error = at + " answered " + std::to_string(response.status) + " without saying where to", FetchResult::Failed;
            const std::string next = ResolveLocation(at, response.location);
            UrlParts to;
            // A redirect may move within the server it started on, never off it or down to http.
            if (!SplitUrl(next, to) || to.scheme != first.scheme || to.host != first.host || to.port != first.port)
                return error = at + " redirects to " + next + ", another scheme, host or port: not followed", FetchResult::Failed;
            at = next;
            continue;
        }
        // The server has nothing from this offset on. Broken rather than Failed tells the caller
        // that this concerns the part already taken.
        if (response.status == 416 && offset > 0)
            return error = at + " has no bytes past the " + std::to_string(offset) + " already taken", FetchResult::Broken;
        if (response.status != 200 && response.status != 206)
            return error = at + " answered HTTP " + std::to_string(response.status) + (response.status == 404 ? " (not found)" : ""),
                   FetchResult::Failed;
        return FetchResult::Ok;
    }
    return error = url + " redirects too many times", FetchResult::Failed;
}

FetchResult FetchText(const std::string& url, std::int64_t maxBytes, std::string& text, const FetchSettings& settings, std::string& error)
{
    text.clear();
    // On failure text may hold the part that had arrived, so it counts only with Ok.
    return FetchUrl(
        url, 0, maxBytes,
        [&](const char* data, std::size_t n, bool restart) {
            if (restart)
                text.clear();
            text.append(data, n);
            return true;
        },
        settings, error);
}
