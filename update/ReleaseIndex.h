#pragma once
// The maker's release index: per product id, channels of releases, each naming a file under the
// index's base with its size and SHA-256, and notes per language. Read strictly: an index with
// one doubtful entry is refused whole, so nothing it says is half believed.
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

inline constexpr int kIndexFormat = 1;

struct Release {
    std::string product;  // 8 upper-case hex digits, as the scanner reports it
    std::string channel;
    std::string version;
    std::string kind;  // "sof" or "dtc"
    std::string file;  // a plain name under the base
    std::int64_t size = 0;
    std::string sha256;  // lower-case hex
    std::string date;    // YYYY-MM-DD
    std::map<std::string, std::string> notes;  // language -> text; "en" always there

    // The notes in lang (de, pt_BR, ...) where the index has them, else in its base language
    // (pt for pt_BR), else English.
    const std::string& Notes(const std::string& lang) const;
};

struct ReleaseIndex {
    int format = kIndexFormat;
    std::int64_t version = 0;  // only ever grows
    std::time_t expires = 0;
    std::string expiresText;
    // product -> channel -> releases, newest first
    std::map<std::string, std::map<std::string, std::vector<Release>>> products;
};

// False with the reason (which entry, what is wrong).
bool ParseIndex(const std::string& text, ReleaseIndex& index, std::string& error);

// Why name is no plain file name under a base (.., a slash or backslash, a drive letter, a URL,
// a control byte), or empty when it is one.
std::string FileNameProblem(const std::string& name);

// Dotted versions compared number by number (2.10 > 2.9), text where a part is not a number.
int CompareVersions(const std::string& a, const std::string& b);

// "2026-12-18T10:00:00Z" as a time; false when it is not that form.
bool ParseUtc(const std::string& text, std::time_t& when);

// The product id as the index keys it: 8 upper-case hex digits; empty when it is not one.
std::string NormalProduct(const std::string& id);
