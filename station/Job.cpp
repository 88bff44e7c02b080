#include "station/Job.h"

#include "release/Digest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// The line of a byte offset, for a message an engineer can act on.
int LineOf(const std::string& text, std::size_t offset)
{
    int line = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i)
        line += text[i] == '\n';
    return line;
}

// The line of a member's key in the job's text (the first after from), for what the parser
// cannot place: a value out of range, a label used twice.
int LineOfKey(const std::string& text, const std::string& key, std::size_t from = 0)
{
    const std::string quoted = nlohmann::json(key).dump();
    for (std::size_t at = text.find(quoted, from); at != std::string::npos; at = text.find(quoted, at + 1)) {
        const std::size_t next = text.find_first_not_of(" \t\r\n", at + quoted.size());
        if (next != std::string::npos && text[next] == ':')
            return LineOf(text, at);
    }
    return LineOf(text, from);
}

// Where a value stands in the text: its first occurrence after from.
int LineOfValue(const std::string& text, const std::string& value, std::size_t from, std::size_t& at)
{
    at = text.find(nlohmann::json(value).dump(), from);
    return LineOf(text, at == std::string::npos ? from : at);
}

// Every member a job may have; any other is a typo the engineer must hear of before a scanner is
// flashed with the default it silently left in place.
const char* const kJobKeys[] = {"file", "sha256", "release", "station", "operator", "match", "topic", "kind", "ports", "slots", "retries",
                                "check_socket_after", "shift_times"};

// Edit distance with adjacent swaps, letters compared without case: "retires" is one from "retries".
std::size_t Distance(const std::string& a, const std::string& b)
{
    const auto low = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// "line 3: "retires" is not a job key: did you mean "retries"?", or the known keys when none is near.
std::string UnknownKey(const std::string& text, const std::string& key)
{
    std::string nearest;
    std::size_t best = 3;  // further than two edits is no longer the same word
    for (const char* known : kJobKeys)
        if (const std::size_t d = Distance(key.substr(0, 64), known); d < best) {
            best = d;
            nearest = known;
        }
    std::string all;
    for (const char* known : kJobKeys)
        all += std::string(all.empty() ? "" : ", ") + known;
    const std::string shown = nlohmann::json(key.substr(0, 64)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "line " + std::to_string(LineOfKey(text, key)) + ": " + shown + " is not a job key: " +
           (nearest.empty() ? "a job has " + all : "did you mean \"" + nearest + "\"?");
}

bool IsHex64(const std::string& s)
{
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

JobError LoadJob(const std::string& path, Job& job, std::string& reason)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = "cannot read the job " + path;
        return JobError::Job;
    }
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // Opened but not readable: a folder, a device that fails.
        reason = "cannot read the job " + path + ": " + std::strerror(errno);
        return JobError::Job;
    }
    return LoadJobText(text, path, std::filesystem::path(path).parent_path().string(), false, job, reason);
}

JobError LoadJobText(const std::string& text, const std::string& path, const std::string& folder, bool confined, Job& job,
                     std::string& reason)
{
    const auto fail = [&](const std::string& why) {
        reason = path + ": " + why;
        return JobError::Job;
    };
    nlohmann::ordered_json j;  // in the job's own order: the slots are the bench's, left to right
    try {
        j = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        return fail("line " + std::to_string(LineOf(text, e.byte > 0 ? e.byte - 1 : 0)) + ": not JSON (" + e.what() + ")");
    }
    if (!j.is_object())
        return fail("a job is one JSON object");
    for (const auto& item : j.items()) {
        const std::string& key = item.key();
        if (std::find_if(std::begin(kJobKeys), std::end(kJobKeys), [&key](const char* known) { return key == known; }) == std::end(kJobKeys))
            return fail(UnknownKey(text, key));
    }
    const auto text_of = [&](const char* key, std::string& out, bool required) {
        if (!j.contains(key))
            return !required;
        if (!j[key].is_string())
            return false;
        out = j[key].get<std::string>();
        return !(required && out.empty());
    };
    job.path = path;
    // Of the very bytes read: the record names exactly the job that ran.
    job.sha256 = Sha256OfBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string file;
    if (!text_of("file", file, true))
        return fail("\"file\" must name the data file (relative to the job's folder)");
    if (!text_of("sha256", job.fileSha256, true))
        return fail("\"sha256\" is required: the SHA-256 of the file, 64 hex digits");
    for (char& c : job.fileSha256)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!IsHex64(job.fileSha256))
        return fail("\"sha256\" must be 64 hex digits");
    if (!text_of("release", job.release, false) || !text_of("station", job.station, false) ||
        !text_of("operator", job.operatorName, false) || !text_of("match", job.match, false) || !text_of("topic", job.topic, false))
        return fail("\"release\", \"station\", \"operator\", \"match\" and \"topic\" are text");
    if (job.station.empty())
        return fail("\"station\" is required: the station's name, which every record and the plant's page carry");
    if (!text_of("kind", job.kind, false) || !(job.kind.empty() || job.kind == "sof" || job.kind == "dtc"))
        return fail("\"kind\" is \"sof\" or \"dtc\"");
    if (j.contains("ports")) {
        if (!j["ports"].is_array())
            return fail("\"ports\" is a list of ports, as -p takes them");
        for (const auto& p : j["ports"]) {
            if (!p.is_string() || p.get<std::string>().empty())
                return fail("\"ports\" is a list of ports, as -p takes them");
            job.ports.push_back(p.get<std::string>());
        }
    }
    if (job.match.empty() == job.ports.empty())
        return fail("name the scanners with \"match\" (usb:VID:PID) or with \"ports\", one of the two");
    if (j.contains("slots")) {
        if (!j["slots"].is_object())
            return fail("\"slots\" maps USB locations (or port names) to the labels on the bench");
        std::map<std::string, std::string> labelled;  // label -> its slot
        std::size_t searched = text.find("\"slots\"");
        for (const auto& [where, label] : j["slots"].items()) {
            if (!label.is_string() || label.get<std::string>().empty())
                return fail("line " + std::to_string(LineOfKey(text, where)) + ": the label of slot " + where + " must be text");
            const std::string name = label.get<std::string>();
            // Two sockets of one label could not be told apart, on the bench or by the console's controls.
            std::size_t at = 0;
            const int line = LineOfValue(text, name, searched, at);
            if (at != std::string::npos)
                searched = at + 1;
            if (const auto other = labelled.find(name); other != labelled.end())
                return fail("line " + std::to_string(line) + ": slots " + other->second + " and " + where + " are both labelled " +
                            nlohmann::json(name).dump() + ": each socket needs a label of its own");
            labelled[name] = where;
            job.slots[where] = name;
            job.slotOrder.push_back(where);
        }
    }
    if (j.contains("retries")) {
        // Read as the number written, never wrapped into range: 4294967297 is not 1.
        const auto& retries = j["retries"];
        const bool whole = retries.is_number_integer();
        const bool inRange = whole && (retries.is_number_unsigned() ? retries.get<std::uint64_t>() <= 10
                                                                    : retries.get<std::int64_t>() >= 0 && retries.get<std::int64_t>() <= 10);
        if (!inRange)
            return fail("line " + std::to_string(LineOfKey(text, "retries")) + ": \"retries\" is a whole number from 0 to 10");
        job.retries = static_cast<int>(retries.get<std::int64_t>());
    }

    if (j.contains("check_socket_after")) {
        const auto& n = j["check_socket_after"];
        if (!n.is_number_integer() || (n.is_number_unsigned() ? n.get<std::uint64_t>() > 100 : n.get<std::int64_t>() < 0 || n.get<std::int64_t>() > 100))
            return fail("line " + std::to_string(LineOfKey(text, "check_socket_after")) +
                        ": \"check_socket_after\" is a whole number from 0 (never) to 100: failed scanners in a row before a socket is suspect");
        job.checkSocketAfter = static_cast<int>(n.get<std::int64_t>());
    }
    if (j.contains("shift_times")) {
        const auto bad = [&] {
            return fail("line " + std::to_string(LineOfKey(text, "shift_times")) +
                        ": \"shift_times\" is a list of local times \"HH:MM\" at which a new shift begins, such as [\"06:00\", \"14:00\", \"22:00\"]");
        };
        if (!j["shift_times"].is_array() || j["shift_times"].size() > 24)
            return bad();
        for (const auto& t : j["shift_times"]) {
            const std::string hhmm = t.is_string() ? t.get<std::string>() : std::string();
            if (hhmm.size() != 5 || hhmm[2] != ':' || !std::isdigit(static_cast<unsigned char>(hhmm[0])) || !std::isdigit(static_cast<unsigned char>(hhmm[1])) ||
                !std::isdigit(static_cast<unsigned char>(hhmm[3])) || !std::isdigit(static_cast<unsigned char>(hhmm[4])) ||
                std::stoi(hhmm.substr(0, 2)) > 23 || std::stoi(hhmm.substr(3, 2)) > 59)
                return bad();
            job.shiftTimes.push_back(hhmm);
        }
    }

    namespace fs = std::filesystem;
    const fs::path base = fs::path(folder);
    std::error_code ec;
    // A job that arrives over the network names a file of the releases folder, nothing else.
    // Any root counts: on Windows "/x" is not absolute (no drive), yet base / "/x" leaves the base.
    if (confined && (fs::path(file).is_absolute() || fs::path(file).has_root_path() || file.front() == '/' || file.find("..") != std::string::npos || file.find(':') != std::string::npos ||
                     file.find('\\') != std::string::npos)) {
        reason = path + ": \"file\" must name a file in the station's releases folder, not " + nlohmann::json(file).dump();
        return JobError::Job;
    }
    job.file = fs::absolute(base / fs::path(file), ec).lexically_normal().string();
    if (!fs::is_regular_file(job.file, ec)) {
        reason = path + ": its file " + job.file + " was not found";
        return JobError::File;
    }
    const std::string actual = Sha256OfFile(job.file);
    if (actual != job.fileSha256) {
        reason = path + ": " + job.file + " is not the release: its SHA-256 is " + (actual.empty() ? "unreadable" : actual) +
                 ", the job says " + job.fileSha256;
        return JobError::File;
    }
    return JobError::None;
}
