// Tests of the JSON document: parsing, number kinds, edits and their written text.
#include "Json.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "TSLCommon.h"

namespace TSL {
namespace {

// Writes open levels times, then inner, then close levels times, so Nested("[", "]", 2) gives
// "[[]]". The inner text is not counted: an inner of "{}" adds one level beyond the number passed.
std::string Nested(const char* open, const char* close, int levels, const char* inner = "") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += inner;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

// One row of the parse table: the text given, the code parse must return, and the text the
// document must then write. A refused text expects "{}".
struct ParseCase {
    const char* name;
    std::string text;
    int result;
    std::string written;  // stringify after the parse
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ParseCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class JsonParse : public testing::TestWithParam<ParseCase> {};

TEST_P(JsonParse, GivesResultAndText) {
    const ParseCase& c = GetParam();
    Json json;
    // The document starts with a member so that both outcomes are visible. An accepted text must
    // replace it, and a refused one must empty the document; on a fresh document "{}" would prove
    // nothing.
    json.setValue("old", 1);
    EXPECT_EQ(json.parse(c.text.c_str()), c.result);
    // One side is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(json.stringify(), c.written);
}

// The bound counts objects and arrays together, the outermost object included. NestedToTheBound
// wraps "{}" in kMaxNestingDepth - 1 objects, which makes exactly kMaxNestingDepth levels, and
// ObjectsBeyondTheBound has one wrapper more and is refused. In the array rows the outer object
// takes the first level, leaving kMaxNestingDepth - 1 for the arrays. The names become test name
// suffixes, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonParse,
    testing::Values(
        ParseCase{"EmptyObject", "{}", 0, "{}"},
        ParseCase{"MembersInOrder", R"({"b":1,"a":[true,null,"s"],"c":{"d":-2}})", 0,
                  R"({"b":1,"a":[true,null,"s"],"c":{"d":-2}})"},
        ParseCase{"RepeatedNamesKept", R"({"a":1,"a":2})", 0, R"({"a":1,"a":2})"},
        ParseCase{"SurroundingWhitespace", " \t\r\n{ \"a\" : 1 } \t\r\n", 0, R"({"a":1})"},
        ParseCase{"SurrogatePairBecomesUtf8", R"({"s":"\ud83d\ude00"})", 0, "{\"s\":\"\xF0\x9F\x98\x80\"}"},
        ParseCase{"BytesInStringsNotValidated", "{\"s\":\"\xFF\xFE\"}", 0, "{\"s\":\"\xFF\xFE\"}"},
        ParseCase{"NestedToTheBound",
                  Nested("{\"a\":", "}", Json::kMaxNestingDepth - 1, "{}"), 0,
                  Nested("{\"a\":", "}", Json::kMaxNestingDepth - 1, "{}")},
        ParseCase{"ArraysCountTowardsTheBound",
                  "{\"a\":" + Nested("[", "]", Json::kMaxNestingDepth - 1) + "}", 0,
                  "{\"a\":" + Nested("[", "]", Json::kMaxNestingDepth - 1) + "}"},
        ParseCase{"TopLevelArray", "[]", eErrorCodeInvalid, "{}"},
        ParseCase{"TopLevelNumber", "5", eErrorCodeInvalid, "{}"},
        ParseCase{"TopLevelString", "\"{}\"", eErrorCodeInvalid, "{}"},
        ParseCase{"TrailingText", "{} x", eErrorCodeInvalid, "{}"},
        ParseCase{"SecondObject", "{}{}", eErrorCodeInvalid, "{}"},
        ParseCase{"TrailingComma", R"({"a":1,})", eErrorCodeInvalid, "{}"},
        ParseCase{"Comment", "{/* c */}", eErrorCodeInvalid, "{}"},
        ParseCase{"NaN", R"({"a":NaN})", eErrorCodeInvalid, "{}"},
        ParseCase{"SingleQuotes", "{'a':1}", eErrorCodeInvalid, "{}"},
        ParseCase{"FormFeedIsNotWhitespace", "\f{}", eErrorCodeInvalid, "{}"},
        ParseCase{"LoneSurrogate", R"({"s":"\ud83d"})", eErrorCodeInvalid, "{}"},
        ParseCase{"Unterminated", R"({"a":[1,2)", eErrorCodeInvalid, "{}"},
        ParseCase{"ObjectsBeyondTheBound", Nested("{\"a\":", "}", Json::kMaxNestingDepth, "{}"),
                  eErrorCodeInvalid, "{}"},
        ParseCase{"ArraysBeyondTheBound", "{\"a\":" + Nested("[", "]", Json::kMaxNestingDepth) + "}",
                  eErrorCodeInvalid, "{}"},
        // Deep enough to exhaust a thread's stack if the parser recursed all the way.
        ParseCase{"HugeNestingRefusedEarly", Nested("{\"a\":", "}", 200000, "{}"), eErrorCodeInvalid, "{}"},
        ParseCase{"HugeUnclosedNesting", "{\"a\":" + std::string(200000, '['), eErrorCodeInvalid, "{}"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(Json, NewDocumentIsEmptyObject) {
    Json json;
    EXPECT_STREQ(json.stringify(), "{}");
}

// Null and empty text return the same code as a malformed text, but unlike it they do not empty
// the document. A caller cannot tell the two outcomes apart by the result alone.
TEST(Json, NullOrEmptyTextLeavesDocumentAsItWas) {
    Json json;
    ASSERT_EQ(json.parse(R"({"a":1})"), 0);
    EXPECT_EQ(json.parse(nullptr), eErrorCodeInvalid);
    EXPECT_EQ(json.parse(""), eErrorCodeInvalid);
    EXPECT_STREQ(json.stringify(), R"({"a":1})");
}

TEST(Json, SecondParseReplacesTheFirst) {
    Json json;
    ASSERT_EQ(json.parse(R"({"a":1,"b":2})"), 0);
    ASSERT_EQ(json.parse(R"({"c":3})"), 0);
    EXPECT_FALSE(json.hasMember("a"));
    EXPECT_STREQ(json.stringify(), R"({"c":3})");
}

// Which typed reads a stored value satisfies. The kinds are fixed when the value is
// stored and never derived from the numeric value.
enum Kind : unsigned {
    // The kinds are separate bits because one stored value can satisfy several typed reads at
    // once; a row joins them with |.
    kBool = 1u << 0,
    kInt = 1u << 1,
    kUint = 1u << 2,
    kInt64 = 1u << 3,
    kUint64 = 1u << 4,
    // A floating value counts as float by its range, not by being exactly representable: -0.25
    // satisfies both floating reads, while 1e39 satisfies only the double one.
    kFloat = 1u << 5,
    kDouble = 1u << 6,
    kString = 1u << 7,
};
// A value from 0 to 2147483647 fits all four integer types and so carries this whole mask.
constexpr unsigned kAllIntegers = kInt | kUint | kInt64 | kUint64;

// One row of the kind table. The fields i, u and d hold the expected value in three forms, and the
// test compares a form only when the matching bit is set in kinds, so the others may hold
// meaningless numbers.
struct KindCase {
    const char* name;
    // Run by the test on a fresh document. The Absent row stores nothing, which makes the lookup
    // of "x" return the shared null.
    std::function<void(Json&)> store;  // puts member "x" into an empty document
    unsigned kinds;
    // What an accepting getter gives: signed, unsigned and floating reads.
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// Builds a row whose value arrives by parsing {"x":literal}. The expected numbers come from the C
// library reading the same literal, independently of the document. A literal unfit for one of
// these calls gives a clamped, partial or zero result, such as strtoll on "18446744073709551616",
// but then the row's kinds leave that read out.
KindCase Text(const char* name, const char* literal, unsigned kinds) {
    const std::string text = std::string("{\"x\":") + literal + "}";
    // The text is captured by value because the lambda runs long after this function has returned.
    // A failed ASSERT leaves only the lambda, so the test body still goes on to its checks.
    return {name, [text](Json& json) { ASSERT_EQ(json.parse(text.c_str()), 0) << text; }, kinds,
            std::strtoll(literal, nullptr, 10), std::strtoull(literal, nullptr, 10), std::strtod(literal, nullptr)};
}

template <typename T>
KindCase Stored(const char* name, T v, unsigned kinds) {
    KindCase c{name, [v](Json& json) { json.setValue("x", v); }, kinds};
    // Both casts are made for every integer, even where one wraps. For int32_t{-5} the unsigned
    // form becomes 18446744073709551611, which is never compared because the row sets no unsigned
    // kind. The field d stays 0, as integers are refused by the floating reads.
    if constexpr (std::is_integral_v<T>) {
        c.i = static_cast<int64_t>(v);
        c.u = static_cast<uint64_t>(v);
    } else {
        // Widening a float to double is exact, so casting back to float in the test gives the very
        // value that was stored.
        c.d = static_cast<double>(v);
    }
    return c;
}

class JsonNumberKinds : public testing::TestWithParam<KindCase> {};

// Checks each row twice: first the is...Value predicates on the value itself, then the getters by
// name. A getter must return the stored value when its kind bit is set and its default otherwise,
// without converting between kinds.
TEST_P(JsonNumberKinds, TypedReadsAcceptOnlyTheStoredKinds) {
    const KindCase& c = GetParam();
    Json json;
    c.store(json);
    rapidjson::Value& x = json.getValue("x");

    EXPECT_EQ(json.isBoolValue(x), (c.kinds & kBool) != 0);
    EXPECT_EQ(json.isIntValue(x), (c.kinds & kInt) != 0);
    EXPECT_EQ(json.isUintValue(x), (c.kinds & kUint) != 0);
    EXPECT_EQ(json.isInt64Value(x), (c.kinds & kInt64) != 0);
    EXPECT_EQ(json.isUint64Value(x), (c.kinds & kUint64) != 0);
    EXPECT_EQ(json.isFloatValue(x), (c.kinds & kFloat) != 0);
    EXPECT_EQ(json.isDoubleValue(x), (c.kinds & kDouble) != 0);
    EXPECT_EQ(json.isStringValue(x), (c.kinds & kString) != 0);
    // kFloat is not needed in this mask, because the rows that set it set kDouble as well.
    EXPECT_EQ(json.isNumberValue(x), (c.kinds & (kAllIntegers | kDouble)) != 0);

    // Defaults no stored value in the table equals.
    if (c.kinds & kBool) {
        // With opposite defaults the two reads can agree only if both returned the stored value
        // instead of the default.
        EXPECT_EQ(json.getBoolValue("x", false), json.getBoolValue("x", true));
    } else {
        EXPECT_FALSE(json.getBoolValue("x", false));
        EXPECT_TRUE(json.getBoolValue("x", true));
    }
    // The type of the default decides T, and T decides which expected field is used. That is why
    // the calls below spell out int32_t{77} or 77.5f instead of a bare number.
    const auto expectRead = [&](unsigned kind, auto read, auto defaultValue) {
        using T = decltype(defaultValue);
        // The expected value is cast only when the kind is accepted. For 1e39 the float bit is
        // clear, so a double outside the range of float is never cast to it, which would be
        // undefined behaviour.
        if (c.kinds & kind) {
            T expected;
            // Floating types must be tested first: std::is_signed_v is true for float and double
            // too, so the next branch would take them and compare against the integer field.
            if constexpr (std::is_floating_point_v<T>) {
                expected = static_cast<T>(c.d);
            } else if constexpr (std::is_signed_v<T>) {
                expected = static_cast<T>(c.i);
            } else {
                expected = static_cast<T>(c.u);
            }
            EXPECT_EQ(read(defaultValue), expected) << "kind " << kind;
        } else {
            EXPECT_EQ(read(defaultValue), defaultValue) << "kind " << kind;
        }
    };
    expectRead(kInt, [&](int32_t d) { return json.getIntValue("x", d); }, int32_t{77});
    expectRead(kUint, [&](uint32_t d) { return json.getUintValue("x", d); }, uint32_t{77});
    expectRead(kInt64, [&](int64_t d) { return json.getInt64Value("x", d); }, int64_t{77});
    expectRead(kUint64, [&](uint64_t d) { return json.getUint64Value("x", d); }, uint64_t{77});
    expectRead(kFloat, [&](float d) { return json.getFloatValue("x", d); }, 77.5f);
    expectRead(kDouble, [&](double d) { return json.getDoubleValue("x", d); }, 77.5);
    // The default is null, so a non-null result can only be the stored string.
    EXPECT_EQ(json.getStringValue("x", nullptr) != nullptr, (c.kinds & kString) != 0);
}

// 9223372036854775808, one more than the largest int64_t, and so the smallest value that only the
// uint64_t read accepts.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// The numeric rows sit on both sides of each type's limits. For example 2147483647 fits all
// integer reads, and 2147483648 loses only kInt. An integer literal past the 64-bit ranges is
// stored as a double, and so is any literal with a fraction or exponent: "5.0" and "1e2" are
// refused by the integer reads though their values are whole.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonNumberKinds,
    testing::Values(
        Text("Zero", "0", kAllIntegers),
        Text("IntMax", "2147483647", kAllIntegers),
        Text("IntMaxPlusOne", "2147483648", kUint | kInt64 | kUint64),
        Text("UintMax", "4294967295", kUint | kInt64 | kUint64),
        Text("UintMaxPlusOne", "4294967296", kInt64 | kUint64),
        Text("Int64Max", "9223372036854775807", kInt64 | kUint64),
        Text("Int64MaxPlusOne", "9223372036854775808", kUint64),
        Text("Uint64Max", "18446744073709551615", kUint64),
        Text("BeyondUint64", "18446744073709551616", kFloat | kDouble),
        Text("MinusOne", "-1", kInt | kInt64),
        Text("IntMin", "-2147483648", kInt | kInt64),
        Text("IntMinMinusOne", "-2147483649", kInt64),
        Text("Int64Min", "-9223372036854775808", kInt64),
        Text("BelowInt64", "-9223372036854775809", kFloat | kDouble),
        Text("WholeWithFraction", "5.0", kFloat | kDouble),
        Text("WholeWithExponent", "1e2", kFloat | kDouble),
        Text("Fraction", "-0.25", kFloat | kDouble),
        Text("FloatRangeEdge", "3.4028234e38", kFloat | kDouble),
        Text("BeyondFloat", "1e39", kDouble),
        Text("BelowFloat", "-1e39", kDouble),
        Text("True", "true", kBool),
        Text("False", "false", kBool),
        Text("Null", "null", 0),
        Text("String", "\"5\"", kString),
        Text("Object", "{}", 0),
        Text("Array", "[5]", 0),
        KindCase{"Absent", [](Json&) {}, 0},
        Stored("SetInt", int32_t{-5}, kInt | kInt64),
        Stored("SetUint", uint32_t{3000000000u}, kUint | kInt64 | kUint64),
        Stored("SetSmallInt64", int64_t{5}, kAllIntegers),
        Stored("SetInt64", int64_t{-5000000000}, kInt64),
        Stored("SetUint64", uint64_t{kTwo63}, kUint64),
        Stored("SetWholeDouble", 5.0, kFloat | kDouble),
        Stored("SetFloat", 0.1f, kFloat | kDouble),
        Stored("SetFloatMax", std::numeric_limits<float>::max(), kFloat | kDouble),
        Stored("SetHugeDouble", 1e300, kDouble)),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// An empty name can be stored and is written out, but lookups by an empty key are treated like
// those by a null one. Such a member is reachable only through the text.
TEST(Json, NullOrEmptyKeyFindsNothing) {
    Json json;
    json.setValue("", 1);
    EXPECT_STREQ(json.stringify(), R"({"":1})");
    EXPECT_FALSE(json.hasMember(""));
    EXPECT_FALSE(json.hasMember(nullptr));
    // Compares addresses: a failed lookup must return the shared null object itself, not merely
    // some null value.
    EXPECT_EQ(&json.getValue(""), &Json::NullValue());
    EXPECT_EQ(&json.getValue(nullptr), &Json::NullValue());
    EXPECT_EQ(json.getIntValue("", 9), 9);
    EXPECT_STREQ(json.getStringValue(nullptr, "d"), "d");
}

// Comparing with the shared null cannot tell a member holding null from a missing one; hasMember
// can. A stored 0 is not equal to null.
TEST(Json, AbsentAndNullMembersEqualTheSharedNull) {
    Json json;
    ASSERT_EQ(json.parse(R"({"n":null,"z":0})"), 0);
    EXPECT_TRUE(json.getValue("n") == Json::NullValue());
    EXPECT_TRUE(json.getValue("absent") == Json::NullValue());
    EXPECT_FALSE(json.getValue("z") == Json::NullValue());
    EXPECT_TRUE(json.hasMember("n"));
    EXPECT_FALSE(json.hasMember("absent"));
}

TEST(Json, NamesMatchWholeAndCaseSensitively) {
    Json json;
    // The third name is three characters long with a NUL in the middle. A comparison that stopped
    // at the NUL would take it for "a", and the first check below would fail.
    ASSERT_EQ(json.parse(R"({"ab":1,"A":2,"a\u0000b":3})"), 0);
    EXPECT_FALSE(json.hasMember("a"));
    EXPECT_FALSE(json.hasMember("abc"));
    EXPECT_FALSE(json.hasMember("AB"));
    EXPECT_EQ(json.getIntValue("A", 0), 2);
    EXPECT_EQ(json.getIntValue("ab", 0), 1);
}

// The source string is changed after the call, so the document must hold its own copy of the
// characters for the old text to be read back.
TEST(Json, StringValuePointsIntoTheDocument) {
    Json json;
    std::string text = "before";
    json.setValue("s", text.c_str());
    text = "after";
    EXPECT_STREQ(json.getStringValue("s", nullptr), "before");
}

TEST(Json, ReplaceKeepsPositionAndMayChangeKind) {
    Json json;
    json.setValue("b", 1);
    json.setValue("a", 2);
    EXPECT_STREQ(json.stringify(), R"({"b":1,"a":2})");
    json.setValue("b", "x");
    EXPECT_STREQ(json.stringify(), R"({"b":"x","a":2})");
    // Applied to an existing name, this drops the string, puts an empty array in the same position
    // and returns a reference to it for filling.
    rapidjson::Value& b = json.setArrayValue("b");
    json.addValue(b, true);
    EXPECT_STREQ(json.stringify(), R"({"b":[true],"a":2})");
}

// Parsing keeps both members, but reads, edits and removal by name act on the first match. After
// the edit writes 3 into the first, the removal takes that one and leaves the 2.
TEST(Json, RepeatedNameReachesOnlyTheFirst) {
    Json json;
    ASSERT_EQ(json.parse(R"({"a":1,"a":2})"), 0);
    EXPECT_EQ(json.getIntValue("a", 0), 1);
    json.setValue("a", 3);
    EXPECT_STREQ(json.stringify(), R"({"a":3,"a":2})");
    json.remove("a");
    EXPECT_STREQ(json.stringify(), R"({"a":2})");
}

TEST(Json, KeyIsCopiedIntoTheDocument) {
    Json json;
    {
        // The key lives on the heap so that it is freed when the block ends, which lets a memory
        // checker notice any pointer kept to it.
        auto key = std::make_unique<std::string>("transient-key");
        json.setValue(key->c_str(), 1);
        // The joined name is a temporary destroyed at the end of this statement, so it must have
        // been copied by the time the call returns.
        rapidjson::Value& object = json.setObjectValue((*key + "-obj").c_str());
        const std::string inner = "inner";
        json.setValue(object, inner.c_str(), 2);
        (*key)[0] = 'X';
    }  // every key text is gone; ASan reports a document still pointing at one
    EXPECT_STREQ(json.stringify(), R"({"transient-key":1,"transient-key-obj":{"inner":2}})");
    EXPECT_EQ(json.getIntValue("transient-key", 0), 1);
}

TEST(Json, WritesEveryStoredKind) {
    Json json;
    json.setValue("t", true);
    json.setValue("i", int32_t{-7});
    json.setValue("u", uint32_t{4294967295u});
    json.setValue("l", std::numeric_limits<int64_t>::min());
    json.setValue("ul", std::numeric_limits<uint64_t>::max());
    json.setValue("f", 0.1f);
    json.setValue("d", 1.0);
    json.setValue("s", "q\"b\\s/\n\x01\xC3\xA9");
    // A null C string is stored as JSON null, not as an empty string.
    json.setValue("n", static_cast<const char*>(nullptr));
    EXPECT_STREQ(json.stringify(),
                 "{\"t\":true,\"i\":-7,\"u\":4294967295,\"l\":-9223372036854775808,"
                 "\"ul\":18446744073709551615,\"f\":0.10000000149011612,\"d\":1.0,"
                 "\"s\":\"q\\\"b\\\\s/\\n\\u0001\xC3\xA9\",\"n\":null}");
}

// The doubles are compared exactly, so the written text must carry enough digits, and parsing must
// round precisely enough, to restore the same bits.
TEST(Json, WrittenTextReadsBackTheSame) {
    Json json;
    json.setValue("d", 0.1);
    json.setValue("e", 1e-300);
    json.setValue("s", "line\tend\x1F");
    Json copy;
    ASSERT_EQ(copy.parse(json.stringify()), 0);
    EXPECT_EQ(copy.getDoubleValue("d", 0), 0.1);
    EXPECT_EQ(copy.getDoubleValue("e", 0), 1e-300);
    EXPECT_STREQ(copy.getStringValue("s", nullptr), "line\tend\x1F");
}

// JSON has no notation for infinity or NaN. The last member shows that writing carries on after
// such a value instead of stopping with a cut-off text.
TEST(Json, NonFiniteDoubleIsWrittenAsNull) {
    Json json;
    json.setValue("inf", std::numeric_limits<double>::infinity());
    json.setValue("nan", std::nan(""));
    json.setValue("after", 1);
    EXPECT_STREQ(json.stringify(), R"({"inf":null,"nan":null,"after":1})");
}

TEST(Json, StringifyReusesItsBuffer) {
    Json json;
    json.setValue("a", 1);
    // Copied into a std::string because the returned pointer refers to a buffer that the next
    // stringify overwrites. The second text is shorter, so this also shows that nothing of the
    // first remains.
    const std::string first = json.stringify();
    json.remove("a");
    EXPECT_EQ(first, R"({"a":1})");
    EXPECT_STREQ(json.stringify(), "{}");
}

struct RemoveCase {
    const char* name;
    const char* key;
    const char* written;
};
void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class JsonRemove : public testing::TestWithParam<RemoveCase> {};

// Removing a member does not keep the order: the last member is moved into the free place. Taking
// "a" out of a, b, c leaves c, b.
TEST_P(JsonRemove, LastMemberFillsTheGap) {
    Json json;
    ASSERT_EQ(json.parse(R"({"a":1,"b":2,"c":3})"), 0);
    json.remove(GetParam().key);
    EXPECT_STREQ(json.stringify(), GetParam().written);
}

// The order changes only in the First row; in Middle the moved member lands where it would have
// been anyway. An absent or null key removes nothing.
INSTANTIATE_TEST_SUITE_P(Keys, JsonRemove,
                         testing::Values(RemoveCase{"First", "a", R"({"c":3,"b":2})"},
                                         RemoveCase{"Middle", "b", R"({"a":1,"c":3})"},
                                         RemoveCase{"Last", "c", R"({"a":1,"b":2})"},
                                         RemoveCase{"Absent", "d", R"({"a":1,"b":2,"c":3})"},
                                         RemoveCase{"NullKey", nullptr, R"({"a":1,"b":2,"c":3})"}),
                         [](const testing::TestParamInfo<RemoveCase>& info) { return std::string(info.param.name); });

struct RemoveAtCase {
    const char* name;
    int32_t index;
    const char* written;
};
void PrintTo(const RemoveAtCase& c, std::ostream* os) { *os << c.name; }

class JsonRemoveAt : public testing::TestWithParam<RemoveAtCase> {};

// Unlike members of an object, array elements keep their order. Removing index 0 from [1,2,3]
// gives [2,3], not [3,2].
TEST_P(JsonRemoveAt, FollowingElementsMoveDown) {
    Json json;
    ASSERT_EQ(json.parse(R"({"a":[1,2,3]})"), 0);
    json.removeAt(json.getValue("a"), GetParam().index);
    EXPECT_STREQ(json.stringify(), GetParam().written);
}

// The index is signed, so both ends need a check: 3, equal to the size, and -1 must each leave the
// array as it was.
INSTANTIATE_TEST_SUITE_P(Indexes, JsonRemoveAt,
                         testing::Values(RemoveAtCase{"First", 0, R"({"a":[2,3]})"},
                                         RemoveAtCase{"Middle", 1, R"({"a":[1,3]})"},
                                         RemoveAtCase{"Last", 2, R"({"a":[1,2]})"},
                                         RemoveAtCase{"PastTheEnd", 3, R"({"a":[1,2,3]})"},
                                         RemoveAtCase{"Negative", -1, R"({"a":[1,2,3]})"}),
                         [](const testing::TestParamInfo<RemoveAtCase>& info) { return std::string(info.param.name); });

TEST(Json, BuildsNestedArraysAndObjects) {
    Json json;
    rapidjson::Value& list = json.setArrayValue("list");
    json.addValue(list, false);
    json.addValue(list, int32_t{-1});
    json.addValue(list, uint32_t{2});
    json.addValue(list, int64_t{-3});
    json.addValue(list, uint64_t{4});
    json.addValue(list, 0.5f);
    json.addValue(list, 2.5);
    json.addValue(list, "s");
    // The new object is filled before the list grows again. RapidJSON may move the elements when
    // an array grows, and a reference to an earlier element would then dangle.
    rapidjson::Value& device = json.addObjectValue(list);
    json.setValue(device, "NAME", "tv");
    rapidjson::Value& inner = json.addArrayValue(list);
    json.addValue(inner, 7);
    rapidjson::Value& config = json.setObjectValue("config");
    json.setValue(config, "on", true);

    EXPECT_STREQ(json.stringify(),
                 R"({"list":[false,-1,2,-3,4,0.5,2.5,"s",{"NAME":"tv"},[7]],"config":{"on":true}})");
    // Eight plain values come first, so the object is at index 8 and the nested array at index 9.
    EXPECT_EQ(json.arraySize(list), 10u);
    EXPECT_STREQ(json.getStringValue(json.valueAt(list, 8), "NAME", nullptr), "tv");
    // A stored true is not read as the integer 1; the default comes back.
    EXPECT_EQ(json.getIntValue(config, "on", 5), 5);
    EXPECT_TRUE(json.getBoolValue(config, "on", false));
}

// An index equal to the size, a negative index and a value that is not an array all give the
// shared null, so a caller can chain reads without checking first. The size of a non-array is 0.
TEST(Json, ArrayReadsOutsideTheArrayFindNothing) {
    Json json;
    ASSERT_EQ(json.parse(R"({"a":[1],"o":{"k":1}})"), 0);
    rapidjson::Value& a = json.getValue("a");
    EXPECT_EQ(&json.valueAt(a, 1), &Json::NullValue());
    EXPECT_EQ(&json.valueAt(a, -1), &Json::NullValue());
    EXPECT_EQ(&json.valueAt(json.getValue("o"), 0), &Json::NullValue());
    EXPECT_EQ(json.arraySize(json.getValue("o")), 0u);
    EXPECT_EQ(json.valueAt(a, 0).GetInt(), 1);
}

TEST(Json, UpdateChangesTheValueInPlace) {
    Json json;
    ASSERT_EQ(json.parse(R"({"a":1,"b":{"c":[1,2]},"z":0})"), 0);
    json.updateValue(json.getValue("a"), "one");
    rapidjson::Value& b = json.getValue("b");
    json.updateValue(json.getValue(b, "c"), 2.5);
    EXPECT_STREQ(json.stringify(), R"({"a":"one","b":{"c":2.5},"z":0})");
    // The value changes kind but stays the same object, so the reference the caller already holds
    // remains usable and can be filled as an array next.
    EXPECT_EQ(&json.updateArrayValue(b), &b);
    json.addValue(b, 1);
    EXPECT_STREQ(json.stringify(), R"({"a":"one","b":[1],"z":0})");
    json.setValue(json.updateObjectValue(json.getValue("z")), "k", uint64_t{9});
    EXPECT_STREQ(json.stringify(), R"({"a":"one","b":[1],"z":{"k":9}})");
}

// Emptying keeps the kind: the array stays an array and the object an object. A string has nothing
// to empty and is left unchanged.
TEST(Json, ClearAndRemoveAllEmptyObjectsAndArrays) {
    Json json;
    ASSERT_EQ(json.parse(R"({"a":[1,2],"o":{"k":1},"s":"x"})"), 0);
    json.clear(json.getValue("a"));
    json.removeAll(json.getValue("o"));
    json.clear(json.getValue("s"));
    EXPECT_STREQ(json.stringify(), R"({"a":[],"o":{},"s":"x"})");
    json.removeAll();
    EXPECT_STREQ(json.stringify(), "{}");
}

// Every edit given the shared null value (what an absent member looks up to) must
// leave it null: it is one object for every document and thread.
struct NullEditCase {
    const char* name;
    // Receives the document and the shared null, and tries to change the latter.
    std::function<void(Json&, rapidjson::Value&)> edit;
};
void PrintTo(const NullEditCase& c, std::ostream* os) { *os << c.name; }

class JsonSharedNull : public testing::TestWithParam<NullEditCase> {};

TEST_P(JsonSharedNull, EditsLeaveItUntouched) {
    Json json;
    ASSERT_EQ(json.parse(R"({"a":1})"), 0);
    rapidjson::Value& absent = json.getValue("absent");
    // Confirms the premise: if the lookup returned some other null, the edits would pass without
    // ever touching the shared one.
    ASSERT_EQ(&absent, &Json::NullValue());
    GetParam().edit(json, absent);
    EXPECT_TRUE(Json::NullValue().IsNull());
    EXPECT_STREQ(json.stringify(), R"({"a":1})");
    // A member wrongly stored in the shared null would show up in an unrelated document, so the
    // read is repeated through a second one.
    Json other;
    EXPECT_STREQ(other.getStringValue(Json::NullValue(), "k", "d"), "d");
}

// The rows ending in ThenFill pass the result of a refused edit to a second edit. That result has
// to be the shared null or another value outside the document, as the document's text must not
// change either.
INSTANTIATE_TEST_SUITE_P(
    Edits, JsonSharedNull,
    testing::Values(
        NullEditCase{"SetInt", [](Json& j, rapidjson::Value& v) { j.setValue(v, "k", 1); }},
        NullEditCase{"SetString", [](Json& j, rapidjson::Value& v) { j.setValue(v, "k", "s"); }},
        NullEditCase{"SetObjectThenFill",
                     [](Json& j, rapidjson::Value& v) { j.setValue(j.setObjectValue(v, "k"), "m", 1); }},
        NullEditCase{"SetArrayThenFill",
                     [](Json& j, rapidjson::Value& v) { j.addValue(j.setArrayValue(v, "k"), 1); }},
        NullEditCase{"AddDouble", [](Json& j, rapidjson::Value& v) { j.addValue(v, 1.5); }},
        NullEditCase{"AddString", [](Json& j, rapidjson::Value& v) { j.addValue(v, "s"); }},
        NullEditCase{"AddObjectThenFill",
                     [](Json& j, rapidjson::Value& v) { j.setValue(j.addObjectValue(v), "m", 1); }},
        NullEditCase{"AddArrayThenFill", [](Json& j, rapidjson::Value& v) { j.addValue(j.addArrayValue(v), 1); }},
        NullEditCase{"UpdateBool", [](Json& j, rapidjson::Value& v) { j.updateValue(v, true); }},
        NullEditCase{"UpdateUint64", [](Json& j, rapidjson::Value& v) { j.updateValue(v, uint64_t{1}); }},
        NullEditCase{"UpdateString", [](Json& j, rapidjson::Value& v) { j.updateValue(v, "s"); }},
        NullEditCase{"UpdateObjectThenFill",
                     [](Json& j, rapidjson::Value& v) { j.setValue(j.updateObjectValue(v), "m", 1); }},
        NullEditCase{"UpdateArrayThenFill",
                     [](Json& j, rapidjson::Value& v) { j.addValue(j.updateArrayValue(v), 1); }},
        NullEditCase{"Remove", [](Json& j, rapidjson::Value& v) { j.remove(v, "k"); }},
        NullEditCase{"RemoveAll", [](Json& j, rapidjson::Value& v) { j.removeAll(v); }},
        NullEditCase{"Clear", [](Json& j, rapidjson::Value& v) { j.clear(v); }},
        NullEditCase{"RemoveAt", [](Json& j, rapidjson::Value& v) { j.removeAt(v, 0); }}),
    [](const testing::TestParamInfo<NullEditCase>& info) { return std::string(info.param.name); });

// Documents on different threads share only the null value; edits given it from
// every thread at once must not write it (a race the thread sanitizer reports).
TEST(Json, DocumentsOnManyThreadsShareTheNullValueReadOnly) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            Json json;
            for (int i = 0; i < 200; ++i) {
                // Each round parses again, which ends the life of the previous values, so the
                // reference to the missing member is looked up anew afterwards.
                ASSERT_EQ(json.parse(R"({"a":{"b":[1]}})"), 0);
                rapidjson::Value& absent = json.getValue(json.getValue("a"), "missing");
                json.setValue(absent, "k", t);
                json.updateValue(absent, i);
                json.clear(absent);
                // The thread numbers run from 0 to 3, so -1 can only be the default; any other
                // result would mean that some thread had written to the shared value.
                EXPECT_EQ(json.getIntValue(absent, "k", -1), -1);
            }
        });
    }
    // The threads must finish before the shared value is checked, and destroying a std::thread
    // that is still joinable would terminate the program.
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(Json::NullValue().IsNull());
}

// An edit meant for another kind is ignored, never converting its target. Those that return a
// reference give the shared null, so filling the result is harmless as well.
TEST(Json, MemberEditsOnNonObjectsChangeNothing) {
    Json json;
    ASSERT_EQ(json.parse(R"({"a":[1],"s":"x"})"), 0);
    json.setValue(json.getValue("a"), "k", 1);
    json.remove(json.getValue("s"), "k");
    json.addValue(json.getValue("s"), 2);
    EXPECT_EQ(&json.setObjectValue(json.getValue("a"), "k"), &Json::NullValue());
    EXPECT_EQ(&json.addArrayValue(json.getValue("s")), &Json::NullValue());
    json.setValue(static_cast<const char*>(nullptr), 5);
    EXPECT_STREQ(json.stringify(), R"({"a":[1],"s":"x"})");
}

// Getters reach members only through hasMember and getValue, so an override of the
// lookup governs every typed read.
class HidingJson final : public Json {
public:
    using Json::hasMember;
    // Declaring this override would hide the base overload that takes only a key, hence the using
    // declaration above. A null key is replaced by "" for the comparison, since building a
    // std::string from a null pointer is undefined, but it is passed on to the base unchanged.
    bool hasMember(const rapidjson::Value& value, const char* key) override {
        return std::string(key != nullptr ? key : "") != "hidden" && Json::hasMember(value, key);
    }
};

// The reads by key alone must also end up in the overridden two-argument lookup, on the root as
// well as on the nested object. The visible member shows that the override does not block
// everything.
TEST(Json, TypedReadsGoThroughTheVirtualLookup) {
    HidingJson json;
    ASSERT_EQ(json.parse(R"({"hidden":1,"shown":2,"o":{"hidden":"s"}})"), 0);
    EXPECT_EQ(json.getIntValue("hidden", -1), -1);
    EXPECT_EQ(json.getIntValue("shown", -1), 2);
    EXPECT_FALSE(json.hasMember("hidden"));
    EXPECT_STREQ(json.getStringValue(json.getValue("o"), "hidden", "d"), "d");
}

}  // namespace
}  // namespace TSL
