// Requests with libcurl: redirects left to FetchUrl, only http and https, TLS verified.
#include "update/Fetch.h"

#include <curl/curl.h>

#include <mutex>

namespace {

// What the two callbacks share during one request. It lives on RawGet's stack, and sink and
// settings point to RawGet's arguments; that holds because curl_easy_perform returns only when the
// transfer is over. offset + taken is the position reached in the whole file.
struct Transfer {
    CURL* curl = nullptr;
    std::int64_t offset = 0, maxBytes = 0, taken = 0;
    const std::function<bool(const char*, std::size_t, bool)>* sink = nullptr;
    const FetchSettings* settings = nullptr;
    bool started = false, restart = false, tooLarge = false, refusedBySink = false;
    long status = 0;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t.started) {
        t.started = true;
        // The status is known by the time the first piece of the body arrives. Until then t.status
        // is 0, which also keeps OnProgress quiet.
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
        // A server that ignores the range sends the whole file again.
        t.restart = t.status == 200 && t.offset > 0;
        // From here on positions count from byte 0, for the size limit and for progress.
        if (t.restart)
            t.offset = 0;
    }
    if (t.status != 200 && t.status != 206)
        return n;  // an error page or a redirect's body: not the file
    // Tested before the sink sees the piece. With offset 600, 300 taken and a limit of 1000, a
    // piece of 100 fits exactly and one of 101 is refused. Returning less than n makes libcurl end
    // the transfer with a write error; tooLarge and refusedBySink tell RawGet which case it was.
    if (t.offset + t.taken + static_cast<std::int64_t>(n) > t.maxBytes) {
        t.tooLarge = true;
        return 0;
    }
    const bool restart = t.restart && t.taken == 0;
    if (!(*t.sink)(data, n, restart)) {
        t.refusedBySink = true;
        return 0;
    }
    t.taken += static_cast<std::int64_t>(n);
    return n;
}

int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    auto& t = *static_cast<Transfer*>(user);
    // A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl calls this while
    // no data arrives too, so a stalled download can still be cancelled.
    if (t.settings->cancelled && t.settings->cancelled())
        return 1;
    // libcurl counts this response alone: resuming at 600 with 400 bytes to come gives a total of
    // 1000. It reports an unknown length as 0, passed on as -1.
    if (t.settings->progress && (t.status == 200 || t.status == 206))
        t.settings->progress(t.offset + now, total > 0 ? t.offset + total : -1);
    return 0;
}

}  // namespace

FetchResult RawGet(const std::string& url, std::int64_t offset, std::int64_t maxBytes,
                   const std::function<bool(const char*, std::size_t, bool)>& sink, const FetchSettings& settings,
                   RawResponse& response, std::string& error)
{
    static std::once_flag once;
    // Global setup must happen once, before the first handle, even when two threads start
    // downloads together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl)
        return error = "the download could not be started (libcurl)", FetchResult::Failed;
    Transfer t;
    t.curl = curl;
    t.offset = offset;
    t.maxBytes = maxBytes;
    t.sink = &sink;
    t.settings = &settings;
    char curlError[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // The progress callback is off by default; without this line OnProgress would not run and
    // cancelling would have no effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.stallSeconds));
    // Ends the transfer when it stays below 1 byte per second for stallSeconds. There is no limit
    // on the total time, so a slow download that keeps moving is left to finish.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stallSeconds));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kelmo_isp");
    if (!settings.ca.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca.c_str());
    const std::string range = std::to_string(offset) + "-";
    if (offset > 0)
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // libcurl has already made this URL absolute. The string belongs to the handle, so it is
    // copied before the cleanup.
    if (char* location = nullptr; curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        response.location = location;
    curl_easy_cleanup(curl);

    // This comes before the look at code, which would show just a write error for a body that is
    // too large.
    if (t.tooLarge)
        return error = url + " sent more than the " + std::to_string(maxBytes) + " bytes expected: stopped there", FetchResult::TooLarge;
    // Ok means that an answer came, whatever its status; FetchUrl judges 404 and the like.
    if (code == CURLE_OK)
        return FetchResult::Ok;
    const std::string why = curlError[0] ? curlError : curl_easy_strerror(code);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        error = url + ": the server sent nothing for " + std::to_string(settings.stallSeconds) + " s (" + why + ")";
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
        error = url + ": the server's certificate is not trusted here (" + why + ")";
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        error = "stopped";
        break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        error = url + ": cannot reach the server (" + why + ")";
        // Returned directly, so that being offline is not turned into Broken or Failed below.
        return FetchResult::Unreachable;
    default:
        error = url + ": " + why;
    }
    // A refusal by the sink reaches the switch as a write error, and its general text is replaced
    // here.
    if (t.refusedBySink)
        error = url + ": the download could not be kept (is the disk full?)";
    // Broken invites a resume. A timeout on a resumed request counts even with nothing taken this
    // time, because the bytes before offset are still there.
    return t.taken > 0 || (offset > 0 && code == CURLE_OPERATION_TIMEDOUT) ? FetchResult::Broken : FetchResult::Failed;
}
