// The crash handler in a child that crashes: the signal it dies by, the 0600 dump in the root's /userdata, the callback line.
#include "CrashHandler.h"

#include "RootPath.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Forks one child for each way of crashing and lets the parent judge what is left: the wait
// status, the files in a temporary root's /userdata, and the child's stderr, which goes to a file.
// CrashChild installs the handler with the callbacks below and then crashes. The parent reads the
// files only after waitpid has returned, so the dump and the callback line are complete by then.
// Filtered crashes like NullOnMain, but with a filter that refuses the dump.
enum class Crash { NullOnMain, NullOnWorker, StackOverflow, Abort, Filtered };

// The pointer itself is volatile, so it is loaded at run time and the compiler can't fold the
// store into a known null dereference and drop it.
int* volatile gNull = nullptr;
volatile bool gDeeper = true;  // always true; keeps the compiler from seeing an endless recursion

__attribute__((noinline)) int Recurse(int depth)
{
    // Volatile, so each call really takes at least 1 KiB of stack; a stack of 8 MiB is used up
    // after at most 8192 calls.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    // Reading frame after the inner call returns keeps this from being a tail call, which could
    // become a loop that uses no more stack.
    return gDeeper ? Recurse(depth + 1) + frame[0] : frame[0];
}

// A real fault, not one the sanitizers' checks would turn into their own report and exit.
__attribute__((noinline, no_sanitize("undefined", "address"))) void StoreThroughNull(int value)
{
    *gNull = value;
}

bool DumpCallback(const CrashDumpDescriptor& descriptor, void* /*context*/, bool succeeded)
{
    WriteDumpPathLine(STDERR_FILENO, descriptor.path(), succeeded);
    return succeeded;
}

bool RefuseDump(void*)
{
    return false;
}

// In the child: the handler as main installs it, then the crash. Never returns.
[[noreturn]] void CrashChild(Crash how, const std::string& root, const std::string& errPath)
{
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    // Has to come before RootPath below, so that the dump folder lies under the temporary root.
    SetRootPrefix(root);
    CrashHandler handler(CrashDumpDescriptor(RootPath("/userdata")), how == Crash::Filtered ? RefuseDump : nullptr,
                         DumpCallback, nullptr, true, -1);
    switch (how) {
    case Crash::NullOnMain:
    case Crash::Filtered:
        StoreThroughNull(1);
        break;
    case Crash::NullOnWorker:
        // The fault hits a thread that did not install the handler, while the main thread waits in
        // join.
        std::thread([] { StoreThroughNull(2); }).join();
        break;
    case Crash::StackOverflow:
        Recurse(0);
        break;
    case Crash::Abort:
        abort();
    }
    // Reached only if the crash did not end the process. The normal exit then fails the parent's
    // WIFSIGNALED check, and _exit skips the exit handlers inherited through fork.
    _exit(0);
}

std::vector<std::string> Files(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that can't be opened gives the same empty list as an empty one; the test rules that
    // out by asserting that mkdir worked.
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                names.push_back(folder + "/" + e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CrashHandler, CrashedChildLeavesADumpAndDiesByItsSignal)
{
    struct Case {
        const char* name;
        Crash how;
        int signal;
        bool dump;
    } cases[] = {
        {"null on the main thread", Crash::NullOnMain, SIGSEGV, true},
        {"null on a worker", Crash::NullOnWorker, SIGSEGV, true},
        {"stack overflow", Crash::StackOverflow, SIGSEGV, true},
        {"abort", Crash::Abort, SIGABRT, true},
        {"filter refuses", Crash::Filtered, SIGSEGV, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSL::Test::TempDir root("vup-crash");
        const std::string userdata = root.path() + "/userdata";
        ASSERT_EQ(mkdir(userdata.c_str(), 0700), 0);
        const std::string errPath = root.file("stderr.txt");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CrashChild(c.how, root.path(), errPath);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        const std::vector<std::string> dumps = Files(userdata);
        const std::string err = ReadText(errPath);
        if (!c.dump) {
            EXPECT_TRUE(dumps.empty());
            EXPECT_EQ(err.find("Output Dmp Path"), std::string::npos) << err;
            continue;
        }
        ASSERT_EQ(dumps.size(), 1u);
        struct stat st {};
        ASSERT_EQ(stat(dumps[0].c_str(), &st), 0);
        // The mask removes the file type bits: a regular file's 0100600 becomes 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string dump = ReadText(dumps[0]);
        EXPECT_NE(dump.find("signal " + std::to_string(c.signal) + "\n"), std::string::npos) << dump.substr(0, 200);
        // Only the null stores have a known fault address; a stack overflow faults near the end of
        // the stack, and abort has no faulting access.
        if (c.signal == SIGSEGV && c.how != Crash::StackOverflow) {
            EXPECT_NE(dump.find("address 0x0\n"), std::string::npos) << dump.substr(0, 200);
        }
        EXPECT_NE(dump.find("backtrace\n  0x"), std::string::npos);
        EXPECT_NE(dump.find("maps\n"), std::string::npos);
        EXPECT_NE(dump.find("[stack]"), std::string::npos) << "the memory maps are copied";
        EXPECT_NE(err.find("Output Dmp Path: " + dumps[0] + " 1\n"), std::string::npos) << err;
    }
}

}  // namespace
