// brindo's local dumps in a temp root: clock files, the memory figures with a fake `free`, and the library version search.
#include "BrindoChild.h"

#include "DumpText.h"
#include "DumpVersion.h"
#include "SysOps.h"

#include <gtest/gtest.h>

#include <random>

namespace BrindoTest {
namespace {

// Puts one space on each side of the label. Labels such as " cpu freq " bring their own spaces and
// so show two, while "librkaiq version" shows one.
std::string Heading(const std::string& label)
{
    return "----------------- " + label + " -----------------\n";
}

// ---- Clock dump -----------------------------------------------------------------------

constexpr const char* kClkSummary =
    "                                 enable  prepare  protect                                duty  hardware\n"
    "   clock                          count    count    count        rate   accuracy phase  cycle    enable\n"
    "    aclk_vdec_root                    1        1        0   396000000          0     0  50000         Y\n"
    "       hclk_vdec                      1        1        0   198000000          0     0  50000         Y\n"
    "    aclk_rga                          0        0        0   297000000          0     0  50000         N\n"
    "    clk_cpll                          1        1        0  1000000000          0     0  50000         Y\n"
    "    clk_rga_vdec_core                 0        0        0   100000000          0     0  50000         N";

// Each section is a heading, the matching content and a blank line. The vpu and rga sections
// filter the same summary by the clock's name, so clk_rga_vdec_core appears in both and clk_cpll
// in neither. Matching lines keep their indentation and their order in the file.
TEST(ClockDump, SectionsInOrderFromTheirFiles)
{
    TSL::Test::TempDir root("brindo-root");
    WriteFile(root.path() + "/sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "1416000\n");
    WriteFile(root.path() + "/sys/kernel/debug/clk/clk_summary", kClkSummary);
    WriteFile(root.path() + "/sys/kernel/debug/clk/clk_scmi_gpu/clk_rate", "500000000\n");
    // No utilisation file: its section stays empty.
    const ChildResult r = RunBrindo({"--freq"}, {{"BRINDO_ROOT", root.path()}});
    const std::string expected =
        Heading(" cpu freq ") + "1416000\n" + "\n" +
        Heading(" vpu freq ") +
        "    aclk_vdec_root                    1        1        0   396000000          0     0  50000         Y\n"
        "       hclk_vdec                      1        1        0   198000000          0     0  50000         Y\n"
        // The file's last line has no line end; as grep prints it, it gets one.
        "    clk_rga_vdec_core                 0        0        0   100000000          0     0  50000         N\n" +
        "\n" + Heading(" gpu freq ") + "500000000\n" + "\n" + Heading(" gpu utils ") + "\n" + Heading(" rga freq ") +
        "    aclk_rga                          0        0        0   297000000          0     0  50000         N\n"
        "    clk_rga_vdec_core                 0        0        0   100000000          0     0  50000         N\n" +
        "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// Missing files are no error to the dump: the headings and blank lines are printed all the same.
// Output from the host's own clock files would show here as extra lines.
TEST(ClockDump, ReadsOnlyUnderTheRoot)
{
    // An empty root: every section is empty even though the host has these files.
    TSL::Test::TempDir root("brindo-root");
    const ChildResult r = RunBrindo({"--freq"}, {{"BRINDO_ROOT", root.path()}});
    EXPECT_EQ(r.out, Heading(" cpu freq ") + "\n" + Heading(" vpu freq ") + "\n" + Heading(" gpu freq ") + "\n" +
                         Heading(" gpu utils ") + "\n" + Heading(" rga freq ") + "\n");
}

// BrindoChild puts SIGPIPE back to its default, which would kill the program at its first write
// and give status -1. Status 1 therefore shows that the program survives the signal and reports
// the failed write itself.
TEST(LocalDumps, ClosedOutputPipeGivesStatus1)
{
    TSL::Test::TempDir root("brindo-root");
    for (const char* option : {"--freq", "--mem", "--version"}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The read end is closed before the child starts, so the child inherits no reader either
        // and its writes to the pipe fail from the first one on.
        close(fds[0]);
        const ChildResult r = RunBrindo({option}, {{"BRINDO_ROOT", root.path()}, {"PATH", root.path()}}, fds[1]);
        close(fds[1]);
        EXPECT_EQ(r.status, 1) << option;
        // The clock dump is expected to print the same message as the memory dump, wording
        // included. For the version dump only the status is checked.
        if (std::string(option) != "--version") {
            EXPECT_NE(r.err.find("Failed to write while dumping memory \n"), std::string::npos) << option;
        }
    }
}

// ---- Memory dump ----------------------------------------------------------------------

constexpr const char* kFreeOutput =
    "               total        used        free\n"
    "Mem:          1000          400          600\n";

// One mm_dump content and the text expected from it. A missing file and a file without useful
// lines are separate cases, hence the optional.
struct MemoryCase {
    const char* name;
    std::optional<std::string> mmDump;   // none: no file
    std::string dumpPart;                // what follows the " memory dump " heading
};

class MemoryDumpTest : public testing::TestWithParam<MemoryCase> {};

// The memory section passes the output of free through unchanged and adds a blank line. The dump
// section comes last and has no blank line of its own, so dumpPart must match to the very end of
// the output.
TEST_P(MemoryDumpTest, FreeOutputThenFilteredCounts)
{
    const MemoryCase& c = GetParam();
    TSL::Test::TempDir root("brindo-root");
    // `free` is found through PATH: a fake that also proves it got no arguments.
    WriteFile(root.file("bin/free"), std::string("#!/bin/sh\n[ $# -eq 0 ] || exit 3\nprintf '") + kFreeOutput + "'\n",
              0755);
    // In the NoFile case nothing is created, not even the folders above the file.
    if (c.mmDump)
        WriteFile(root.path() + "/sys/kernel/debug/dri/0/mm_dump", *c.mmDump);
    const ChildResult r = RunBrindo({"--mem"}, {{"BRINDO_ROOT", root.path()}, {"PATH", root.file("bin")}});
    EXPECT_EQ(r.out, Heading(" memory info ") + kFreeOutput + "\n" + Heading(" memory dump ") + c.dumpPart);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// Lines with "total" are copied and the others are only counted. The expected figures are one
// below the number of matching lines: three used lines give 2 and two free lines give 1. Without a
// free line the text stops after the padded used figure, with no line end. Without a used line or
// without a total line, no figures are printed at all.
INSTANTIATE_TEST_SUITE_P(
    MmDump, MemoryDumpTest,
    testing::Values(
        MemoryCase{"TotalUsedAndFree",
                   "total: 4096 pages\nblock used 10\nblock used 20\nblock free 30\nblock used 40\nblock free 1\n",
                   "total: 4096 pages\nused number : 2                    free number : 1                   \n"},
        MemoryCase{"UsedWithoutFree", "total: 8\nused a\n", "total: 8\nused number : 0                   "},
        MemoryCase{"TotalWithoutUsed", "total: 8\nfree a\n", "total: 8\n"},
        MemoryCase{"NoTotalLines", "used a\nused b\nfree c\n", ""},
        MemoryCase{"NoFile", std::nullopt, ""}),
    [](const testing::TestParamInfo<MemoryCase>& info) { return info.param.name; });

// A failing free costs only its own section: the memory dump heading still follows and the first
// run exits with 0. The two runs differ in the error text, which tells a program that ran and
// failed with status 4 from one that could not be started.
TEST(MemoryDump, FreeThatFailsOrIsMissingLeavesItsSectionEmpty)
{
    TSL::Test::TempDir root("brindo-root");
    WriteFile(root.file("bin/free"), "#!/bin/sh\nexit 4\n", 0755);
    const std::string emptyDump = Heading(" memory info ") + "\n" + Heading(" memory dump ");
    ChildResult r = RunBrindo({"--mem"}, {{"BRINDO_ROOT", root.path()}, {"PATH", root.file("bin")}});
    EXPECT_EQ(r.out, emptyDump);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("free exited with status 4"), std::string::npos) << r.err;
    // This folder does not exist, so the PATH lookup finds no free at all, neither the fake nor
    // the host's.
    r = RunBrindo({"--mem"}, {{"BRINDO_ROOT", root.path()}, {"PATH", root.file("nothing")}});
    EXPECT_EQ(r.out, emptyDump);
    EXPECT_NE(r.err.find("cannot run free"), std::string::npos) << r.err;
}

// ---- Library directories --------------------------------------------------------------

const std::vector<std::string> kBuiltIn = {"/lib/", "/lib64/", "/oem/usr/lib", "/usr/lib",
                                           "/vendor/lib", "/system/lib", "", ""};

// Builds the full table of 30 entries: the given directories, the 8 built-in ones, then empty
// strings. Callers may pass 22 at most, because 22 + 8 = 30 and the resize would cut built-in
// entries off beyond that.
std::vector<std::string> Expected(std::vector<std::string> first)
{
    first.insert(first.end(), kBuiltIn.begin(), kBuiltIn.end());
    first.resize(30);
    return first;
}

// Checks how the variable's value is split: at colons, with empty entries dropped and each name
// cut to 1023 characters. The table never grows past 30, so of 25 directories only the first 22
// are taken, and the 8 built-in entries follow them.
TEST(LibraryDirectories, EnvironmentFirstThenBuiltIn)
{
    std::string twentyFive;
    std::vector<std::string> firstTwentyTwo;
    for (int i = 0; i < 25; ++i) {
        // Joins /d0 to /d24 with colons, with none before the first, so that no empty entry gets
        // in.
        twentyFive += (i ? ":/d" : "/d") + std::to_string(i);
        if (i < 22)
            firstTwentyTwo.push_back("/d" + std::to_string(i));
    }
    const std::string longDir = "/" + std::string(2000, 'l');
    const struct {
        const char* name;
        std::optional<std::string> value;
        std::vector<std::string> dirs;
    } cases[] = {
        {"unset", std::nullopt, Expected({})},
        {"empty", "", Expected({})},
        {"two", "/opt/a:/opt/b", Expected({"/opt/a", "/opt/b"})},
        // The built-in directories are never pushed out.
        {"twenty-five", twentyFive, Expected(firstTwentyTwo)},
        // A value with a quote is one more directory name, not the end of the value.
        {"quote and empty entries", "/it's::/x:", Expected({"/it's", "/x"})},
        {"long entry", longDir + ":/y", Expected({longDir.substr(0, 1023), "/y"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DumpVersion::LibraryDirectories(c.value), c.dirs) << c.name;
}

// A path is the root, the directory, a slash and the file name. "/lib/" already ends in a slash
// and so yields a double one, which is kept. A relative entry such as rel/lib is placed under the
// root with a slash added.
TEST(LibraryDirectories, PathsUnderTheRootInSearchOrder)
{
    SysOps ops("/r");
    DumpVersion version(ops, std::nullopt);
    std::vector<std::string> expected = {"/r/lib//librkaiq.so", "/r/lib64//librkaiq.so", "/r/oem/usr/lib/librkaiq.so",
                                         "/r/usr/lib/librkaiq.so", "/r/vendor/lib/librkaiq.so", "/r/system/lib/librkaiq.so"};
    // The six named directories come first. The other 24 entries are empty and all lead to the
    // library directly under the root.
    expected.resize(30, "/r/librkaiq.so");
    EXPECT_EQ(version.libraryPaths(), expected);

    DumpVersion relative(ops, std::string("rel/lib:/abs"));
    const std::vector<std::string> paths = relative.libraryPaths();
    EXPECT_EQ(paths[0], "/r/rel/lib/librkaiq.so");
    EXPECT_EQ(paths[1], "/r/abs/librkaiq.so");
    EXPECT_EQ(paths[2], "/r/lib//librkaiq.so");
}

// ---- Version search -------------------------------------------------------------------

// A library-like file: binary bytes around text lines.
std::string Library(const std::vector<std::string>& texts)
{
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and E is one. The length is given because the zero bytes added below need the same form:
    // without it, construction would stop at the first zero.
    std::string file("\x7f" "ELF\x02\x01\x01", 7);
    for (const std::string& t : texts) {
        // None of these three bytes is printable, so each text starts a run of its own and cannot
        // join the one before it.
        file += std::string("\x00\x01\xfe", 3);
        file += t;
    }
    return file + std::string("\x00\x00", 2);
}

// What GNU strings finds in the file: the runs of at least 4 printable characters or tabs.
std::vector<std::string> GnuStrings(const std::string& path, const char* mark = nullptr)
{
    SysOps ops("");
    std::string out;
    // The real strings program serves as the reference, so it must be installed where the tests
    // run. If it is missing, this check fails and the returned list is empty.
    EXPECT_EQ(ops.run({"strings", "-n", "4", path}, &out), 0);
    std::vector<std::string> runs;
    for (std::string& line : SplitLines(out)) {
        // SplitLines leaves the line end on each line. It is taken off here so that the result
        // compares equal to runs, which have none.
        line.pop_back();
        if (mark == nullptr || line.find(mark) != std::string::npos)
            runs.push_back(line);
    }
    return runs;
}

std::vector<std::string> OurRuns(const std::string& content)
{
    std::vector<std::string> runs;
    PrintableRuns scanner([&](const std::string& run) {
        runs.push_back(run);
        return true;
    });
    // Fed in uneven blocks: runs must not depend on where a read ends.
    for (size_t at = 0; at < content.size(); at += 37)
        scanner.feed(reinterpret_cast<const unsigned char*>(content.data()) + at, std::min<size_t>(37, content.size() - at));
    // A run that reaches the end of the content has no byte after it to close it. Only this call
    // can hand it over.
    scanner.finish();
    return runs;
}

// Compares the scanner with the real tool on about 200,000 bytes. The fixed seed gives the same
// bytes each time, so a mismatch can be repeated.
TEST(VersionSearch, RunsMatchGnuStrings)
{
    TSL::Test::TempDir dir("brindo-lib");
    // Pseudo-random bytes, mostly text, with tabs, DEL, high bytes and line ends.
    std::mt19937 rng(35);
    std::string content;
    const char oddBytes[] = {'\t', '\x7f', '\x80', '\xff', '\n', '\0', '\r', ' '};
    for (int i = 0; i < 200000; ++i) {
        const unsigned v = rng() % 100;
        // 80 of 100 draws give a visible character from 0x21 to 0x7E, which makes runs of very
        // different lengths. The rest pick an odd byte: tab and space continue a run, the other
        // six end it.
        content.push_back(v < 80 ? static_cast<char>(0x21 + rng() % 94) : oddBytes[v % sizeof oddBytes]);
    }
    content += "three\x01" "AIQ\x01" "AIQ v1.0\tend";
    WriteFile(dir.file("lib.so"), content);
    const std::vector<std::string> runs = OurRuns(content);
    EXPECT_EQ(runs, GnuStrings(dir.file("lib.so")));
    // The tail appended above ends in a run with a tab inside and nothing after it. The bare AIQ
    // before it has only 3 characters and must not be reported.
    EXPECT_EQ(runs.back(), "AIQ v1.0\tend");
}

// Three of the five texts count: the mark may stand anywhere in a line, so xAIQ v2 matches, and a
// repeated line is not merged. AIQ alone is too short to be a run, and noise has no mark.
TEST(VersionSearch, FirstOrEveryVersionLineAsGnuStringsAndGrepFindThem)
{
    TSL::Test::TempDir root("brindo-root");
    const std::string path = root.path() + "/usr/lib/librkaiq.so";
    WriteFile(path, Library({"AIQ v5.0x1.0 build\tA", "noise", "AIQ", "AIQ v5.0x1.0 build\tA", "xAIQ v2"}));
    const std::vector<std::string> all = GnuStrings(path, "AIQ v");
    ASSERT_EQ(all.size(), 3u);
    SysOps ops(root.path());
    for (const bool listAll : {false, true}) {
        DumpVersion version(ops, std::nullopt);
        version.setListAll(listAll);
        std::string lines;
        // With listAll off, only the first matching line is expected; with it on, all three in
        // file order.
        for (size_t i = 0; i < (listAll ? all.size() : 1); ++i)
            lines += all[i] + "\n";
        EXPECT_EQ(version.text(), "dumpsys version:v2.2\n\n" + Heading("librkaiq version") + lines + "\n") << listAll;
    }
}

// The first part is 5 + 4090 = 4095 characters. The X at offset 4095 is dropped, and the second
// part starts at 4096 with the 904 characters left. Both parts begin with the mark, so the search
// counts 2 lines where strings prints one.
TEST(VersionSearch, RunLongerThan4095IsCutAndTheNextByteDropped)
{
    TSL::Test::TempDir root("brindo-root");
    const std::string path = root.path() + "/lib/librkaiq.so";
    // 5,000 characters with the mark at the start of both parts the cut makes.
    std::string run = "AIQ v" + std::string(4090, 'a') + "X" + "AIQ v" + std::string(5000 - 4101, 'b');
    ASSERT_EQ(run.size(), 5000u);
    WriteFile(path, Library({run}));
    std::string text;
    EXPECT_EQ(DumpVersion::SearchLibrary(path, true, &text), 2);
    EXPECT_EQ(text, run.substr(0, 4095) + "\n" + run.substr(4096) + "\n");
    // strings prints the whole run.
    EXPECT_EQ(GnuStrings(path, "AIQ v"), std::vector<std::string>{run});
}

// Each of these yields 0 lines and must leave the text alone. The same string goes through all the
// calls, so the one check at the end covers them together.
TEST(VersionSearch, FilesThatCannotBeSearched)
{
    TSL::Test::TempDir root("brindo-root");
    std::string text;
    EXPECT_EQ(DumpVersion::SearchLibrary(root.file("missing.so"), true, &text), 0);
    mkdir(root.file("dir.so").c_str(), 0755);
    EXPECT_EQ(DumpVersion::SearchLibrary(root.file("dir.so"), true, &text), 0);
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A blocked
    // search would hang the whole test program.
    ASSERT_EQ(mkfifo(root.file("fifo.so").c_str(), 0644), 0);
    EXPECT_EQ(DumpVersion::SearchLibrary(root.file("fifo.so"), true, &text), 0) << "a FIFO must not block";
    WriteFile(root.file("none.so"), Library({"no mark here", "AIQ"}));
    EXPECT_EQ(DumpVersion::SearchLibrary(root.file("none.so"), true, &text), 0);
    EXPECT_EQ(text, "");
}

struct SearchCase {
    const char* name;
    std::optional<std::string> ldLibraryPath;
    std::vector<std::pair<std::string, std::string>> files;   // path under the root, version text
    std::string found;                                        // the line printed
};

class SearchOrderTest : public testing::TestWithParam<SearchCase> {};

// Runs the whole program, so the variable's value, the table order and the printed frame are
// checked together. When nothing is found, the heading and the blank line still appear and the
// status stays 0.
TEST_P(SearchOrderTest, ProgramPrintsTheFirstLibraryFound)
{
    const SearchCase& c = GetParam();
    TSL::Test::TempDir root("brindo-root");
    for (const auto& [path, version] : c.files)
        WriteFile(root.path() + path, Library({version}));
    // A case without a value removes LD_LIBRARY_PATH from the child, so a setting on the host
    // cannot add directories to the search.
    EnvChanges env = {{"BRINDO_ROOT", root.path()}, {"LD_LIBRARY_PATH", c.ldLibraryPath}};
    const ChildResult r = RunBrindo({"version"}, env);
    EXPECT_EQ(r.out, "dumpsys version:v2.2\n\n" + Heading("librkaiq version") + (c.found.empty() ? "" : c.found + "\n") + "\n");
    EXPECT_EQ(r.status, 0);
}

// Most cases place two libraries with different texts, so the printed line tells which file was
// used. In BuiltInOrder, /oem/usr/lib stands third in the table and /system/lib sixth, so AIQ v3
// is printed although AIQ v6 exists. The table's empty entries are searched too, which is how a
// library directly under the root is found.
INSTANTIATE_TEST_SUITE_P(
    Directories, SearchOrderTest,
    testing::Values(
        SearchCase{"EnvironmentBeforeBuiltIn", "/opt/a:/opt/b",
                   {{"/opt/b/librkaiq.so", "AIQ v2 b"}, {"/lib/librkaiq.so", "AIQ v1 lib"}}, "AIQ v2 b"},
        SearchCase{"FirstEnvironmentDirectoryFirst", "/opt/a:/opt/b",
                   {{"/opt/b/librkaiq.so", "AIQ v2 b"}, {"/opt/a/librkaiq.so", "AIQ v3 a"}}, "AIQ v3 a"},
        SearchCase{"BuiltInOrder", std::nullopt,
                   {{"/system/lib/librkaiq.so", "AIQ v6"}, {"/oem/usr/lib/librkaiq.so", "AIQ v3"}}, "AIQ v3"},
        // A file without the mark does not end the search.
        SearchCase{"FileWithoutMarkIsPassedOver", "/opt/a",
                   {{"/opt/a/librkaiq.so", "no version"}, {"/usr/lib/librkaiq.so", "AIQ v4"}}, "AIQ v4"},
        SearchCase{"EmptyEntriesGiveTheRootFile", std::nullopt, {{"/librkaiq.so", "AIQ v0 root"}}, "AIQ v0 root"},
        SearchCase{"NothingFound", "/opt/a", {}, ""}),
    [](const testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

// Options are read in full before the dump starts, so --list works on either side of --version.
// Without it the output stops after the first matching line of the file.
TEST(VersionDump, ListOptionPrintsEveryLine)
{
    TSL::Test::TempDir root("brindo-root");
    WriteFile(root.path() + "/usr/lib/librkaiq.so", Library({"AIQ v1 first", "AIQ v1 second"}));
    const std::string start = "dumpsys version:v2.2\n\n" + Heading("librkaiq version");
    EXPECT_EQ(RunBrindo({"--version"}, {{"BRINDO_ROOT", root.path()}}).out, start + "AIQ v1 first\n\n");
    EXPECT_EQ(RunBrindo({"--list", "--version"}, {{"BRINDO_ROOT", root.path()}}).out,
              start + "AIQ v1 first\nAIQ v1 second\n\n");
    EXPECT_EQ(RunBrindo({"--version", "--list"}, {{"BRINDO_ROOT", root.path()}}).out,
              start + "AIQ v1 first\nAIQ v1 second\n\n");
}

}  // namespace
}  // namespace BrindoTest
