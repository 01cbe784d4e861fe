// Fuzzes brindo's request text with arbitrary words: every request that is built fits its body and its JSON gives the words back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "DumpApp.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The type test comes first because rapidjson's string accessors require a string value; comparing
// length before memcmp keeps the read within both buffers.
bool SameString(const rapidjson::Value& v, const std::string& word)
{
    return v.IsString() && v.GetStringLength() == word.size() && memcmp(v.GetString(), word.data(), word.size()) == 0;
}

}  // namespace

// Byte 0 chooses module or uri mode; the rest are words separated by zero bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool moduleMode = (data[0] & 1) != 0;
    std::vector<std::string> words;
    std::string word;
    // Empty words are kept: after byte 0, the bytes 'a', 0, 0, 'b' give "a", "" and "b".
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    // The last word has no terminator, so it is added here; a lone mode byte gives no words, while
    // a single zero after it gives two empty ones.
    if (size > 1)
        words.push_back(word);

    const std::string json = DumpApp::BuildArgsJson(moduleMode, false, words);
    // '#' delimits the JSON inside the body, so one within a word must not appear raw.
    Check(json.find('#') == std::string::npos);
    std::vector<char> body;
    if (!DumpApp::BuildRequest("dump", json, &body)) {
        // The fixed text takes 17 bytes, so refusal is allowed only from 1007 bytes of JSON; 1006
        // still leaves room for the terminating zero.
        Check(json.size() + strlen("/cam/rkaiq/dump##") >= 1024);
        return 0;
    }
    Check(body.size() == 1024);
    // Reading body as a C string also proves that a zero follows the closing '#'.
    Check(std::string(body.data()) == "/cam/rkaiq/dump#" + json + "#");
    if (words.empty()) {
        Check(json.empty());
        return 0;
    }

    rapidjson::Document doc;
    Check(!doc.Parse(json.c_str(), json.size()).HasParseError() && doc.IsObject());
    if (moduleMode) {
        Check(SameString(doc["module"], words[0]));
        // For words a, b, c, module is a and moduleArgs is [b, c]; a lone module must omit the
        // array.
        Check(doc.HasMember("moduleArgs") == (words.size() > 1));
        if (words.size() > 1) {
            const auto& args = doc["moduleArgs"];
            Check(args.IsArray() && args.Size() == words.size() - 1);
            for (rapidjson::SizeType i = 0; i < args.Size(); ++i)
                Check(SameString(args[i], words[i + 1]));
        }
    } else {
        const auto& args = doc["uriArgs"];
        Check(args.IsArray() && args.Size() == words.size());
        for (rapidjson::SizeType i = 0; i < args.Size(); ++i)
            Check(SameString(args[i], words[i]));
    }
    return 0;
}
