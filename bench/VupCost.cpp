// What Vup costs as a whole program presenting 1080p60 to the test receiver: CPU a frame of its own threads, a unit's time from the encoder to the wire, resident memory, and start-up to the first frame.
//
// Vup runs as a child in this process's own network namespace, on a temporary device root
// with a private session bus (tests/support/VupHarness), against the test receiver in this
// process on a free port, with "-A 1" and the receiver's unlock. The media stand-in draws the
// synthetic picture at 60 a second and writes a stamp log: for every unit its picture's
// frame number, the time the video input made the picture, the time the encoder queued the
// unit and the time GetStream handed it to Vup, in CLOCK_MONOTONIC microseconds, which this
// process shares; and now and then the CPU each of Vup's threads spent inside its calls. The
// receiver's media sink stamps each unit's arrival with the same clock and finds its line by
// the frame number the fake encoder's unit carries (or, for x264, by the hash of its bytes).
//
// Not a Google Benchmark: one run takes a minute a session and prints its own figures
// (bench/README.md holds a run's and how to read them).
#include "TestReceiver.h"
#include "VupHarness.h"
#include "rk_mpi_testctl.h"

#include <rapidjson/document.h>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TSL::Test::ReadWholeFile;
using TSL::Test::VupHarness;

// The same thirty seconds in two forms: the receiver's event wait takes plain milliseconds, the
// other waits take a chrono duration. Change both together, or the steps of one start-up get
// different limits.
constexpr int kDeadlineMs = 30000;
constexpr auto kDeadline = 30s;
constexpr int kDefaultSeconds = 60;
constexpr int kDefaultWarmUpSeconds = 5;
constexpr int kDefaultStarts = 5;
// Seconds after the first frame at which resident memory is read a first time, to compare with the
// reading at the end. A session no longer than this gets the final reading alone.
constexpr int kResidentEarlySeconds = 10;
// The fake unit's size: the P frame of ClientSession_bench, so that its figure is the
// protocol client's cost for the same units.
constexpr size_t kDefaultUnitSize = 10 << 10;
// ClientSession_bench's two frame sizes, for the client's cost of a unit of another size.
constexpr double kClientSmallFrame = 10 << 10;
constexpr double kClientLargeFrame = 200 << 10;
// Threads of the media stand-in (capture source and encoder, x264 included), named by it.
constexpr const char* kStandinThreads[] = {"rkmpi-vi", "rkmpi-venc"};
// The two targets are printed beside the figures and do not enter the exit status: a run that
// misses them still returns 0.
constexpr double kCpuTargetRatio = 2.0;
constexpr double kLatencyTargetP99Ms = 2.0;

// Seconds and nanoseconds folded into microseconds, with the rest cut off: 12 s and 345678901 ns
// give 12345678. Every time compared in this program must come from this clock, as the stamp log's
// times do.
uint64_t MonotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// ---- Options ----

struct Options {
    int seconds = kDefaultSeconds;      // presenting, from the first frame received
    int warmUp = kDefaultWarmUpSeconds; // the CPU and latency window starts this long after the first frame
    int starts = kDefaultStarts;        // start-ups timed (0: none)
    bool fake = true, x264 = true;
    size_t unitSize = kDefaultUnitSize;
    // Kept as text, because it goes into Vup's environment and into the headings unchanged.
    std::string timeScale = "1";        // VUP_TIME_SCALE: 1 runs Vup's own waits as on the device
    std::string clientBench;            // ClientSession_bench; "none" skips it
    bool stacks = true;                 // name each busy thread from a debugger's stacks
};

void Usage()
{
    std::printf(
        "VupCost [--seconds N] [--warm-up N] [--starts N] [--encoder fake|x264|both] [--unit-size BYTES]\n"
        "        [--time-scale S] [--client-bench PATH|none] [--no-stacks]\n"
        "Runs Vup as a child (root: its own network namespace) presenting 1080p60 to the test receiver.\n"
        "  --seconds N      presenting time of each session from the first frame (default %d)\n"
        "  --warm-up N      seconds after the first frame before the CPU and latency window (default %d)\n"
        "  --starts N       start-ups to the first frame, median given (default %d; 0 skips them)\n"
        "  --encoder KIND   the stand-in's fake encoder, x264, or both sessions (default both)\n"
        "  --unit-size B    bytes of each fake unit (default %zu, ClientSession_bench's P frame)\n"
        "  --time-scale S   VUP_TIME_SCALE for Vup (default 1: its waits as on the device)\n"
        "  --client-bench P ClientSession_bench to run for the protocol client's cost (default: beside\n"
        "                   this program; none skips it)\n"
        "  --no-stacks      no debugger attached at the end of a session to name the threads\n",
        kDefaultSeconds, kDefaultWarmUpSeconds, kDefaultStarts, kDefaultUnitSize);
}

// Fills options over their defaults and returns false for an unknown word, a missing value, a
// negative number or a session of 0 seconds; main then prints the usage and exits with 2. What was
// parsed before the failure stays in options, so the caller must not go on with it.
bool ParseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // Takes the next argument as a number and moves i past it, so that the loop does not read
        // the value as an option. It relies on i and hasValue being those of the current round.
        auto number = [&](int* out) {
            if (!hasValue)
                return false;
            *out = std::atoi(argv[++i]);
            return *out >= 0;
        };
        if (arg == "--seconds") {
            if (!number(&options->seconds) || options->seconds == 0)
                return false;
        } else if (arg == "--warm-up") {
            if (!number(&options->warmUp))
                return false;
        } else if (arg == "--starts") {
            if (!number(&options->starts))
                return false;
        } else if (arg == "--encoder" && hasValue) {
            // For this option and the others that test hasValue in the condition, a missing value
            // falls through to the last else and is refused there.
            const std::string kind = argv[++i];
            if (kind != "fake" && kind != "x264" && kind != "both")
                return false;
            // Each flag is cleared by the other kind alone, so "both" leaves the two of them set.
            options->fake = kind != "x264";
            options->x264 = kind != "fake";
        } else if (arg == "--unit-size" && hasValue) {
            options->unitSize = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--time-scale" && hasValue) {
            options->timeScale = argv[++i];
        } else if (arg == "--client-bench" && hasValue) {
            options->clientBench = argv[++i];
        } else if (arg == "--no-stacks") {
            options->stacks = false;
        } else {
            return false;
        }
    }
    // Done after the loop so that the order of the options does not matter. It keeps the measuring
    // window from being empty: "--seconds 4" with the default warm-up of 5 gives a warm-up of 2
    // and a window of 2 seconds.
    if (options->warmUp >= options->seconds)
        options->warmUp = options->seconds / 2;
    return true;
}

// The folder this program was started from, without the closing slash, found through the kernel's
// link so that the working directory plays no part. If the link cannot be read the result is
// empty.
std::string ProgramFolder()
{
    char self[4096] = {};
    // readlink writes no terminating zero, so the string is built from the returned length, and a
    // failure (-1) is turned into length 0.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path(self, length > 0 ? size_t(length) : 0);
    return path.substr(0, path.rfind('/'));
}

// ---- Figures of a process from /proc ----

// utime + stime of a /proc stat line, in clock ticks (the fields after the name in brackets).
long long StatTicks(const std::string& stat)
{
    // Searches from the end because a thread's name may itself hold spaces and brackets: in "7 (a)
    // b) S 1" the last bracket is the one that closes the name.
    const size_t close = stat.rfind(')');
    // Text without a bracket, such as an empty read, gives -1; SampleCpu uses that to leave the
    // thread out.
    if (close == std::string::npos)
        return -1;
    // Skips the bracket and the space after it, so that the first word read is field 3, which is
    // why the count below starts at 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 3 (state) to 13, then 14 utime and 15 stime.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::atoll(field.c_str());
        if (index == 15)
            stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// One thread's counters at one moment. They are totals since the thread began; a figure for the
// window comes from subtracting two samples.
struct ThreadSample {
    std::string name;
    long long ticks = 0;
    long long wakeUps = 0;  // voluntary context switches: each wait that slept
};

// The CPU of a process at one moment. Two of these bound the measuring window, and their atUs also
// decides which arrivals count for latency.
struct CpuSample {
    uint64_t atUs = 0;
    long long processTicks = 0;  // every thread, ended ones included
    std::map<int, ThreadSample> threads;
};

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Reads the process total first and then each thread. The files are read one after another, not in
// one instant, so the thread figures need not add up exactly to the process figure.
CpuSample SampleCpu(pid_t pid)
{
    CpuSample sample;
    sample.atUs = MonotonicUs();
    const std::string base = "/proc/" + std::to_string(pid);
    sample.processTicks = StatTicks(ReadWholeFile(base + "/stat"));
    DIR* tasks = ::opendir((base + "/task").c_str());
    // Without the task folder the sample has no threads, and its process total is whatever the
    // read above gave.
    if (tasks == nullptr)
        return sample;
    while (const dirent* entry = ::readdir(tasks)) {
        // Passes over "." and ".."; the other entries are thread ids.
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = base + "/task/" + entry->d_name;
        ThreadSample thread;
        thread.name = Trimmed(ReadWholeFile(task + "/comm"));
        thread.ticks = StatTicks(ReadWholeFile(task + "/stat"));
        const std::string status = ReadWholeFile(task + "/status");
        // The leading newline ties the match to the start of a line; without it the name would
        // also match inside "nonvoluntary_ctxt_switches:".
        const size_t at = status.find("\nvoluntary_ctxt_switches:");
        if (at != std::string::npos)
            thread.wakeUps = std::atoll(status.c_str() + at + std::strlen("\nvoluntary_ctxt_switches:"));
        // A thread can end between the folder listing and the reads. Its stat text then has no
        // closing bracket, the ticks are -1, and it is left out instead of being recorded with a
        // false figure.
        if (thread.ticks >= 0)
            sample.threads[std::atoi(entry->d_name)] = thread;
    }
    ::closedir(tasks);
    return sample;
}

bool StandinThread(const std::string& name)
{
    for (const char* standin : kStandinThreads)
        if (name == standin)
            return true;
    return false;
}

// A thread's own code as a debugger sees it: the two outermost frames of each thread's stack
// that are neither the C++ library's nor the C library's, by thread id.
std::map<int, std::string> ThreadRoles(pid_t pid)
{
    // Filled as far as the debugger's output allows. An empty map is a normal result: the table
    // then shows no role, and no measurement depends on it.
    std::map<int, std::string> roles;
    TSL::Test::TempDir out("vupcost-stacks");
    // Attaching stops the process while the stacks are read, so this must run after the last CPU
    // sample and the last count of units.
    TSL::Test::ChildProcess gdb({"/usr/bin/gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex",
                                 "thread apply all bt 40"},
                                {}, out.file("stacks.txt"));
    if (!gdb.started() || !gdb.wait(kDeadline))
        return roles;
    std::istringstream lines(ReadWholeFile(out.file("stacks.txt")));
    std::string line;
    int tid = 0;
    std::vector<std::string> frames;
    // Closes the thread whose frames were gathered so far. Frames are listed innermost first, so
    // the walk goes backwards from the outermost: "__poll", "Reader::wait", "Reader::run",
    // "std::thread::run" gives "Reader::run > Reader::wait".
    auto finish = [&] {
        std::string role;
        int kept = 0;
        for (auto it = frames.rbegin(); it != frames.rend() && kept < 2; ++it) {
            const std::string& f = *it;
            // Drops thread start-up and library frames, frames without a symbol and lambdas, which
            // say little about whose thread it is.
            if (f.rfind("std::", 0) == 0 || f.rfind("__", 0) == 0 || f.rfind("start_thread", 0) == 0 ||
                f.rfind("clone", 0) == 0 || f.find("_State_impl") != std::string::npos ||
                f.rfind("execute_native_thread_routine", 0) == 0 || f.rfind("??", 0) == 0 ||
                f.find("lambda") != std::string::npos)
                continue;
            role += (kept++ ? " > " : "") + f;
        }
        // The first heading calls finish before any thread was read; tid is still 0 then and
        // nothing is stored.
        if (tid != 0)
            roles[tid] = role;
        frames.clear();
    };
    while (std::getline(lines, line)) {
        // A thread's heading carries its kernel thread id after "LWP", the same id that names its
        // folder in /proc, so roles can be matched to the CPU rows.
        const size_t lwp = line.find("(LWP ");
        if (line.rfind("Thread ", 0) == 0 && lwp != std::string::npos) {
            finish();
            tid = std::atoi(line.c_str() + lwp + 5);
            continue;
        }
        // "#3  0x... in Name::function (args) at file:line" or "#0  Name::function (...)".
        if (line.rfind("#", 0) != 0)
            continue;
        // A frame with an address has its name after " in "; one without has it right after the
        // number. "#0  poll (fds=1)" has its first space at 2 and the next other character at 4,
        // and the cut before " (" leaves "poll".
        size_t at = line.find(" in ");
        at = at != std::string::npos ? at + 4 : line.find_first_not_of(' ', line.find(' '));
        const size_t end = line.find(" (", at);
        if (at != std::string::npos)
            frames.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    // The last thread has no heading after it to close it.
    finish();
    return roles;
}

// Returns -1 when the figures cannot be read, which MeasureSession also uses as its mark for a
// reading not taken.
long ResidentKiB(pid_t pid)
{
    const auto figures = TSL::Test::ReadProcessFigures(pid);
    return figures ? figures->residentKiB : -1;
}

// ---- What arrives at the receiver ----

struct Arrival {
    uint64_t atUs = 0;
    // A value of -1 also makes StampLog::find look the unit up by its hash instead.
    int64_t frame = -1;  // the fake unit's frame number
    uint64_t hash = 0;   // any other unit: the hash the stamp log gives it
    size_t size = 0;
};

// The receiver's media sink: stamps every unit on arrival, on the data connection's thread.
class ArrivalSink final : public rcv::MediaSink {
public:
    void onVideoFrame(const rcv::StreamInfo&, const rcv::VideoFrame&, const uint8_t* data, size_t len) override
    {
        Arrival arrival;
        // Stamped before the parsing, the hashing and the lock, so that their cost does not count
        // into this unit's latency.
        arrival.atUs = MonotonicUs();
        arrival.size = len;
        RkMpiTest::FakeUnit fake;
        // Only a unit that is not the fake encoder's is hashed, since the frame number already
        // finds the line of a fake one.
        if (RkMpiTest::ParseFakeUnit(data, len, &fake))
            arrival.frame = fake.frameStamp;
        else
            arrival.hash = RkMpiTest::UnitHash(data, len);
        // Taken after the hashing, so the lock covers no more than the append and the wake-up.
        std::lock_guard<std::mutex> lock(mMutex);
        mArrivals.push_back(arrival);
        mChanged.notify_all();
    }
    void onAudioBlock(const rcv::StreamInfo&, const rcv::AudioBlock&, const uint8_t*, size_t) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mAudioBlocks;
    }

    // Counts since the sink was made, across every Vup that used this receiver. Callers take the
    // count before and after and subtract.
    size_t frames() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mArrivals.size();
    }
    size_t audioBlocks() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAudioBlocks;
    }
    // The time the n-th unit (from 1) arrived, waiting up to the deadline for it.
    std::optional<uint64_t> waitForFrame(size_t n, std::chrono::milliseconds deadline) const
    {
        // n must be at least 1, since n - 1 is the index. The condition is tested under the lock,
        // so a unit that arrived before the call is found at once and one arriving during it is
        // not missed.
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, deadline, [&] { return mArrivals.size() >= n; }))
            return std::nullopt;
        return mArrivals[n - 1].atUs;
    }
    std::vector<Arrival> arrivals() const
    {
        // Returns a copy, so the caller can walk it without holding the lock while units may still
        // arrive.
        std::lock_guard<std::mutex> lock(mMutex);
        return mArrivals;
    }

private:
    // Mutable, as is the condition variable, because the const readers must lock and wait too.
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<Arrival> mArrivals;
    size_t mAudioBlocks = 0;
};

// ---- The stand-in's stamp log ----

struct Stamp {
    // Joins this unit's line to its "taken" line, which carries no frame number or hash.
    uint32_t seq = 0;
    int64_t frame = -1;
    uint64_t captureUs = 0;
    uint64_t outputUs = 0;
};

// The callers' CPU inside the stand-in's calls at one moment, by thread id.
struct LayerCpu {
    // The time of the line itself, which cpuAt compares with the time of a CPU sample.
    uint64_t atUs = 0;
    std::map<int, uint64_t> nsByTid;
};

// The stamp log read into lookup tables: units by frame number and by hash, hand-over times by
// sequence number, and the CPU lines in file order.
struct StampLog {
    std::unordered_map<int64_t, Stamp> byFrame;
    std::unordered_map<uint64_t, Stamp> byHash;
    std::vector<LayerCpu> cpu;
    std::unordered_map<uint32_t, uint64_t> takenBySeq;  // when GetStream handed the unit to Vup
    size_t lines = 0;

    // Sorts each line by its first word: "cpu", "taken", or else a unit. A unit or "taken" line
    // that does not read in full is skipped, so a cut-off line costs one unit's figures and not
    // the run.
    static StampLog Read(const std::string& path)
    {
        StampLog log;
        std::istringstream lines(ReadWholeFile(path));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            // After the time come pairs of thread id and nanoseconds, as many as there are
            // threads; the loop ends when no full pair is left.
            if (line.rfind("cpu ", 0) == 0) {
                std::string word;
                LayerCpu cpu;
                words >> word >> cpu.atUs;
                int tid = 0;
                uint64_t ns = 0;
                while (words >> tid >> ns)
                    cpu.nsByTid[tid] = ns;
                log.cpu.push_back(cpu);
                continue;
            }
            // Channel, sequence number and time. The channel is read to get past it and not kept,
            // so the sequence number alone must tell units apart.
            if (line.rfind("taken ", 0) == 0) {
                std::string word;
                int chn = 0;
                uint32_t seq = 0;
                uint64_t atUs = 0;
                if (words >> word >> chn >> seq >> atUs)
                    log.takenBySeq[seq] = atUs;
                continue;
            }
            int chn = 0;
            Stamp stamp;
            uint64_t hash = 0;
            // The hash alone is hexadecimal. std::hex holds for every later number in the stream,
            // so it must stay directly before the hash: "0 17 17 5000 9000 1f" gives sequence
            // number 17, output time 9000 and hash 31.
            if (!(words >> chn >> stamp.seq >> stamp.frame >> stamp.captureUs >> stamp.outputUs >> std::hex >> hash))
                continue;
            // Counts unit lines alone, not the "cpu" and "taken" ones.
            ++log.lines;
            if (stamp.frame >= 0)
                log.byFrame[stamp.frame] = stamp;
            // Every unit is stored by hash, fake ones too. If two units have the same hash, the
            // later line replaces the earlier.
            log.byHash[hash] = stamp;
        }
        return log;
    }

    // The latest CPU line written by atUs (the first one when none was).
    LayerCpu cpuAt(uint64_t atUs) const
    {
        // Relies on the lines being in time order, since the last one that fits wins: with lines
        // at 100, 200 and 300, asking for 250 gives the one at 200. With no lines at all the map
        // is empty and the CPU inside the calls comes out as 0.
        LayerCpu found = cpu.empty() ? LayerCpu{} : cpu.front();
        for (const LayerCpu& line : cpu)
            if (line.atUs <= atUs)
                found = line;
        return found;
    }

    // Gives nullptr when the log has no line for the unit. The pointer goes into this log's own
    // tables, so it must not outlive the log.
    const Stamp* find(const Arrival& arrival) const
    {
        if (arrival.frame >= 0) {
            auto it = byFrame.find(arrival.frame);
            return it == byFrame.end() ? nullptr : &it->second;
        }
        auto it = byHash.find(arrival.hash);
        return it == byHash.end() ? nullptr : &it->second;
    }
};

// The nearest value by rank, without interpolation; 0 for no values. It takes a copy because it
// sorts. With 101 values the fraction 0.99 gives 99 + 0.5, cut to index 99; the fraction 1.0 gives
// the largest.
double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5));
    return values[index];
}

// For an even count this is the upper of the two middle values, not their mean: 1, 2, 3, 4 gives
// 1.5 + 0.5 = index 2, so 3.
double Median(std::vector<double> values)
{
    return Percentile(std::move(values), 0.5);
}

// ---- The protocol client's cost (ClientSession_bench) ----

struct ClientCost {
    // True when all three figures were found; the others mean nothing until then.
    bool known = false;
    double smallFrameUs = 0, largeFrameUs = 0, audioBlockUs = 0;  // process CPU a packet
    // The client's CPU for one unit of this size: a straight line through the two frame sizes.
    double frameUs(double bytes) const
    {
        // With 10 us for the small frame and 200 us for the large, a unit of 107520 bytes, halfway
        // between, costs 105 us. Sizes outside the two are extended along the same line.
        const double slope = (largeFrameUs - smallFrameUs) / (kClientLargeFrame - kClientSmallFrame);
        return smallFrameUs + slope * (bytes - kClientSmallFrame);
    }
};

// Runs the other benchmark and picks the medians out of its JSON report. A failure here is no
// failure of VupCost: the returned cost has known false, and MeasureSession leaves the comparison
// out.
ClientCost RunClientBench(const std::string& program)
{
    ClientCost cost;
    if (::access(program.c_str(), X_OK) != 0) {
        std::printf("protocol client: %s is not built; its cost is not compared\n", program.c_str());
        return cost;
    }
    TSL::Test::TempDir out("vupcost-client");
    TSL::Test::ChildProcess bench({program, "--benchmark_filter=BM_ClientSend", "--benchmark_repetitions=3",
                                   "--benchmark_report_aggregates_only=true",
                                   "--benchmark_out=" + out.file("client.json"), "--benchmark_out_format=json"},
                                  {}, out.file("client.txt"));
    // The program's output went to a file, so on failure it is printed here; the folder that holds
    // it is temporary.
    if (!bench.started() || bench.wait(std::chrono::minutes(5)) != 0) {
        std::printf("protocol client: %s failed:\n%s\n", program.c_str(), ReadWholeFile(out.file("client.txt")).c_str());
        return cost;
    }
    rapidjson::Document doc;
    doc.Parse(ReadWholeFile(out.file("client.json")).c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("benchmarks") || !doc["benchmarks"].IsArray())
        return cost;
    int found = 0;
    for (const auto& run : doc["benchmarks"].GetArray()) {
        // Members are tested before they are read because rapidjson asserts on a missing one. The
        // report has several aggregates for each benchmark, and only the median is wanted.
        if (!run.IsObject() || !run.HasMember("run_name") || !run.HasMember("aggregate_name") ||
            !run.HasMember("process_us") || std::string(run["aggregate_name"].GetString()) != "median")
            continue;
        const std::string name = run["run_name"].GetString();
        const double us = run["process_us"].GetDouble();
        // Matches the start of the name, so anything the benchmark library appends after the
        // arguments does not matter.
        if (name.rfind("BM_ClientSendVideo/10240", 0) == 0) {
            cost.smallFrameUs = us;
            ++found;
        } else if (name.rfind("BM_ClientSendVideo/204800", 0) == 0) {
            cost.largeFrameUs = us;
            ++found;
        } else if (name.rfind("BM_ClientSendAudio", 0) == 0) {
            cost.audioBlockUs = us;
            ++found;
        }
    }
    // One of each kind is expected. Adding a frame size to the matches above means changing this
    // number, or the cost stays unknown.
    cost.known = found == 3;
    if (cost.known)
        std::printf("protocol client (ClientSession_bench, process CPU, median of 3): 10 KiB frame %.1f us, "
                    "200 KiB frame %.1f us, sound block %.1f us\n\n",
                    cost.smallFrameUs, cost.largeFrameUs, cost.audioBlockUs);
    return cost;
}

// ---- One Vup against one receiver ----

class VupRun {
public:
    // Prepares the harness and the receiver but not Vup itself. The order is start, setMedia, then
    // present and stop, and that pair may be repeated. On false, why holds the reason and the
    // object is not to be used further.
    bool start(const TSL::Test::VupSecrets& secrets, const rcv::TestPki& pki, std::string* why)
    {
        mHarness = std::make_unique<VupHarness>();
        if (!mHarness->start(secrets, why))
            return false;
        rcv::Config config;
        // Port 0 lets the system choose a free one; present asks the receiver which it was.
        config.port = 0;
        // The receiver gets its key, block, seed and token from the same secrets the harness was
        // started with, since both ends must agree on them.
        std::copy(secrets.handshakeKey.begin(), secrets.handshakeKey.end(), config.handshake.key.begin());
        std::copy(secrets.handshakeIv.begin(), secrets.handshakeIv.end(), config.handshake.ivBlock.begin());
        config.handshake.seedText = secrets.checksumSeed;
        config.tls = rcv::ServerTlsFrom(pki);
        config.script.accessToken.assign(secrets.accessToken.begin(), secrets.accessToken.end());
        // A minute at 1080p60 keeps sizes only; the sink sees every unit's bytes.
        config.script.keepMediaData = false;
        config.script.maxRecordsPerStream = 16;
        config.script.mediaEvents = false;
        // The receiver keeps a pointer to a member of this object, so the sink must live as long
        // as the receiver does.
        config.sink = &mSink;
        mReceiver = std::make_unique<rcv::TestReceiver>(config);
        if (mReceiver->start() != rcv::kOk) {
            *why = "the test receiver did not start";
            return false;
        }
        return true;
    }

    void setMedia(bool x264, size_t unitSize, bool stamps)
    {
        mHarness->setMediaControl("video", "source synthetic\nrate 60\n");
        std::string encoder = x264 ? "kind x264\npreset ultrafast\n" : "kind fake\nunit-size " + std::to_string(unitSize) + "\n";
        // Left out for the start-up runs, which never read the log.
        if (stamps)
            encoder += "stamps " + stampPath() + "\n";
        mHarness->setMediaControl("encoder", encoder);
        mHarness->setMediaControl("sound", "feed * tone 440\n");
    }

    // Vup started, its moderator prompt answered with an unlock, and its first unit received.
    struct Startup {
        uint64_t spawnUs = 0, promptUs = 0, firstFrameUs = 0;
    };
    std::optional<Startup> present(const std::string& timeScale, std::string* why)
    {
        Startup startup;
        // Both counts are taken before the spawn. The receiver and sink are reused from one start
        // to the next, so without them an earlier Vup's prompt or frames would satisfy the waits
        // below at once.
        const size_t framesBefore = mSink.frames();
        const size_t eventsBefore = mReceiver->events().size();
        // Taken before startVup, so the start-up time includes what the harness does to launch the
        // child.
        startup.spawnUs = MonotonicUs();
        if (!mHarness->startVup({"-L", "127.0.0.1:" + std::to_string(mReceiver->port()), "-A", "1", "-W", "1920",
                                 "-H", "1080", "-F", "60"},
                                {"VUP_TIME_SCALE=" + timeScale})) {
            *why = "Vup did not start";
            return std::nullopt;
        }
        // A fresh session is under the moderator's control: Vup asks for it and waits for the unlock.
        const auto prompt = mReceiver->events().waitFor(
            [](const rcv::Event& e) { return e.kind == rcv::EventKind::MessageReceived && e.method == "ForwardMessage"; },
            kDeadlineMs, eventsBefore);
        if (!prompt) {
            *why = "Vup did not ask for the moderator's control:\n" + mHarness->vupLog();
            return std::nullopt;
        }
        // The moment this thread woke from the wait, not a time stamped by the receiver; the first
        // frame's time, in contrast, is the sink's own stamp.
        startup.promptUs = MonotonicUs();
        if (mReceiver->sendUnlock() != rcv::kOk) {
            *why = "the unlock was not sent";
            return std::nullopt;
        }
        // The wait is for the next unit after those already counted: with 120 received before the
        // spawn it waits for the 121st.
        const auto first = mSink.waitForFrame(framesBefore + 1, kDeadline);
        if (!first) {
            *why = "no frame arrived:\n" + mHarness->vupLog();
            return std::nullopt;
        }
        startup.firstFrameUs = *first;
        return startup;
    }

    bool stop()
    {
        // Both a Vup that did not end within the deadline and one that ended with another status
        // count as a failed stop.
        const auto status = mHarness->stopVup(kDeadline);
        return status.has_value() && *status == 0;
    }

    // Needs a Vup that present has started, as the pointer is not tested here; running tests it.
    pid_t pid() const { return mHarness->vup()->pid(); }
    bool running() const { return mHarness->vup() != nullptr && mHarness->vup()->running(); }
    const ArrivalSink& sink() const { return mSink; }
    // Goes through the harness, so it needs a successful start first.
    std::string stampPath() const { return mHarness->work().file("stamps"); }
    size_t violations() const { return mReceiver->violations().size(); }
    std::string vupLog() const { return mHarness->vupLog(); }
    void stopReceiver() { mReceiver->stop(); }

private:
    // Members are destroyed in reverse order: the receiver first, then the harness, then the sink.
    // Moving this line below the receiver would leave the receiver with a dangling pointer while
    // it shuts down.
    ArrivalSink mSink;  // outlives the receiver
    std::unique_ptr<VupHarness> mHarness;
    std::unique_ptr<rcv::TestReceiver> mReceiver;
};

// Sleeps to a point in time and not for a length, so that work done between two steps does not
// push the later ones back. A time already past returns at once, and the test also keeps the
// unsigned subtraction from wrapping.
void SleepUntilUs(uint64_t atUs)
{
    const uint64_t now = MonotonicUs();
    if (atUs > now)
        std::this_thread::sleep_for(std::chrono::microseconds(atUs - now));
}

// One session presenting for options.seconds: CPU, latency and resident memory.
bool MeasureSession(const Options& options, bool x264, const TSL::Test::VupSecrets& secrets,
                    const rcv::TestPki& pki, const ClientCost& client)
{
    const char* kind = x264 ? "x264 (ultrafast)" : "fake encoder";
    VupRun run;
    std::string why;
    if (!run.start(secrets, pki, &why)) {
        std::printf("%s: %s\n", kind, why.c_str());
        return false;
    }
    run.setMedia(x264, options.unitSize, true);
    const auto startup = run.present(options.timeScale, &why);
    if (!startup) {
        std::printf("%s: %s\n", kind, why.c_str());
        return false;
    }
    const pid_t pid = run.pid();
    const uint64_t first = startup->firstFrameUs;
    // Both ends of the window count from the first frame received, not from the spawn. With the
    // defaults it runs from 5 s to 60 s, so 55 s are measured.
    const uint64_t windowStart = first + uint64_t(options.warmUp) * 1000000;
    const uint64_t end = first + uint64_t(options.seconds) * 1000000;

    SleepUntilUs(windowStart);
    const CpuSample before = SampleCpu(pid);
    const size_t framesBefore = run.sink().frames();
    const size_t blocksBefore = run.sink().audioBlocks();
    // Stays -1 in a session of 10 seconds or less, and the report then gives the final reading
    // alone.
    long residentEarly = -1;
    const uint64_t earlyAt = first + uint64_t(kResidentEarlySeconds) * 1000000;
    if (earlyAt < end) {
        SleepUntilUs(earlyAt);
        residentEarly = ResidentKiB(pid);
    }
    SleepUntilUs(end);
    // The last CPU sample comes straight after the sleep and before the memory reading and the
    // debugger, so that neither lengthens the window.
    const CpuSample after = SampleCpu(pid);
    const size_t frames = run.sink().frames() - framesBefore;
    const size_t blocks = run.sink().audioBlocks() - blocksBefore;
    const long residentEnd = ResidentKiB(pid);
    // The debugger holds Vup up, but the window is already closed: units arriving after after.atUs
    // are left out of the latency figures below.
    const std::map<int, std::string> roles = options.stacks ? ThreadRoles(pid) : std::map<int, std::string>{};
    // Asked before stop, since afterwards Vup is no longer running in any case.
    const bool alive = run.running();
    // Vup is stopped first, then the receiver, and the log is read after both, when its writer has
    // ended and no more lines or arrivals are added.
    const bool orderly = run.stop();
    run.stopReceiver();

    // CPU: the whole process over the window less the stand-in's threads, and less the time
    // Vup's threads spent inside the stand-in's calls (its sound feed, its wake-ups).
    const StampLog log = StampLog::Read(run.stampPath());
    // The CPU lines come now and then, so each of these is the latest one at or before its sample;
    // the two spans differ by up to the gap between lines.
    const LayerCpu layerBefore = log.cpuAt(before.atUs), layerAfter = log.cpuAt(after.atUs);
    // With 100 ticks a second, one tick is 10000 us.
    const double tickUs = 1e6 / double(sysconf(_SC_CLK_TCK));
    const double windowS = double(after.atUs - before.atUs) / 1e6;
    // Avoids a division by zero when no unit arrived; the figures then mean nothing, and the
    // session is reported as failed at the end.
    const double unitsDivisor = frames > 0 ? double(frames) : 1;
    long long standinTicks = 0;
    double layerUs = 0;
    struct Row {
        int tid;
        std::string name;
        long long ticks, wakeUps;
        double layerUs;
    };
    std::vector<Row> rows;
    // Walks the threads alive at the end. One that started within the window counts from zero; one
    // that ended within it has no row, but its CPU is still in the process total.
    for (const auto& [tid, thread] : after.threads) {
        const auto was = before.threads.find(tid);
        const bool seen = was != before.threads.end();
        const long long ticks = thread.ticks - (seen ? was->second.ticks : 0);
        const long long wakeUps = thread.wakeUps - (seen ? was->second.wakeUps : 0);
        const auto inAfter = layerAfter.nsByTid.find(tid);
        const auto inBefore = layerBefore.nsByTid.find(tid);
        const double inLayerUs =
            inAfter == layerAfter.nsByTid.end()
                ? 0
                : double(inAfter->second - (inBefore != layerBefore.nsByTid.end() ? inBefore->second : 0)) / 1000.0;
        if (StandinThread(thread.name))
            standinTicks += ticks;
        else
            layerUs += inLayerUs;
        rows.push_back({tid, thread.name, ticks, wakeUps, inLayerUs});
    }
    const long long processTicks = after.processTicks - before.processTicks;
    // Turns ticks of the whole window into microseconds a unit: at 100 ticks a second and 3300
    // units, 330 ticks are 3.3 s of CPU, or 1000 us a unit.
    const double perFrame = tickUs / unitsDivisor;
    const double threadsUs = double(processTicks - standinTicks) * perFrame;
    const double inStandinUs = layerUs / unitsDivisor;
    const double ownUs = threadsUs - inStandinUs;

    // Latency: the units that arrived in the window, each found in the stamp log.
    std::vector<double> own, whole, handOver, road;
    double bytes = 0;
    size_t inWindow = 0;
    for (const Arrival& arrival : run.sink().arrivals()) {
        // Uses the times of the CPU samples, so that latency and CPU describe the same stretch.
        if (arrival.atUs < before.atUs || arrival.atUs > after.atUs)
            continue;
        ++inWindow;
        bytes += double(arrival.size);
        // A unit without a line still counts in inWindow, so the report's "of" figure shows how
        // many could not be matched.
        if (const Stamp* stamp = log.find(arrival)) {
            own.push_back(double(arrival.atUs - stamp->outputUs) / 1000.0);
            whole.push_back(double(arrival.atUs - stamp->captureUs) / 1000.0);
            const auto taken = log.takenBySeq.find(stamp->seq);
            if (taken != log.takenBySeq.end()) {
                handOver.push_back(double(taken->second - stamp->outputUs) / 1000.0);
                road.push_back(double(arrival.atUs - taken->second) / 1000.0);
            }
        }
    }
    const double meanUnit = inWindow > 0 ? bytes / double(inWindow) : 0;

    std::printf("## %s: %d s presenting, window %.1f s from %d s after the first frame\n\n", kind, options.seconds,
                windowS, options.warmUp);
    std::printf("- units received in the window: %zu (%.1f a second), mean %.0f bytes; sound blocks %zu\n", frames,
                double(frames) / windowS, meanUnit, blocks);
    std::printf("- CPU a unit, Vup's threads (the process less %s and %s): %.1f us, of which inside the "
                "stand-in's calls %.1f us (CPU lines of the stamp log: %zu); Vup's own code: %.1f us\n",
                kStandinThreads[0], kStandinThreads[1], threadsUs, inStandinUs, log.cpu.size(), ownUs);
    std::printf("- CPU a unit, the stand-in's capture source and encoder threads: %.1f us\n",
                double(standinTicks) * perFrame);
    if (client.known && frames > 0) {
        // The sound blocks are spread over the units: 300 blocks with 600 units add half a block's
        // cost to each unit.
        const double clientUs = client.frameUs(meanUnit) + client.audioBlockUs * double(blocks) / double(frames);
        std::printf("- the protocol client's CPU for the same units and sound blocks (ClientSession_bench): %.1f us; "
                    "Vup's own / client: %.2f (target at most %.0f)\n",
                    clientUs, ownUs / clientUs, kCpuTargetRatio);
    }
    // Counts units at the target or above it, so the report shows how many lie behind the p99.
    const size_t slow = size_t(std::count_if(own.begin(), own.end(), [](double ms) { return ms >= kLatencyTargetP99Ms; }));
    std::printf("- Vup's own time, encoder output to arrival: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms over "
                "%zu of %zu units, %zu of them %.0f ms or more (target p99 under %.0f ms)\n",
                Percentile(own, 0.5), Percentile(own, 0.9), Percentile(own, 0.99), Percentile(own, 1.0), own.size(),
                inWindow, slow, kLatencyTargetP99Ms, kLatencyTargetP99Ms);
    std::printf("  - of it, the stand-in's hand-over (queued to GetStream's return): p50 %.3f ms, p99 %.3f ms; "
                "GetStream's return to arrival: p50 %.3f ms, p99 %.3f ms\n",
                Percentile(handOver, 0.5), Percentile(handOver, 0.99), Percentile(road, 0.5), Percentile(road, 0.99));
    std::printf("- capture to arrival: p50 %.3f ms, p99 %.3f ms (stamp log: %zu lines)\n", Percentile(whole, 0.5),
                Percentile(whole, 0.99), log.lines);
    if (residentEarly >= 0)
        std::printf("- resident: %ld KiB at %d s, %ld KiB at %d s\n", residentEarly, kResidentEarlySeconds,
                    residentEnd, options.seconds);
    else
        std::printf("- resident: %ld KiB at %d s\n", residentEnd, options.seconds);
    std::printf("- Vup still running at the end: %s; SIGINT ended it with status 0: %s; receiver violations: %zu\n\n",
                alive ? "yes" : "NO", orderly ? "yes" : "NO", run.violations());

    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ticks > b.ticks; });
    std::printf("| thread | name | CPU us a unit | in the stand-in's calls | wake-ups a unit | share of one core | "
                "what it runs |\n|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        // Threads that used no full tick in the window are left out of the table, though their
        // time inside the calls is in the total above.
        if (row.ticks <= 0)
            continue;
        const auto role = roles.find(row.tid);
        // The share is the thread's CPU time over the window's length: 550 ticks of 10 ms in 55 s
        // are 5.5 s, or 10 % of one core.
        std::printf("| %d | %s | %.1f | %.1f | %.2f | %.2f %% | %s |\n", row.tid, row.name.c_str(),
                    double(row.ticks) * perFrame, row.layerUs / unitsDivisor, double(row.wakeUps) / unitsDivisor,
                    double(row.ticks) * tickUs / 1e6 / windowS * 100.0,
                    role != roles.end() ? role->second.c_str() : "");
    }
    std::printf("\n");
    // A session passes if Vup was alive at the end, ended with status 0 and delivered units.
    // Violations and missed targets are printed but do not fail it.
    return alive && orderly && frames > 0;
}

// Start-up to the first frame, several times; medians.
bool MeasureStartups(const Options& options, const TSL::Test::VupSecrets& secrets, const rcv::TestPki& pki)
{
    // One harness and one receiver serve all the starts, so their own set-up is not part of the
    // times.
    VupRun run;
    std::string why;
    if (!run.start(secrets, pki, &why)) {
        std::printf("start-up: %s\n", why.c_str());
        return false;
    }
    run.setMedia(false, options.unitSize, false);
    std::vector<double> toPrompt, toFrame, total;
    std::printf("## Start-up to the first frame received (fake encoder, VUP_TIME_SCALE=%s)\n\n",
                options.timeScale.c_str());
    std::printf("| start | spawn to moderator prompt ms | unlock to first frame ms | spawn to first frame ms |\n"
                "|---|---|---|---|\n");
    for (int i = 0; i < options.starts; ++i) {
        const auto startup = run.present(options.timeScale, &why);
        if (!startup) {
            std::printf("start %d: %s\n", i + 1, why.c_str());
            return false;
        }
        toPrompt.push_back(double(startup->promptUs - startup->spawnUs) / 1000.0);
        toFrame.push_back(double(startup->firstFrameUs - startup->promptUs) / 1000.0);
        total.push_back(double(startup->firstFrameUs - startup->spawnUs) / 1000.0);
        std::printf("| %d | %.1f | %.1f | %.1f |\n", i + 1, toPrompt.back(), toFrame.back(), total.back());
        // Vup must have ended before the next present spawns another. A bad exit ends the series,
        // and no medians are printed.
        if (!run.stop()) {
            std::printf("start %d: Vup did not end at SIGINT with status 0:\n%s\n", i + 1, run.vupLog().c_str());
            return false;
        }
    }
    // Each column has its own median, so the first two need not add up to the third.
    std::printf("| median | %.1f | %.1f | %.1f |\n\n", Median(toPrompt), Median(toFrame), Median(total));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage();
        return 2;
    }
    // Line buffering even when the output goes to a file, so that each figure appears as soon as
    // its line is done in a run that takes minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string why;
    // Comes before any child, receiver or thread is made here, because these take over the
    // namespace of the thread that creates them; Vup could not reach a receiver in another one by
    // 127.0.0.1.
    if (!VupHarness::EnterNetworkNamespace(&why)) {
        std::fprintf(stderr, "VupCost needs its own network namespace (run it as root): %s\n", why.c_str());
        return 1;
    }
    TSL::Test::VupSecrets secrets = TSL::Test::VupSecrets::Fresh();
    rcv::TestPki pki;
    if (rcv::TestPki::Create({}, pki) != rcv::kOk) {
        std::fprintf(stderr, "no test PKI\n");
        return 1;
    }
    // Vup's side gets the client certificate and key with the CA bundle, and the receiver is set
    // up from the same pki, so the two accept each other. All sessions share them.
    secrets.caPem = pki.caBundlePem();
    secrets.certPem = pki.clientCertPem();
    secrets.keyPem = pki.clientKeyPem();

    std::printf("# VupCost: %s, 1080p60 (synthetic picture at 60 a second), -A 1, VUP_TIME_SCALE=%s\n\n",
                VupHarness::VupProgram().c_str(), options.timeScale.c_str());
    // The machine's load is printed here and again at the end, so a reader can judge whether other
    // work may have disturbed the figures.
    std::printf("load: %s\n", Trimmed(ReadWholeFile("/proc/loadavg")).c_str());
    ClientCost client;
    // With "none" the cost stays unknown and the comparison is left out; with no path given, the
    // benchmark beside this program is tried.
    if (options.clientBench != "none")
        client = RunClientBench(options.clientBench.empty() ? ProgramFolder() + "/ClientSession_bench"
                                                            : options.clientBench);
    bool ok = true;
    // The measurement stands before "&& ok" so that it still runs after an earlier one failed; the
    // other way round it would be skipped.
    if (options.fake)
        ok = MeasureSession(options, false, secrets, pki, client) && ok;
    if (options.x264) {
        if (RkMpiTest::X264Available())
            ok = MeasureSession(options, true, secrets, pki, client) && ok;
        else
            std::printf("x264: the stand-in is built without it\n\n");
    }
    if (options.starts > 0)
        ok = MeasureStartups(options, secrets, pki) && ok;
    std::printf("load: %s\n", Trimmed(ReadWholeFile("/proc/loadavg")).c_str());
    // 0 when every measurement that ran succeeded, 1 when one failed or the set-up did; bad
    // options have already returned 2.
    return ok ? 0 : 1;
}
