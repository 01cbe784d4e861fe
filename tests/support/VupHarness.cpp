// Vup as a child process on a temporary device root, a private session bus and a recorder of its states.
#include "VupHarness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Builds a sandbox of temporary folders, a FIFO, a configuration and a private bus, then runs Vup
// in it and watches it from outside. start() has to succeed before startVup(), since it writes the
// configuration and sets the bus address that the child environments carry. A dbus-monitor child
// appends state signals to states.txt, and states() parses that file afresh on each call, so the
// waits are polls over a growing text file. Processes are held as ChildProcess objects, which kill
// and reap what is still running when they go.
extern char** environ;

namespace TSL::Test {

namespace {

using namespace std::chrono_literals;

// Bounds the helper tools and also the startup of the bus and of the recorder.
constexpr auto kToolDeadline = 20s;
// A state no Vup sends: the recorder is listening once the probe carrying it is recorded.
constexpr int kProbeState = 99;
constexpr auto kPoll = 5ms;

bool Executable(const std::string& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

// Gives a full path because ChildProcess uses posix_spawn, which does not search PATH. The result
// is empty when no folder has the tool.
std::string FindTool(const char* name)
{
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string path = std::string(folder) + name;
        if (Executable(path))
            return path;
    }
    return {};
}

std::vector<unsigned char> RandomBytes(size_t count)
{
    std::random_device device;
    std::vector<unsigned char> bytes(count);
    for (unsigned char& byte : bytes)
        byte = static_cast<unsigned char>(device());
    return bytes;
}

std::string RandomText(size_t count)
{
    static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string text;
    // The array's size includes the terminating NUL, so the modulus is 62: byte 200 gives index
    // 14, the letter e.
    for (unsigned char byte : RandomBytes(count))
        text += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return text;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
    // open() applies the mode only to a file it creates, and the umask can narrow it; the fchmod
    // after the writes sets it exactly, for an existing file too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return;
    size_t done = 0;
    // write() may take only part of the text, so the loop goes on from where it stopped. An error
    // ends it silently, and callers get no sign of it.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

}  // namespace

// ---- ChildProcess ----

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                           const std::string& outputFile)
{
    // The extra entries go in first, and an inherited variable is added only when no extra has its
    // name, so a name never appears with both values.
    std::vector<std::string> env = extraEnv;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        // The name keeps its equals sign, so that an extra HOME_DIR=x does not replace an
        // inherited HOME=y.
        const std::string name = variable.substr(0, variable.find('=') + 1);
        bool replaced = false;
        for (const std::string& extra : extraEnv)
            replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced)
            env.push_back(variable);
    }
    std::vector<std::string> args = argv;
    // Pointers are collected only once args and env are complete, since a later push_back could
    // move the strings they point into.
    std::vector<char*> argp, envp;
    for (std::string& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Append mode keeps what earlier children wrote to the same file, as the tools sharing
    // tools.log need.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // Has to follow the open above: standard error then shares that open file, and the two streams
    // land in one log in the order written.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // An empty argv or a failed spawn both end with mPid at -1, which the other methods read as no
    // child.
    if (argp[0] == nullptr || posix_spawn(&mPid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0)
        mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess()
{
    // Once a child is reaped its pid may belong to another process, so a reaped child is not
    // signalled.
    if (mPid > 0 && !mReaped) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
}

// Also the place where an ended child is reaped: the poll stores its status in mStatus and sets
// mReaped, after which waitpid is not called again. signal() and wait() both go through here.
bool ChildProcess::running()
{
    if (mPid <= 0 || mReaped)
        return false;
    if (::waitpid(mPid, &mStatus, WNOHANG) == mPid)
        mReaped = true;
    return !mReaped;
}

void ChildProcess::signal(int number)
{
    if (running())
        ::kill(mPid, number);
}

// A child that never started gives nullopt as well. A timeout leaves the child running, and a call
// after the end returns the kept status again.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline)
{
    if (mPid <= 0)
        return std::nullopt;
    if (!WaitUntil([this] { return !running(); }, deadline))
        return std::nullopt;
    // The cast turns the status byte back into a signed number, so exit(-1), seen as 255, gives
    // -1. Exit values thus stay within -128 to 127, and signals fall below them: SIGKILL, 9, gives
    // -137.
    if (WIFEXITED(mStatus))
        return static_cast<signed char>(WEXITSTATUS(mStatus));
    return -128 - WTERMSIG(mStatus);
}

// ---- helpers ----

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    // The condition is tested before the clock, so it runs at least once even with a zero
    // deadline. A slow condition is not cut short and can overrun the limit.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

// Reads to the end of the stream instead of asking for a size, because /proc files report a size
// of zero. A missing file and an empty one both give an empty string.
std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Hex(const std::vector<unsigned char>& bytes)
{
    std::string text;
    // Two digits and the terminating NUL; a byte of 10 becomes 0a.
    char pair[3];
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::optional<ProcessFigures> ReadProcessFigures(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    ProcessFigures figures;
    std::istringstream status(ReadWholeFile(base + "/status"));
    std::string line;
    bool seen = false;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // Skips the 8 characters of the label; atoi passes over the tab that follows.
            figures.threads = std::atoi(line.c_str() + 8);
            seen = true;
        } else if (line.rfind("VmRSS:", 0) == 0) {
            figures.residentKiB = std::atol(line.c_str() + 6);
        }
    }
    // The thread count is the proof that the process was there to read. A missing VmRSS line is
    // tolerated and leaves residentKiB at 0.
    if (!seen)
        return std::nullopt;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr)
        return std::nullopt;
    while (const dirent* entry = ::readdir(fds))
        if (entry->d_name[0] != '.')
            ++figures.descriptors;
    ::closedir(fds);
    return figures;
}

std::string DescribeThreads(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(base.c_str());
    if (tasks == nullptr)
        return "(no such process)";
    std::string text;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = base + "/" + entry->d_name;
        std::string name = ReadWholeFile(task + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        const std::string stat = ReadWholeFile(task + "/stat");
        // A thread name may itself hold spaces and parentheses, so the last closing one marks its
        // end. In "12 (Vup) S" it is at index 7 and the state at 9. A thread that ended meanwhile
        // leaves an empty text and the state '?'.
        const size_t close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        text += std::string(entry->d_name) + " " + name + " " + state + " " + ReadWholeFile(task + "/wchan") + "\n";
    }
    ::closedir(tasks);
    // Where each thread stands in Vup's code, when a debugger is at hand.
    const std::string gdb = FindTool("gdb");
    if (!gdb.empty()) {
        TempDir out("vup-stacks");
        ChildProcess stacks({gdb, "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt 30"}, {},
                            out.file("stacks.txt"));
        // The result is ignored: after a timeout, whatever gdb has written so far is still added.
        stacks.wait(kToolDeadline);
        text += ReadWholeFile(out.file("stacks.txt"));
    }
    return text;
}

// Takes the earliest match for each wanted state, which is enough to decide: states 1 3 2 contain
// 1 2 but not 2 1. An empty sequence is found anywhere, even with from past the end.
bool ContainsInOrder(const std::vector<int>& states, const std::vector<int>& sequence, size_t from)
{
    size_t next = 0;
    for (size_t i = from; i < states.size() && next < sequence.size(); ++i)
        if (states[i] == sequence[next])
            ++next;
    return next == sequence.size();
}

// Leaves the three PEM texts empty; the caller fills them before start(), which writes them out as
// they are.
VupSecrets VupSecrets::Fresh()
{
    VupSecrets secrets;
    secrets.handshakeKey = RandomBytes(32);
    secrets.handshakeIv = RandomBytes(32);
    secrets.checksumSeed = RandomText(18);
    secrets.accessToken = RandomText(32);
    return secrets;
}

// ---- VupHarness ----

VupHarness::VupHarness() = default;

VupHarness::~VupHarness()
{
    // Vup first: it still talks to the bus while it ends.
    mVup.reset();
    // The monitor is a client of the bus, so it goes before the daemon. The temporary folders are
    // members and are removed after this body, when no child uses them any more.
    mMonitor.reset();
    mBus.reset();
}

bool VupHarness::EnterNetworkNamespace(std::string* why)
{
    // Moves only the calling thread; threads and children it creates later inherit the namespace,
    // so call this before starting any. There is no way back here, even when a later step fails.
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = std::string("no network namespace: ") + std::strerror(errno);
        return false;
    }
    const std::string ip = FindTool("ip");
    if (ip.empty()) {
        *why = "the ip tool is missing";
        return false;
    }
    TempDir log("vup-netns");
    ChildProcess lo({ip, "link", "set", "lo", "up"}, {}, log.file("ip.log"));
    // A timeout gives nullopt, which also compares unequal to 0 and so counts as failure.
    if (lo.wait(kToolDeadline) != 0) {
        *why = "loopback cannot be brought up: " + ReadWholeFile(log.file("ip.log"));
        return false;
    }
    return true;
}

std::string VupHarness::VupProgram()
{
#ifdef VUP_PROGRAM
    return VUP_PROGRAM;
#else
    // The test executables sit in the build folder's tests/ beside src/app/Vup.
    char self[4096] = {};
    // readlink does not terminate the text, so the path is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return {};
    const std::string path(self, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/')) + "/../src/app/Vup";
#endif
}

// True only for exit status 0; a tool that did not start, timed out or died by a signal gives
// false.
bool VupHarness::runTool(const std::vector<std::string>& argv)
{
    ChildProcess tool(argv, {"DBUS_SESSION_BUS_ADDRESS=" + mBusAddress}, mWork.file("tools.log"));
    return tool.wait(kToolDeadline) == 0;
}

// Meant for one call per harness, as a second would fail on the FIFO that already exists. After a
// failure, children already started stay until the destructor.
bool VupHarness::start(const VupSecrets& secrets, std::string* why)
{
    if (!Executable(VupProgram())) {
        *why = "the Vup program is not built: " + VupProgram();
        return false;
    }
    const std::string daemon = FindTool("dbus-daemon"), monitor = FindTool("dbus-monitor");
    if (daemon.empty() || monitor.empty() || FindTool("dbus-send").empty()) {
        *why = "dbus-daemon, dbus-monitor or dbus-send is missing";
        return false;
    }
    // mkdir makes one level at a time, so etc has to come before etc/Vup.
    for (const char* folder : {"etc", "etc/Vup", "dev", "tmp", "userdata"})
        ::mkdir(mRoot.file(folder).c_str(), 0700);
    for (const char* folder : {"media", "gadget", "pki"})
        ::mkdir(mWork.file(folder).c_str(), 0700);
    if (::mkfifo(mRoot.file("dev/hidg0").c_str(), 0600) != 0) {
        *why = std::string("no FIFO for hidg0: ") + std::strerror(errno);
        return false;
    }
    writeConfig(secrets);

    mBusAddress = "unix:path=" + mWork.file("bus");
    mBus = std::make_unique<ChildProcess>(
        std::vector<std::string>{daemon, "--session", "--nofork", "--nopidfile", "--address=" + mBusAddress},
        std::vector<std::string>{}, mWork.file("dbus-daemon.log"));
    // The address is chosen here, not read from the daemon, so the appearance of the socket file
    // can serve as the sign that it is up.
    if (!mBus->started() ||
        !WaitUntil([&] { return ::access(mWork.file("bus").c_str(), F_OK) == 0; }, kToolDeadline)) {
        *why = "the private session bus did not start: " + ReadWholeFile(mWork.file("dbus-daemon.log"));
        return false;
    }
    const std::string match =
        std::string("type='signal',interface='") + kStateInterface + "',member='state'";
    mMonitor = std::make_unique<ChildProcess>(std::vector<std::string>{monitor, "--session", match},
                                              std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + mBusAddress},
                                              mWork.file("states.txt"));
    // The recorder listens once a probe state it sees comes through.
    const std::string probe = "int32 " + std::to_string(kProbeState);
    // A signal sent before the monitor has subscribed is lost, so the probe is sent again on each
    // poll. Several may therefore be recorded, and states() drops them all.
    const bool listening = WaitUntil(
        [&] {
            runTool({FindTool("dbus-send"), "--session", "--type=signal", kStatePath,
                     std::string(kStateInterface) + ".state", "int32:" + std::to_string(kProbeState)});
            return ReadWholeFile(mWork.file("states.txt")).find(probe) != std::string::npos;
        },
        kToolDeadline);
    if (!listening) {
        *why = "the state recorder did not start: " + ReadWholeFile(mWork.file("states.txt"));
        return false;
    }
    return true;
}

// The PEM files go to the work folder and the configuration to the device root, naming them by
// full path. LOG_KEY is drawn anew here and is not kept in the secrets.
void VupHarness::writeConfig(const VupSecrets& secrets)
{
    const std::string ca = mWork.file("pki/ca.pem"), cert = mWork.file("pki/client-cert.pem"),
                      key = mWork.file("pki/client-key.pem");
    WriteFile(ca, secrets.caPem, 0600);
    WriteFile(cert, secrets.certPem, 0600);
    WriteFile(key, secrets.keyPem, 0600);
    std::ostringstream conf;
    conf << "HANDSHAKE_KEY=" << Hex(secrets.handshakeKey) << "\n"
         << "HANDSHAKE_IV=" << Hex(secrets.handshakeIv) << "\n"
         << "CHECKSUM_SEED=" << secrets.checksumSeed << "\n"
         << "ACCESS_TOKEN=" << secrets.accessToken << "\n"
         << "LOG_KEY=" << Hex(RandomBytes(16)) << "\n"
         << "TLS_CA=" << ca << "\nTLS_CERT=" << cert << "\nTLS_KEY=" << key << "\n"
         << "DISCOVERY=false\n";
    WriteFile(mRoot.file("etc/Vup/Vup.conf"), conf.str(), 0600);
}

// Replaces the whole file, so the text must hold all the settings that are to remain.
void VupHarness::setMediaControl(const std::string& file, const std::string& text)
{
    WriteFile(mWork.file("media/" + file), text, 0600);
}

std::vector<std::string> VupHarness::environment() const
{
    return {"DBUS_SESSION_BUS_ADDRESS=" + mBusAddress,
            "VUP_ROOT=" + mRoot.path(),
            "VUP_TIME_SCALE=10",
            "RKMPI_STANDIN_CONTROL=" + mWork.file("media"),
            "KFUVC_RECORD_DIR=" + mWork.file("gadget"),
            "UEVENT_ANY_SENDER=1"};
}

bool VupHarness::startVup(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
{
    // The caller's entries win over the harness's own, and ChildProcess then lays the merged list
    // over the inherited environment.
    std::vector<std::string> env = extraEnv;
    for (const std::string& entry : environment()) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& extra : extraEnv)
            replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    std::vector<std::string> argv = {VupProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Ends a previous run before the new one starts, so two never share the device root and the
    // log.
    mVup.reset();
    ++mVupRuns;
    const std::string log = mWork.file("vup.log");
    // WriteFile truncates, so the old log is read first and written back with the run marker. This
    // has to happen before the spawn, so that the marker stands ahead of the new output.
    WriteFile(log, ReadWholeFile(log) + "=== run " + std::to_string(mVupRuns) + "\n", 0600);
    mVup = std::make_unique<ChildProcess>(argv, env, log);
    // Tells only that the process was spawned; it may still exit at once.
    return mVup->started();
}

// A run that already ended gets no signal and just returns its status. One that outlives the
// deadline stays alive until the next startVup() or the destructor.
std::optional<int> VupHarness::stopVup(std::chrono::milliseconds deadline)
{
    if (!mVup)
        return std::nullopt;
    mVup->signal(SIGINT);
    return mVup->wait(deadline);
}

std::string VupHarness::vupLog() const
{
    const std::string text = ReadWholeFile(mWork.file("vup.log"));
    // Keeps the last 6000 bytes, where the latest run's output stands.
    constexpr size_t kTail = 6000;
    return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

std::vector<int> VupHarness::states() const
{
    std::vector<int> states;
    const std::string text = ReadWholeFile(mWork.file("states.txt"));
    for (size_t at = text.find("int32 "); at != std::string::npos; at = text.find("int32 ", at + 1)) {
        const int value = std::atoi(text.c_str() + at + 6);
        // Probes are left out, so indexes count Vup's states alone: a caller can pass an earlier
        // states().size() as from to wait for new ones only.
        if (value != kProbeState)
            states.push_back(value);
    }
    return states;
}

bool VupHarness::waitForStates(const std::vector<int>& sequence, std::chrono::milliseconds deadline,
                               size_t from) const
{
    return WaitUntil([&] { return ContainsInOrder(states(), sequence, from); }, deadline);
}

// A signal has no reply, so true means that dbus-send succeeded, not that Vup has acted on the
// value.
bool VupHarness::sendCtl(int value)
{
    return runTool({FindTool("dbus-send"), "--session", "--type=signal", kCtlPath, kCtlMember,
                    "int32:" + std::to_string(value)});
}

}  // namespace TSL::Test
