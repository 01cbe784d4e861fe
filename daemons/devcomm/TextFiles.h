// Text helpers of the daemon: splitting, line-feed cuts, JSON reply texts and whole-file
// reads and writes (the store and the gadget lists are written whole: temp file, fsync, rename).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KFSYS {

// The segments between delimiters; the segment after the last delimiter is always added.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);
// The text up to its first line feed.
std::string cutAtLineFeed(const std::string& text);
std::string removeLineFeeds(const std::string& text);

// "#" followed by the compact JSON object of the given string members, in order.
std::string JsonReply(const std::vector<std::pair<std::string, std::string>>& members);

// At most maxBytes of a file; nullopt when it cannot be opened.
std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes = 1 << 20);
// The file's lines without their line feeds; nullopt when it cannot be opened.
std::optional<std::vector<std::string>> ReadLines(const std::string& path);
// Replaces the file with content: a temp file beside it, fsync, rename, then the folder
// synced. The mode applies to the new file. False (nothing changed) on any failure.
bool WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode);
// Appends to a file, creating it.
bool AppendFile(const std::string& path, const std::string& content);

}  // namespace KFSYS
