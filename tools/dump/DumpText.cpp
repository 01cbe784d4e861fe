// Building blocks the dumps share: section headings, output lines, filtered file lines and complete writes.
#include "DumpText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Produces and writes the text of the dumps. Lines travel as strings that keep their own line
// ends, so SplitLines output can be appended unchanged by AppendLines. FileLines reads a file and
// splits it, FileLinesWith filters that result, and WriteAll sends finished text to a descriptor.
void AppendHeading(std::string* text, const std::string& label)
{
    char line[kHeadingLimit + 1];
    snprintf(line, sizeof line, "----------------- %s -----------------\n", label.c_str());
    text->append(line);
}

std::vector<std::string> SplitLines(const std::string& output)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        const size_t end = output.find('\n', start);
        // Steps past the line end so it stays with its line: "a\nb" gives "a\n" and "b". No line
        // is ever empty.
        const size_t stop = end == std::string::npos ? output.size() : end + 1;
        lines.push_back(output.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

int AppendLines(std::string* text, const std::vector<std::string>& lines, bool firstOnly)
{
    int appended = 0;
    for (const std::string& line : lines) {
        text->append(line);
        ++appended;
        if (firstOnly)
            break;
    }
    return appended;
}

std::vector<std::string> FileLines(const std::string& path)
{
    // O_NONBLOCK so that a FIFO in the file's place cannot hang the tool.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::string content;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char chunk[4096];
        // Reads to the end instead of relying on st_size, which sysfs and debugfs files do not
        // report truthfully.
        while (content.size() < kMaxFileBytes) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            content.append(chunk, static_cast<size_t>(n));
        }
        // The size is checked before each read, so the last chunk can overshoot the limit.
        if (content.size() > kMaxFileBytes)
            content.resize(kMaxFileBytes);
    }
    ::close(fd);
    return SplitLines(content);
}

std::vector<std::string> FileLinesWith(const std::string& path, const std::string& word)
{
    std::vector<std::string> matches;
    for (std::string& line : FileLines(path)) {
        if (line.find(word) == std::string::npos)
            continue;
        // back() needs a non-empty line, which SplitLines guarantees; only a file's last line can
        // lack its end.
        if (line.back() != '\n')
            line.push_back('\n');
        matches.push_back(std::move(line));
    }
    return matches;
}

bool WriteAll(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
