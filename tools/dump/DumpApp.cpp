// brindo's application object: options, the request to the dump service, and the framed output.
#include "DumpApp.h"

#include "DumpExit.h"
#include "DumpText.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Service name first, then the JSON arguments, both closed by the separator: a service x asked for
// everything gives /cam/rkaiq/x#{"module":"all"}#.
constexpr const char* kRequestFormat = "/cam/rkaiq/%s#%s#";
// The request's field separator, never sent inside a field.
constexpr char kFieldSeparator = '#';
constexpr int kRuleWidth = 79;

// The codes start at 1000 to stay clear of character values, among them the '?' that getopt_long
// returns for an option it does not know.
enum OptionCode : int {
    kOptionUri = 1000,
    kOptionVersion,
    kOptionList,
    kOptionFreq,
    kOptionMem,
    kOptionHelp,
};

const option kOptions[] = {
    {"uri", required_argument, nullptr, kOptionUri},
    {"version", no_argument, nullptr, kOptionVersion},
    {"list", no_argument, nullptr, kOptionList},
    {"freq", no_argument, nullptr, kOptionFreq},
    {"mem", no_argument, nullptr, kOptionMem},
    {"help", no_argument, nullptr, kOptionHelp},
    {nullptr, 0, nullptr, 0},
};

// A positive number of milliseconds, at most the limit; 0 when the text is none.
long ParseMillis(const char* text, long limit)
{
    // strtol sets errno on overflow but does not clear it, so it is zeroed first. The end pointer
    // catches trailing text: "250ms" stops at the m and gives 0, as does "0" itself, which is why
    // 0 can stand for failure.
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > limit)
        return 0;
    return value;
}

std::string Rule()
{
    return std::string(kRuleWidth, '-') + "\n";
}

}  // namespace

DumpSettings DumpSettings::FromEnvironment()
{
    DumpSettings settings;
    // An empty endpoint or timeout counts as unset and keeps the default, while an empty root is
    // taken as given. A timeout that does not parse is reported and leaves the default in place.
    if (const char* endpoint = getenv("BRINDO_ENDPOINT"); endpoint && *endpoint)
        settings.endpoint = endpoint;
    if (const char* root = getenv("BRINDO_ROOT"))
        settings.root = root;
    if (const char* timeout = getenv("BRINDO_TIMEOUT_MS"); timeout && *timeout) {
        if (const long ms = ParseMillis(timeout, kMaxTimeoutMs))
            settings.timeoutMs = static_cast<int>(ms);
        else
            fprintf(stderr, "BRINDO_TIMEOUT_MS: \"%s\" is no number of milliseconds from 1 to %ld; using %d\n",
                    timeout, kMaxTimeoutMs, settings.timeoutMs);
    }
    if (const char* libraryPath = getenv("LD_LIBRARY_PATH"))
        settings.ldLibraryPath = libraryPath;
    return settings;
}

// After the move the settings must be read from mSettings, not from the parameter. Members are
// initialised in the order the class declares them, so mSettings has to come before mOps, and mOps
// before memory and version, which are handed a reference to it.
DumpApp::DumpApp(DumpSettings settings)
    : mSettings(std::move(settings)),
      mOps(std::make_unique<SysOps>(mSettings.root)),
      client(std::make_unique<DumpClient>(mSettings.timeoutMs)),
      memory(std::make_unique<DumpMemory>(*mOps)),
      version(std::make_unique<DumpVersion>(*mOps, mSettings.ldLibraryPath))
{
}

DumpApp::~DumpApp() = default;

std::string DumpApp::JsonString(const std::string& word)
{
    std::string out = "\"";
    for (const char c : word) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || c == kFieldSeparator) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\u%04x", u);
                out += escaped;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string DumpApp::BuildArgsJson(bool moduleMode, bool noArguments, const std::vector<std::string>& words)
{
    const auto list = [](std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
        std::string text;
        for (auto it = from; it != to; ++it) {
            if (it != from)
                text += ",";
            text += JsonString(*it);
        }
        return text;
    };
    // This test comes first because the word list is empty in this case too. Otherwise no words
    // give an empty text, words a and b after a service name give {"uriArgs":["a","b"]}, and in
    // module mode they give {"module":"a", "moduleArgs":["b"]}.
    if (noArguments)
        return "{\"module\":" + JsonString("all") + "}";
    if (words.empty())
        return "";
    if (!moduleMode)
        return "{\"uriArgs\":[" + list(words.begin(), words.end()) + "]}";
    std::string json = "{\"module\":" + JsonString(words.front());
    if (words.size() > 1)
        json += ", \"moduleArgs\":[" + list(words.begin() + 1, words.end()) + "]";
    return json + "}";
}

bool DumpApp::BuildRequest(const std::string& serviceName, const std::string& argsJson, std::vector<char>* body)
{
    // The first call measures only. Its result leaves out the closing NUL, so a length equal to
    // kRequestBodySize is already too long. On failure the body is untouched.
    const int needed = snprintf(nullptr, 0, kRequestFormat, serviceName.c_str(), argsJson.c_str());
    if (needed < 0 || needed >= DumpClient::kRequestBodySize)
        return false;
    // The body is sent at its full fixed size, so the bytes after the text are zeros.
    body->assign(DumpClient::kRequestBodySize, '\0');
    snprintf(body->data(), body->size(), kRequestFormat, serviceName.c_str(), argsJson.c_str());
    return true;
}

bool DumpApp::parseOptions(int argc, char** argv)
{
    // 0 starts glibc's parser afresh; '+' stops at the first word that is no option.
    optind = 0;
    opterr = 1;
    for (;;) {
        const int code = getopt_long(argc, argv, "+", kOptions, nullptr);
        if (code == -1)
            break;
        switch (code) {
        case kOptionUri:
            serviceName = optarg;
            moduleMode = false;
            // Every word after the service name is the service's own.
            mFirstWord = optind;
            // Leaving the loop here keeps later options from being parsed: in "--uri x --list" the
            // --list becomes a word for service x.
            return true;
        case kOptionVersion: versionDump = true; break;
        case kOptionList: listAll = true; break;
        case kOptionFreq: freq = true; break;
        case kOptionMem: mem = true; break;
        case kOptionHelp:
            fputs(kUsage, stderr);
            return false;
        // An unknown option prints the usage but does not end the run; parsing goes on with the
        // next word. A false return is kept for --help.
        default:
            // getopt_long has printed its complaint.
            fputs("\n", stderr);
            fputs(kUsage, stderr);
            break;
        }
    }
    mFirstWord = optind;
    return true;
}

int DumpApp::run(int argc, char** argv)
{
    if (!parseOptions(argc, argv))
        return kExitOk;
    // The order sets which option wins when several are given: freq, then mem, then version.
    if (freq)
        return memory->dumpClock(mSettings.outFd);
    if (mem)
        return memory->dumpMemory(mSettings.outFd);
    version->setListAll(listAll);
    if (versionDump)
        return version->dump(mSettings.outFd);

    // This looks at the command line itself, not at the words left over. With --list alone there
    // are no words, yet the request carries empty arguments instead of the module "all".
    const bool noArguments = argc <= 1;
    if (!noArguments && strcmp(argv[1], "version") == 0)
        return version->dump(mSettings.outFd);

    // The min keeps the range from starting past its end.
    std::vector<std::string> words(argv + std::min(mFirstWord, argc), argv + argc);
    // moduleName labels the frame around the output and is cut to kModuleNameLimit; the request is
    // built from the full words and service name.
    if (noArguments)
        moduleName = "all";
    else if (moduleMode && !words.empty())
        moduleName = words.front().substr(0, kModuleNameLimit);
    else if (!moduleMode)
        moduleName = serviceName.substr(0, kModuleNameLimit);
    return dumpService(words, noArguments);
}

int DumpApp::dumpService(const std::vector<std::string>& words, bool noArguments)
{
    // The service name goes into the request as it is, without the escaping the words get, so a
    // separator in it has to be refused.
    if (serviceName.find(kFieldSeparator) != std::string::npos) {
        fprintf(stderr, "start: the service name must not contain '%c'\n", kFieldSeparator);
        return kExitServiceFailed;
    }
    argsJson = BuildArgsJson(moduleMode, noArguments, words);
    std::vector<char> request;
    if (!BuildRequest(serviceName, argsJson, &request)) {
        fprintf(stderr, "start: the request does not fit in %d bytes; use shorter words\n",
                DumpClient::kRequestBodySize - 1);
        return kExitServiceFailed;
    }

    client->connectService(mSettings.endpoint);
    bool served = false;
    std::string notice;
    if (!client->sendDump(DumpClient::kRequestId, request.data(), DumpClient::kRequestBodySize)) {
        notice = "start: Confirm RKAIQ has been initialized and running?\n";
    } else if (client->receiveDumpMessage(&replyId, &replySize)) {
        served = client->receiveDump(&payload, replySize);
    }
    client->close();

    // The frame is written even when no reply came, with nothing between header and footer. A
    // failed write decides the exit code ahead of a failed service.
    if (!WriteAll(mSettings.outFd, notice) || !writeFramed(served ? &payload : nullptr)) {
        fprintf(stderr, "Failed to write while dumping service %s: %s\n", moduleName.c_str(), strerror(errno));
        return kExitWriteFailed;
    }
    payload.clear();
    return served ? kExitOk : kExitServiceFailed;
}

bool DumpApp::writeFramed(const std::vector<char>* body)
{
    const std::string header = Rule() + "DUMP OF SERVICE " + moduleName + ":\n";
    const std::string footer = Rule() + "END DUMP OF SERVICE " + moduleName + ":\n";
    // A null body stands for no reply. The chain stops at the first failed write, so no footer
    // follows a body that was cut off.
    return WriteAll(mSettings.outFd, header) && (body == nullptr || WriteAll(mSettings.outFd, body->data(), body->size())) &&
           WriteAll(mSettings.outFd, footer);
}
