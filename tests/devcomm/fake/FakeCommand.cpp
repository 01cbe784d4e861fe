// A stand-in for every outside program in the daemon tests: appends its name and arguments
// as one line to $TAVREL_FAKE_LOG and exits 0, so no real reboot, mount or kill ever runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    std::string line;
    const char* slash = std::strrchr(argv[0], '/');
    line += slash != nullptr ? slash + 1 : argv[0];
    for (int i = 1; i < argc; ++i)
        line += std::string(" ") + argv[i];
    line += "\n";
    if (const char* log = std::getenv("TAVREL_FAKE_LOG")) {
        const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    return 0;
}
