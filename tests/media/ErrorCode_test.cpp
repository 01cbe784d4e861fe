// Media error names and platform error texts: known codes, fallbacks, int codes above INT_MAX, rows in their module.
#include "ErrorCode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using Lookup = const char* (*)(int);

// Pairs a lookup with the table it is checked against, so one loop can serve modules whose tables
// differ in length; rows holds a copy of the table.
struct Module {
    const char* name;
    Lookup lookup;
    std::vector<ErrorMessageRow> rows;
    uint32_t prefix;  // high 16 bits every code of the module carries
    const char* fallback;
};

// The order here is relied on: expectedRows in the last test is matched to these entries by
// position.
std::vector<Module> Modules()
{
    return {
        {"VI", GetVIErrorMessage, {g_viErrorMessages.begin(), g_viErrorMessages.end()}, 0xA008, "Unknown VI error"},
        {"VENC", GetVENCErrorMessage, {g_vencErrorMessages.begin(), g_vencErrorMessages.end()}, 0xA004,
         "Unknown VENC error"},
        {"AI", GetAIErrorMessage, {g_aiErrorMessages.begin(), g_aiErrorMessages.end()}, 0xA00A, "Unknown AI error"},
        {"AO", GetAOErrorMessage, {g_aoErrorMessages.begin(), g_aoErrorMessages.end()}, 0xA00B, "Unknown AO error"},
        {"SYS", GetSYSErrorMessage, {g_sysErrorMessages.begin(), g_sysErrorMessages.end()}, 0xA002,
         "Unknown SYS error"},
    };
}

// -1100 and -1079 lie one step outside the named range on either side, so an off-by-one at an end
// shows up.
TEST(ErrorInformation, NamesTheMediaCodesAndNothingAround)
{
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {0, "iErrorCodeSuccess"},
        {-1099, "iErrorCodeUnknown"},
        {-1098, "iErrorCodeFault"},
        {-1080, "iErrorCodeInvalidValue"},
        {-1100, "UNKNOWN ERROR CODE"},
        {-1079, "UNKNOWN ERROR CODE"},
        {1, "UNKNOWN ERROR CODE"},
        {-998, "UNKNOWN ERROR CODE"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(GetErrorInformation(c.code), c.name) << c.code;
}

TEST(ErrorInformation, EveryCodeFromMinus1099ToMinus1080HasItsOwnName)
{
    // A set keeps equal names once, so two codes sharing a name leave fewer than -1080 - (-1099) +
    // 1 = 20 entries.
    std::set<std::string> names;
    for (int code = -1099; code <= -1080; ++code) {
        const std::string name = GetErrorInformation(code);
        EXPECT_NE(name, "UNKNOWN ERROR CODE") << code;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 20u);
}

TEST(PlatformErrorMessages, KnownCodesPassedAsIntGiveTheirTexts)
{
    struct Case {
        Lookup lookup;
        uint32_t code;
        const char* text;
    } cases[] = {
        {GetVENCErrorMessage, 0xA004800E, "Buffer empty"},
        {GetVENCErrorMessage, 0xA0048001, "Unknown VENC error"},
        {GetVIErrorMessage, 0xA0088007, "Channel not configured"},
        {GetVIErrorMessage, 0xA0088017, "Pipe is not Exist"},
        {GetAIErrorMessage, 0xA00A8041, "AI VQE (Voice Quality Enhancement) error"},
        {GetAOErrorMessage, 0xA00B8005, "AO channel is not Enabled"},
        {GetSYSErrorMessage, 0xA0028010, "System attributes not configured"},
        // A code of one module is unknown to another.
        {GetVIErrorMessage, 0xA004800E, "Unknown VI error"},
        {GetAOErrorMessage, 0xA00A8001, "Unknown AO error"},
    };
    for (const Case& c : cases) {
        // The framework hands its codes back as int: negative values here.
        const int asInt = static_cast<int>(c.code);
        // 0xA004800E is 2684649486 unsigned and -1610317810 as a 32-bit int; the lookup has to
        // match the same bit pattern in either form.
        EXPECT_STREQ(c.lookup(asInt), c.text) << std::hex << c.code;
    }
}

TEST(PlatformErrorMessages, EachModuleFallsBackForZeroAndForeignCodes)
{
    // -1098 has a name in GetErrorInformation but belongs to no platform table, and 0xA0008001
    // carries the prefix 0xA000, which none of these modules uses.
    for (const Module& m : Modules()) {
        for (int code : {0, -1, 1, -1098, static_cast<int>(0xA0008001u)})
            EXPECT_STREQ(m.lookup(code), m.fallback) << m.name << " " << code;
    }
}

TEST(PlatformErrorMessages, EveryRowSitsInItsModuleAndIsFoundByItsLookup)
{
    // One count per entry of Modules(), in the same order; a module added there needs a count
    // here, or index runs past the array.
    const size_t expectedRows[] = {19, 14, 15, 15, 7};
    size_t index = 0;
    for (const Module& m : Modules()) {
        EXPECT_EQ(m.rows.size(), expectedRows[index++]) << m.name;
        std::set<uint32_t> codes;
        for (const ErrorMessageRow& row : m.rows) {
            // For example 0xA004800E >> 16 is 0xA004, the VENC prefix.
            EXPECT_EQ(row.code >> 16, m.prefix) << m.name << " " << std::hex << row.code;
            // insert reports false in second when the code is already in the set, which is how a
            // repeated row is found.
            EXPECT_TRUE(codes.insert(row.code).second) << "duplicate " << std::hex << row.code;
            ASSERT_NE(row.text, nullptr);
            EXPECT_STREQ(m.lookup(static_cast<int>(row.code)), row.text);
            // A row worded like the fallback would let the check above pass even when the lookup
            // had missed the code.
            EXPECT_STRNE(row.text, m.fallback);
        }
    }
}

}  // namespace
