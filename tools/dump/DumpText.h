// Building blocks the dumps share: section headings, output lines, filtered file lines and complete writes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// "----------------- %s -----------------\n" with the label, formatted into at most
// kHeadingLimit characters.
void AppendHeading(std::string* text, const std::string& label);
constexpr size_t kHeadingLimit = 1023;

// The lines of a command's output, each with its line end as the command printed it
// (the last one may lack it).
std::vector<std::string> SplitLines(const std::string& output);

// Appends every line, or only the first; returns the number appended.
int AppendLines(std::string* text, const std::vector<std::string>& lines, bool firstOnly = false);

// What "cat FILE" prints, read in code: the file's lines, at most kMaxFileBytes of it.
// A file that cannot be read gives no lines.
std::vector<std::string> FileLines(const std::string& path);
// What "cat FILE | grep WORD" prints: the lines holding the word, each ending in a line
// end as grep prints them.
std::vector<std::string> FileLinesWith(const std::string& path, const std::string& word);
constexpr size_t kMaxFileBytes = 4 << 20;

// Writes all bytes, retrying after EINTR and partial writes; false on any other error
// (errno tells which).
bool WriteAll(int fd, const void* data, size_t len);
inline bool WriteAll(int fd, const std::string& text) { return WriteAll(fd, text.data(), text.size()); }
