// Text and file helpers.
#include "TextFiles.h"

#include "Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace KFSYS {

// Helpers that cut text, build JSON replies and read or write whole files; each call stands alone
// and shares no state. split keeps empty segments, so "#a##b" gives "", "a", "", "b", and callers
// must skip the empty ones.
std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
    std::vector<std::string> segments;
    // An empty delimiter matches at every position without advancing, so the loop below would
    // never end.
    if (delimiter.empty())
        return {text};
    size_t from = 0;
    for (size_t at = text.find(delimiter); at != std::string::npos; at = text.find(delimiter, from)) {
        segments.push_back(text.substr(from, at - from));
        from = at + delimiter.size();
    }
    segments.push_back(text.substr(from));
    return segments;
}

std::string cutAtLineFeed(const std::string& text)
{
    // Without a line feed find gives npos, and substr then returns the whole text.
    return text.substr(0, text.find('\n'));
}

std::string removeLineFeeds(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != '\n')
            out += c;
    return out;
}

// The writer escapes quotes and control bytes in the values; one member a with value 1 gives
// #{"a":"1"}.
std::string JsonReply(const std::vector<std::pair<std::string, std::string>>& members)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [key, value] : members) {
        writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
        writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    writer.EndObject();
    return std::string("#") + buffer.GetString();
}

// A longer file is cut at maxBytes without notice. gcount gives the bytes really read, so a short
// file is no error.
std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string data(maxBytes, '\0');
    in.read(data.data(), static_cast<std::streamsize>(maxBytes));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

// A last line without a line feed is still returned, and a final line feed adds no empty line.
std::optional<std::vector<std::string>> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode)
{
    const size_t slash = path.rfind('/');
    // "/a/b" gives "/a", "/a" gives "/", and a bare name gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    // The temp file sits in the same folder because rename cannot cross file systems.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        LogError("write %s: cannot create a temp file: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // fchmod sets the exact mode: mkstemp creates the file as 0600, and the umask has no say here.
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    // write may take less than asked: if 4 of 10 bytes go out, the next round sends the other 6.
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a power cut could leave the name on an
    // empty file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even after an earlier failure.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        LogError("write %s failed: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. Its result is ignored, since the new
    // file is already in place.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// One write only, so a short write counts as failure although part of the text may be in the file.
bool AppendFile(const std::string& path, const std::string& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace KFSYS
