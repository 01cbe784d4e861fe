// brindo against a fake dump service: the request bytes for each command line, and each service behaviour's output and status.
#include "BrindoChild.h"

#include "DumpApp.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace BrindoTest {
namespace {

// The length is given because the bytes hold zeros: built from the literal alone, the string would
// end after its first byte.
const std::string kHeader("\x05\x00\x00\x00\x00\x04\x00\x00", 8);

// The request text: what comes after the 8-byte header up to the first zero byte; the
// rest of the 1,024-byte body must be zeros.
std::string RequestText(const std::string& request)
{
    // EXPECT rather than ASSERT, since the ASSERT macros need a function that returns void. A
    // mismatch is recorded and the text is still handed back to the caller.
    EXPECT_EQ(request.size(), FakeDumpService::kRequestSize);
    EXPECT_EQ(request.substr(0, 8), kHeader);
    const std::string body = request.substr(8);
    const size_t end = body.find('\0');
    EXPECT_NE(end, std::string::npos);
    // The search starts at the terminator itself and runs to the end of the body. With no
    // terminator, end is npos: the check above fails, and substr then returns the whole body.
    EXPECT_EQ(body.find_first_not_of('\0', end), std::string::npos) << "padding is not all zeros";
    return body.substr(0, end);
}

// ---- Command lines → request, header name and which dump runs -------------------------

struct RequestCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters and digits.
    const char* name;
    std::vector<std::string> args;
    std::string request;   // request text
    std::string module;    // name in the header and footer
};

// Holds no state: each case starts its own service and its own process, so the cases don't depend
// on their order.
class RequestTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestTest, SendsTheRequestAndFramesTheReplyUnderItsName)
{
    const RequestCase& c = GetParam();
    // The false selects TCP, as in BehaviourTest, where the same argument is false for the cases
    // named "Tcp…".
    FakeDumpService service(false, Behaviour::kReply, "module text\n");
    const ChildResult r = RunBrindo(c.args, {{"BRINDO_ENDPOINT", service.endpoint()}});
    EXPECT_EQ(RequestText(service.request()), c.request);
    EXPECT_EQ(r.out, Framed(c.module, "module text\n"));
    EXPECT_EQ(r.status, 0) << r.err;
}

// A request is a path, '#', an optional JSON object and a closing '#', so a command line with
// nothing to pass ends in "##". The first plain word is the module and the rest become moduleArgs:
// "awb -v 2" gives module awb with "-v" and "2". With --uri the service name replaces "dump" in
// the path and also names the frame. The frame shows a module name raw, as a"b, while the request
// carries it escaped.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RequestTest,
    testing::Values(
        RequestCase{"NoArguments", {}, "/cam/rkaiq/dump#{\"module\":\"all\"}#", "all"},
        RequestCase{"Module", {"ae"}, "/cam/rkaiq/dump#{\"module\":\"ae\"}#", "ae"},
        RequestCase{"ModuleWithArguments", {"awb", "-v", "2"},
                    "/cam/rkaiq/dump#{\"module\":\"awb\", \"moduleArgs\":[\"-v\",\"2\"]}#", "awb"},
        RequestCase{"UriWithArgument", {"--uri", "isp", "stats"}, "/cam/rkaiq/isp#{\"uriArgs\":[\"stats\"]}#", "isp"},
        // Option parsing ends at the service name: --freq is the service's own word.
        RequestCase{"UriTakesLaterOptionsAsWords", {"--uri=isp", "--freq", "x"},
                    "/cam/rkaiq/isp#{\"uriArgs\":[\"--freq\",\"x\"]}#", "isp"},
        RequestCase{"UriAlone", {"--uri", "isp"}, "/cam/rkaiq/isp##", "isp"},
        RequestCase{"OnlyOptions", {"--list"}, "/cam/rkaiq/dump##", ""},
        // Parsing stops at the first word: later options are module arguments.
        RequestCase{"OptionAfterModuleIsAnArgument", {"ae", "--mem"},
                    "/cam/rkaiq/dump#{\"module\":\"ae\", \"moduleArgs\":[\"--mem\"]}#", "ae"},
        RequestCase{"VersionNotFirstIsAModule", {"--list", "version"}, "/cam/rkaiq/dump#{\"module\":\"version\"}#",
                    "version"},
        // Quotes, backslashes, control bytes and the field separator stay inside their strings.
        RequestCase{"WordsAreEscaped", {"a\"b", "c\\d", "e\tf#g"},
                    "/cam/rkaiq/dump#{\"module\":\"a\\\"b\", \"moduleArgs\":[\"c\\\\d\",\"e\\tf\\u0023g\"]}#",
                    "a\"b"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// Complements the literal strings of RequestTest: here a JSON parser undoes the escaping, so the
// test holds whichever valid escape is chosen for a character.
TEST(Request, EscapedWordsComeBackWholeFromTheJson)
{
    // The first word is the module and the other five its arguments. None holds a zero byte, so
    // comparing through GetString, which ends at a zero, loses nothing.
    const std::vector<std::string> words = {"mod\"ule", "back\\slash", "line\nend", "hash#", "\x01\x1f", "ü"};
    FakeDumpService service(false, Behaviour::kReply, "");
    RunBrindo(words, {{"BRINDO_ENDPOINT", service.endpoint()}});
    const std::string text = RequestText(service.request());
    const std::string prefix = "/cam/rkaiq/dump#";
    // These two checks must stop the test on failure, because the cut below assumes both the
    // prefix and one closing '#'.
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    ASSERT_EQ(text.back(), '#');
    const std::string json = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    // A raw '#' inside the JSON would end the field early, so the words' own '#' must appear in
    // escaped form.
    EXPECT_EQ(json.find('#'), std::string::npos);
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(json.c_str()).HasParseError()) << json;
    EXPECT_EQ(doc["module"].GetString(), words[0]);
    const auto& args = doc["moduleArgs"].GetArray();
    // Fatal, as the loop below indexes words by the size of args.
    ASSERT_EQ(args.Size(), words.size() - 1);
    for (rapidjson::SizeType i = 0; i < args.Size(); ++i)
        EXPECT_EQ(args[i].GetString(), words[i + 1]);
}

// The body has 1,024 bytes and needs one zero at its end, so 1,023 characters of text fit. Less
// the 30 around the word, that leaves 993 for the module: 993 is sent, 994 is refused.
TEST(Request, LongestRequestIsSentAndOneMoreIsRefusedBeforeConnecting)
{
    // "/cam/rkaiq/dump#{"module":"…"}#" is 30 characters around the module word.
    const size_t fits = 1023 - std::string("/cam/rkaiq/dump#{\"module\":\"\"}#").size();
    {
        FakeDumpService service(false, Behaviour::kReply, "ok");
        const ChildResult r = RunBrindo({std::string(fits, 'm')}, {{"BRINDO_ENDPOINT", service.endpoint()}});
        EXPECT_EQ(RequestText(service.request()).size(), 1023u);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Each case is too long in its own way: 994 plain characters, one over; an overlong argument
    // after a short module; and 993 / 2 + 1 = 497 quotes, which become 994 characters once
    // escaped. The last fails if the length is measured before escaping.
    for (const std::vector<std::string>& args : {std::vector<std::string>{std::string(fits + 1, 'm')},
                                                  std::vector<std::string>{"m", std::string(1100, 'a')},
                                                  // Escaping doubles each quote.
                                                  std::vector<std::string>{std::string(fits / 2 + 1, '"')}}) {
        // A new service for each case, so that connected() speaks of this run alone.
        FakeDumpService service(false, Behaviour::kReply, "ok");
        const ChildResult r = RunBrindo(args, {{"BRINDO_ENDPOINT", service.endpoint()}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("does not fit"), std::string::npos) << r.err;
        // The size check must come before the connection: the service sees nothing of a refused
        // request.
        EXPECT_FALSE(service.connected());
    }
}

// The limit belongs to the header and footer only. The request must still carry all 300
// characters, or the service would be asked for another module.
TEST(Request, ModuleNameInTheFrameIsCutTo255Characters)
{
    const std::string module(300, 'x');
    FakeDumpService service(false, Behaviour::kReply, "p");
    const ChildResult r = RunBrindo({module}, {{"BRINDO_ENDPOINT", service.endpoint()}});
    EXPECT_NE(RequestText(service.request()).find(module), std::string::npos);
    EXPECT_EQ(r.out, Framed(module.substr(0, 255), "p"));
}

// A wrong option is not fatal: the complaint and the usage go to standard error, while the dump
// and status 0 are those of a plain "ae".
TEST(Request, UnknownOptionIsReportedWithUsageAndTheModuleStillDumped)
{
    FakeDumpService service(false, Behaviour::kReply, "data");
    const ChildResult r = RunBrindo({"--bogus", "ae"}, {{"BRINDO_ENDPOINT", service.endpoint()}});
    EXPECT_EQ(RequestText(service.request()), "/cam/rkaiq/dump#{\"module\":\"ae\"}#");
    EXPECT_EQ(r.out, Framed("ae", "data"));
    EXPECT_EQ(r.status, 0);
    // Compared whole, so that any further message on standard error fails the test too.
    EXPECT_EQ(r.err, std::string(BRINDO_PROGRAM) + ": unrecognized option '--bogus'\n\n" + DumpApp::kUsage);
}

// The option without its value is dropped after the complaint, which leaves the same request as a
// command line of options alone.
TEST(Request, UriWithoutItsNameIsReportedAndNothingElseChanges)
{
    FakeDumpService service(false, Behaviour::kReply, "data");
    const ChildResult r = RunBrindo({"--uri"}, {{"BRINDO_ENDPOINT", service.endpoint()}});
    EXPECT_EQ(RequestText(service.request()), "/cam/rkaiq/dump##");
    EXPECT_EQ(r.err, std::string(BRINDO_PROGRAM) + ": option '--uri' requires an argument\n\n" + DumpApp::kUsage);
}

// A '#' in a word is escaped inside its JSON string, but the service name stands in the path,
// outside the JSON, where a '#' would end the field. So it is refused with status 2 before any
// connection is made.
TEST(Request, ServiceNameHoldingTheSeparatorIsRefused)
{
    FakeDumpService service(false, Behaviour::kReply, "data");
    const ChildResult r = RunBrindo({"--uri", "a#b"}, {{"BRINDO_ENDPOINT", service.endpoint()}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(service.connected());
}

// ---- Options that print locally or only the usage --------------------------------------

struct LocalCase {
    const char* name;
    std::vector<std::string> args;
    // Only the beginning is compared, so whatever follows the heading or the version line is not
    // pinned.
    const char* starts;   // the output begins so; nullptr: no output at all
    bool usage;           // the usage text on standard error
};

// Every case must finish without contacting the service, although one is running and its endpoint
// is passed.
class LocalChoiceTest : public testing::TestWithParam<LocalCase> {};

TEST_P(LocalChoiceTest, NeverAsksTheService)
{
    const LocalCase& c = GetParam();
    // An empty directory, used both as BRINDO_ROOT and as the whole PATH, so programs installed on
    // the test machine can't be found through PATH and alter the output.
    TSL::Test::TempDir root("brindo-root");
    FakeDumpService service(false, Behaviour::kReply, "data");
    const ChildResult r = RunBrindo(c.args, {{"BRINDO_ENDPOINT", service.endpoint()},
                                             {"BRINDO_ROOT", root.path()},
                                             {"PATH", root.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.starts) {
        EXPECT_EQ(r.out.substr(0, strlen(c.starts)), c.starts) << r.out;
    } else {
        EXPECT_EQ(r.out, "");
    }
    // Checks both directions: the usage must be there when the case asks for it and absent when it
    // doesn't.
    EXPECT_EQ(r.err.find(DumpApp::kUsage) != std::string::npos, c.usage) << r.err;
    EXPECT_FALSE(service.connected());
}

// With several options given, their order on the command line doesn't decide what comes first:
// help goes before freq, freq before mem and mem before version. "--mem --freq" therefore starts
// with the cpu freq heading. The bare word "version" counts only as the first argument; after
// "--list" it is a module name, as RequestTest shows.
INSTANTIATE_TEST_SUITE_P(
    Options, LocalChoiceTest,
    testing::Values(LocalCase{"Help", {"--help"}, nullptr, true},
                    LocalCase{"HelpAfterOtherOptions", {"--freq", "--help"}, nullptr, true},
                    LocalCase{"FreqBeforeMem", {"--mem", "--freq"}, "-----------------  cpu freq  ", false},
                    LocalCase{"Mem", {"--mem"}, "-----------------  memory info  ", false},
                    LocalCase{"VersionOption", {"--version"}, "dumpsys version:v2.2\n\n", false},
                    LocalCase{"VersionWord", {"version"}, "dumpsys version:v2.2\n\n", false},
                    LocalCase{"MemBeforeVersion", {"--version", "--mem"}, "-----------------  memory info  ", false}),
    [](const testing::TestParamInfo<LocalCase>& info) { return info.param.name; });

// ---- Service behaviours → output and status -------------------------------------------

struct BehaviourCase {
    const char* name;
    Behaviour behaviour;
    std::string payload;
    // When false the header and footer are still expected, with nothing between them.
    bool printed;          // the payload appears between header and footer
    int status;
    // An empty string is found in any text, so the cases with "" make no demand on standard error.
    const char* message;   // on standard error
};

// A payload with every byte value, zeros included.
std::string AllBytes()
{
    std::string s;
    // The counter is an int because an 8-bit one would wrap and never reach 256.
    for (int i = 0; i < 256; ++i)
        s.push_back(static_cast<char>(i));
    return s;
}

// The bool picks the kind of endpoint, so each of the eight behaviours runs over TCP and over a
// local socket, 16 tests in all.
class BehaviourTest : public testing::TestWithParam<std::tuple<bool, BehaviourCase>> {};

TEST_P(BehaviourTest, OutputAndStatus)
{
    const auto& [local, c] = GetParam();
    FakeDumpService service(local, c.behaviour, c.payload);
    // The short time-out keeps the Silent case quick, and its expected message quotes the same 300
    // ms, so the two must change together.
    const ChildResult r = RunBrindo({"ae"}, {{"BRINDO_ENDPOINT", service.endpoint()}, {"BRINDO_TIMEOUT_MS", "300"}});
    // Framed is compared byte for byte: a payload handled as a C string would break the Canned
    // case at its first byte, which is zero.
    EXPECT_EQ(r.out, Framed("ae", c.printed ? c.payload : ""));
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

// Failures of the service or its reply give status 2, and bytes that did arrive are not printed:
// ShortBody sends "partial" yet expects an empty frame. Large is 1,048,576 + 12,345 = 1,060,921
// bytes and succeeds, with its warning on standard error only.
INSTANTIATE_TEST_SUITE_P(
    Replies, BehaviourTest,
    testing::Combine(
        testing::Bool(),
        testing::Values(
            BehaviourCase{"Canned", Behaviour::kReply, AllBytes() + "tail\n", true, 0, ""},
            BehaviourCase{"Empty", Behaviour::kReply, "", true, 0, ""},
            // Above the old reception buffer: warned about and read whole.
            BehaviourCase{"Large", Behaviour::kReply, std::string(0x100000 + 12345, 'L'), true, 0,
                          "Received message size exceeds reception buffer size! "},
            BehaviourCase{"ShortHeader", Behaviour::kShortHeader, "", false, 2, "closed the connection"},
            BehaviourCase{"ShortBody", Behaviour::kShortBody, "partial", false, 2, "closed the connection"},
            BehaviourCase{"HugeLength", Behaviour::kHugeLength, "", false, 2, "refused"},
            BehaviourCase{"CloseAfterRequest", Behaviour::kCloseAfterRequest, "", false, 2, "closed the connection"},
            BehaviourCase{"Silent", Behaviour::kSilent, "", false, 2, "no reply from the service within 300 ms"})),
    [](const testing::TestParamInfo<std::tuple<bool, BehaviourCase>>& info) {
        // Puts the transport before the case name, as in LocalCanned or TcpSilent, which keeps the
        // names of the 16 tests unique.
        return std::string(std::get<0>(info.param) ? "Local" : "Tcp") + std::get<1>(info.param).name;
    });

TEST(Service, HugeLengthIsRefusedAtOnceWithoutTheMemory)
{
    // The service holds the connection for a minute: the tool must give up by itself
    // on the header alone, not wait for the time-out.
    FakeDumpService small(false, Behaviour::kReply, "x");
    // A one-byte reply gives the ordinary peak of the tool. The refused reply may exceed it by 64
    // MiB, far below what the claimed length would cost.
    const ChildResult baseline = RunBrindo({"ae"}, {{"BRINDO_ENDPOINT", small.endpoint()}});
    FakeDumpService huge(false, Behaviour::kHugeLength);
    const ChildResult r = RunBrindo({"ae"}, {{"BRINDO_ENDPOINT", huge.endpoint()}, {"BRINDO_TIMEOUT_MS", "60000"}});
    EXPECT_EQ(r.status, 2);
    // ru_maxrss starts from the test program's own size; a 4 GiB buffer would still show.
    EXPECT_LT(r.maxRssKb, baseline.maxRssKb + 64 * 1024);
}

// The tool's own peak memory while it waits for the rest of a reply that claims length.
long PeakWhileWaiting(uint32_t claimed)
{
    // Declared before the child, so the child is destroyed first, while the service still exists.
    FakeDumpService service(true, Behaviour::kClaimMoreAndHold, std::string(1024, 'a'), claimed);
    // The child is started directly because its memory is read while it runs. The 60 s time-out
    // keeps it waiting for the missing bytes during the measurement.
    BrindoChild child({"ae"}, {{"BRINDO_ENDPOINT", service.endpoint()}, {"BRINDO_TIMEOUT_MS", "60000"}});
    // Measuring earlier could miss the buffer, as the tool might not yet have read the header.
    EXPECT_TRUE(service.waitUntilReplyRead());
    const long peak = child.peakRssKb();
    // A peak of zero or less would make the comparison of the two runs pass without meaning.
    EXPECT_GT(peak, 0);
    return peak;
}

TEST(Service, ReplyClaimingMoreThanItSendsCostsOnlyWhatArrived)
{
    // Just under the cap: accepted, yet only a kilobyte ever comes.
    const long modest = PeakWhileWaiting(2048);
    // Both runs receive the same 1,024 bytes and differ only in the claimed length, so the
    // difference in peak is what the claim costs. Up to 4 MiB is tolerated as noise.
    const long lying = PeakWhileWaiting(DumpClient::kMaxReplySize);
    EXPECT_LT(lying, modest + 4 * 1024) << "the claimed length was allocated up front";

    // Here the service doesn't hold the connection, so the tool sees the reply end early: status
    // 2, and the kilobyte that came is not printed.
    FakeDumpService liar(false, Behaviour::kClaimMore, std::string(1024, 'a'), DumpClient::kMaxReplySize);
    const ChildResult r = RunBrindo({"ae"}, {{"BRINDO_ENDPOINT", liar.endpoint()}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, Framed("ae", ""));
}

// Both sides of the limit: one byte above is refused, the exact cap is read and printed in full.
TEST(Service, LengthAboveTheCapIsRefusedAndAtTheCapRead)
{
    {
        FakeDumpService service(false, Behaviour::kClaimMore, "", DumpClient::kMaxReplySize + 1);
        const ChildResult r = RunBrindo({"ae"}, {{"BRINDO_ENDPOINT", service.endpoint()}});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    }
    {
        const std::string payload(DumpClient::kMaxReplySize, 'c');
        FakeDumpService service(false, Behaviour::kReply, payload);
        const ChildResult r = RunBrindo({"ae"}, {{"BRINDO_ENDPOINT", service.endpoint()}});
        EXPECT_EQ(r.status, 0) << r.err;
        // A plain comparison, because EXPECT_EQ would print both huge strings on a mismatch.
        EXPECT_TRUE(r.out == Framed("ae", payload));
    }
}

// ---- Nothing listening ----------------------------------------------------------------

TEST(Service, NothingListeningOnTcpPrintsTheThreeMessagesAndAnEmptyFrame)
{
    // A port held bound without listening refuses connections and cannot be taken by others.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then reads
    // back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const ChildResult r =
        RunBrindo({"ae"}, {{"BRINDO_ENDPOINT", "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});
    // Closed only after the child has ended, so the port stays held throughout its run.
    close(held);
    // Compared whole, spaces before the line breaks included. The question about RKAIQ goes to
    // standard output, ahead of the frame.
    EXPECT_EQ(r.err, "connect failed, reason: Connection refused \nsendDump: send_message failed\n");
    EXPECT_EQ(r.out, "start: Confirm RKAIQ has been initialized and running?\n" + Framed("ae", ""));
    EXPECT_EQ(r.status, 2);
}

TEST(Service, NothingListeningOnALocalSocket)
{
    TSL::Test::TempDir dir("brindo-nosock");
    // The path lies in a fresh directory where no socket is ever made. Unlike with TCP, the
    // failure is reported by init, and sendDump then finds nothing initialized.
    const ChildResult r = RunBrindo({"ae"}, {{"BRINDO_ENDPOINT", "domain://" + dir.file("none.sock")}});
    EXPECT_EQ(r.err, "init: connect failed \nsendDump: not initialized \n");
    EXPECT_EQ(r.out, "start: Confirm RKAIQ has been initialized and running?\n" + Framed("ae", ""));
    EXPECT_EQ(r.status, 2);
}

// Whatever is wrong with the endpoint, the result has one shape: status 2, the question, and an
// empty frame. A port must be a whole number from 1 to 65535, so a missing one, 0, 65536 and 80x
// all count as missing. Host names are not resolved.
TEST(Service, EndpointsThatCannotBeUsed)
{
    const struct {
        const char* endpoint;
        const char* message;
    } cases[] = {
        {"tcp://127.0.0.1", "Port missing in uri \n"},
        {"tcp://127.0.0.1:0", "Port missing in uri \n"},
        {"tcp://127.0.0.1:65536", "Port missing in uri \n"},
        {"tcp://127.0.0.1:80x", "Port missing in uri \n"},
        {"tcp://localhost:4894", "is no dotted IPv4 address"},
        {"udp://127.0.0.1:4894", "Unknown scheme in uri udp://127.0.0.1:4894\n"},
        {"domain://", "init: connect failed \n"},
    };
    for (const auto& c : cases) {
        const ChildResult r = RunBrindo({"ae"}, {{"BRINDO_ENDPOINT", c.endpoint}});
        EXPECT_EQ(r.status, 2) << c.endpoint;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.endpoint << ": " << r.err;
        EXPECT_EQ(r.out, "start: Confirm RKAIQ has been initialized and running?\n" + Framed("ae", "")) << c.endpoint;
    }
}

TEST(Service, EndpointSplitsLikeAUrl)
{
    const struct {
        const char* uri;
        DumpEndpoint expected;
    } cases[] = {
        {"tcp://127.0.0.1:4894", {"tcp", "127.0.0.1", 4894, ""}},
        {"tcp://10.0.0.2:1/x", {"tcp", "10.0.0.2", 1, "/x"}},
        {"tcp://10.0.0.2:65535", {"tcp", "10.0.0.2", 65535, ""}},
        {"tcp://10.0.0.2:-5", {"tcp", "10.0.0.2", 0, ""}},
        {"domain:///run/dump.sock", {"domain", "", 0, "/run/dump.sock"}},
    };
    for (const auto& c : cases) {
        const DumpEndpoint e = SplitEndpoint(c.uri);
        EXPECT_EQ(e.scheme, c.expected.scheme) << c.uri;
        EXPECT_EQ(e.host, c.expected.host) << c.uri;
        EXPECT_EQ(e.port, c.expected.port) << c.uri;
        EXPECT_EQ(e.path, c.expected.path) << c.uri;
    }
}

// ---- Standard output that cannot be written --------------------------------------------

TEST(Service, ClosedOutputPipeGivesStatus1AndTheMessage)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);   // no reader: every write fails with EPIPE
    FakeDumpService service(false, Behaviour::kReply, "data");
    // The write end becomes the child's standard output. Status 1 is for output that can't be
    // written, apart from the 2 for a service that fails.
    const ChildResult r = RunBrindo({"ae"}, {{"BRINDO_ENDPOINT", service.endpoint()}}, fds[1]);
    close(fds[1]);
    EXPECT_EQ(r.status, 1) << "killed by SIGPIPE or wrong status";
    EXPECT_EQ(r.err, "Failed to write while dumping service ae: Broken pipe\n");
}

TEST(Service, UnusableTimeoutFallsBackToTheDefaultWithAMessage)
{
    FakeDumpService service(false, Behaviour::kReply, "data");
    // "soon" is no number. The tool names the variable on standard error and goes on, so the dump
    // still succeeds with status 0.
    const ChildResult r =
        RunBrindo({"ae"}, {{"BRINDO_ENDPOINT", service.endpoint()}, {"BRINDO_TIMEOUT_MS", "soon"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("BRINDO_TIMEOUT_MS"), std::string::npos);
}

}  // namespace
}  // namespace BrindoTest
