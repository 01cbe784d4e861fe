// Runs the public JSONTestSuite parsing corpus through the JSON document.
#include "Json.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TSLCommon.h"

namespace TSL {
namespace {

namespace fs = std::filesystem;

// y_ files must be accepted as JSON, n_ refused, i_ are left to the parser. The
// document takes only an object at the top level, so a valid array or scalar is
// refused as well. Texts go in as C strings, so a file is read up to its first NUL.
const fs::path kCorpus = fs::path(TSL_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";

struct CorpusFile {
    std::string name;
    std::string text;
};

bool TopLevelIsObject(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && text[first] == '{';
}

class JsonTestSuite : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::is_directory(kCorpus)) {
            GTEST_SKIP() << "JSONTestSuite corpus not found at " << kCorpus
                         << "; it is shared test data beside the project checkout";
        }
    }

    static std::vector<CorpusFile> Files(const std::string& prefix) {
        std::vector<CorpusFile> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(kCorpus)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) != 0 || entry.path().extension() != ".json") {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            files.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
        }
        std::sort(files.begin(), files.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
        return files;
    }
};

TEST_F(JsonTestSuite, RefusesEveryInvalidText) {
    const std::vector<CorpusFile> files = Files("n_");
    ASSERT_FALSE(files.empty());
    for (const CorpusFile& file : files) {
        Json json;
        json.setValue("kept", 1);
        EXPECT_EQ(json.parse(file.text.c_str()), eErrorCodeInvalid) << file.name;
        // An empty text leaves the document as it was; any other refusal empties it.
        EXPECT_STREQ(json.stringify(), file.text.c_str()[0] == '\0' ? R"({"kept":1})" : "{}") << file.name;
    }
}

TEST_F(JsonTestSuite, AcceptsEveryValidObjectAndRefusesOtherTopLevels) {
    const std::vector<CorpusFile> files = Files("y_");
    ASSERT_FALSE(files.empty());
    int objects = 0;
    for (const CorpusFile& file : files) {
        Json json;
        if (!TopLevelIsObject(file.text)) {
            EXPECT_EQ(json.parse(file.text.c_str()), eErrorCodeInvalid) << file.name;
            continue;
        }
        ++objects;
        ASSERT_EQ(json.parse(file.text.c_str()), 0) << file.name;
        // What the document writes reads back to the same text.
        const std::string written = json.stringify();
        Json again;
        ASSERT_EQ(again.parse(written.c_str()), 0) << file.name << ": " << written;
        EXPECT_EQ(again.stringify(), written) << file.name;
    }
    EXPECT_GT(objects, 0);
}

TEST_F(JsonTestSuite, RecordsImplementationDefinedTexts) {
    const std::vector<CorpusFile> files = Files("i_");
    ASSERT_FALSE(files.empty());
    for (const CorpusFile& file : files) {
        Json json;
        const int result = json.parse(file.text.c_str());
        if (!TopLevelIsObject(file.text)) {
            EXPECT_EQ(result, eErrorCodeInvalid) << file.name;
        } else {
            EXPECT_TRUE(result == 0 || result == eErrorCodeInvalid) << file.name << ": " << result;
        }
        RecordProperty(file.name, result == 0 ? "accepted" : "refused");
        std::cout << (result == 0 ? "accepted " : "refused  ") << file.name << "\n";
    }
}

}  // namespace
}  // namespace TSL
