// Tests of the stream and moderator informations readers and of the ContentID order.
#include "RPCCommon.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "JsonMessage.h"
#include "TSLCommon.h"

namespace TSL {
namespace {

// Puts params into the text as it stands, so it has to be valid JSON of any kind, not just an
// object. A text that fails to parse marks the test as failed, yet the message is still returned.
std::unique_ptr<JsonMessage> Notification(const char* method, const std::string& params) {
    auto message = std::make_unique<JsonMessage>();
    const std::string text = std::string("{\"METHOD\":\"") + method + "\",\"PARAMS\":" + params + "}";
    EXPECT_EQ(message->parse(text.c_str()), eErrorCodeSuccess) << text;
    return message;
}

// The fields set here differ from their defaults, so a reader that resets the record instead of
// leaving it shows up in ExpectSame.
StreamInformations Sample() {
    StreamInformations info;
    info.clientId = 1;
    info.streamId = 2;
    info.name = "before";
    info.st = 3;
    info.av = "kept";
    info.ts = 4;
    return info;
}

// Compares field by field; a field added to the record needs a line here, or a wrong change to it
// goes unnoticed.
void ExpectSame(const StreamInformations& a, const StreamInformations& b) {
    EXPECT_EQ(a.clientId, b.clientId);
    EXPECT_EQ(a.streamId, b.streamId);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.st, b.st);
    EXPECT_EQ(a.as, b.as);
    EXPECT_EQ(a.ps, b.ps);
    EXPECT_EQ(a.at, b.at);
    EXPECT_EQ(a.ot, b.ot);
    EXPECT_EQ(a.av, b.av);
    EXPECT_EQ(a.ts, b.ts);
}

TEST(RPCCommonInformations, SingleStreamReaderLeavesTheRecordWithoutAStreamObject) {
    // No stream, a stream that is an array or a text, and PARAMS that is not an object at all.
    // None of these is an error: the reader reports success and changes nothing.
    const char* const params[] = {R"({})", R"({"stream":[1,2]})", R"({"stream":"x"})", R"(7)"};
    for (const char* p : params) {
        StreamInformations info = Sample();
        EXPECT_EQ(GetStreamInformations(Notification("NotifyStreamStarted", p).get(), &info), eErrorCodeSuccess) << p;
        ExpectSame(info, Sample());
    }
    // Here the message has no PARAMS member at all, with the same outcome. Only a null message or
    // a null record is refused.
    JsonMessage bare;
    ASSERT_EQ(bare.parse(R"({"METHOD":"NotifyStreamStarted"})"), eErrorCodeSuccess);
    StreamInformations info = Sample();
    EXPECT_EQ(GetStreamInformations(&bare, &info), eErrorCodeSuccess);
    ExpectSame(info, Sample());
    EXPECT_EQ(GetStreamInformations(nullptr, &info), eErrorCodeInvalid);
    EXPECT_EQ(GetStreamInformations(&bare, nullptr), eErrorCodeInvalid);
}

TEST(RPCCommonInformations, SingleStreamReaderTakesEachKeyOfItsType) {
    // Starts from a default record, so keys that are absent must leave 0 or an empty text.
    StreamInformations info;
    auto message = Notification("NotifyClientLogIn",
                                R"({"stream":{"cid":7,"sid":2,"name":"SCREEN0","ts":18446744073709551615}})");
    EXPECT_EQ(GetStreamInformations(message.get(), &info), eErrorCodeSuccess);
    EXPECT_EQ(info.clientId, 7u);
    EXPECT_EQ(info.streamId, 2u);
    EXPECT_EQ(info.name, "SCREEN0");
    EXPECT_EQ(info.ts, UINT64_MAX);
    EXPECT_EQ(info.st, 0);
    EXPECT_EQ(info.ot, 0);
    EXPECT_EQ(info.av, "");

    // Every key; the wrong kinds leave their fields; a text stops at its first zero character.
    info = Sample();
    message = Notification("NotifyStreamOpened",
                           R"({"stream":{"cid":3000000000,"sid":-1,"name":"a\u0000b","st":-5,"as":1,"ps":2,)"
                           R"("at":3,"ot":2147483647,"av":"v1","ts":-1}})");
    EXPECT_EQ(GetStreamInformations(message.get(), &info), eErrorCodeSuccess);
    EXPECT_EQ(info.clientId, 3000000000u);
    // Ids take a negative 32-bit number and keep its bits, so -1 becomes 4294967295. "ts" does
    // not: its -1 is skipped and the 4 from Sample stays.
    EXPECT_EQ(info.streamId, 4294967295u);
    EXPECT_EQ(info.name, "a");
    EXPECT_EQ(info.st, -5);
    EXPECT_EQ(info.as, 1);
    EXPECT_EQ(info.ps, 2);
    EXPECT_EQ(info.at, 3);
    EXPECT_EQ(info.ot, INT32_MAX);
    EXPECT_EQ(info.av, "v1");
    EXPECT_EQ(info.ts, 4u);

    info = Sample();
    // Each value just misses its field: 4294967296 is 2^32, -2147483649 is one below the int32
    // range and 2147483648 one above it. 1.0 and 1.5 are not integers, and null is not a text. The
    // call still succeeds.
    message = Notification("NotifyStreamOpened",
                           R"({"stream":{"cid":4294967296,"sid":-2147483649,"name":5,"st":2147483648,"as":1.0,)"
                           R"("av":null,"ts":1.5}})");
    EXPECT_EQ(GetStreamInformations(message.get(), &info), eErrorCodeSuccess);
    ExpectSame(info, Sample());
}

TEST(RPCCommonInformations, ModeratorListKeepsOneEntryPerContentIdInOrder) {
    ModeratorInformations info;
    auto message = Notification(
        "NotifyModeratorInformations",
        R"({"streams":[{"cid":1,"sid":5,"name":"first"},{"cid":0,"sid":9},7,"x",{"cid":1,"sid":2},)"
        R"({"cid":1,"sid":5,"name":"second"},{"cid":3000000000,"sid":1},{"cid":-1,"sid":-2,"st":4}],)"
        R"("rv":{"st":2,"ct":3}})");
    EXPECT_EQ(GetModeratorInformations(message.get(), &info), eErrorCodeSuccess);
    // Sorted by client and then stream, not in order of arrival. The 7 and the "x" are skipped,
    // and the pair -1, -2 turns into the two largest ids.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0, 9}, {1, 2}, {1, 5}, {3000000000u, 1}, {4294967295u, 4294967294u}};
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    for (const auto& [id, stream] : info.streams) {
        keys.emplace_back(id.clientId, id.streamId);
        EXPECT_EQ(stream.clientId, id.clientId);
        EXPECT_EQ(stream.streamId, id.streamId);
    }
    EXPECT_EQ(keys, expected);
    // The content 1, 5 arrives twice; the later entry is dropped and does not overwrite the name.
    EXPECT_EQ(info.streams.at(ContentID{1, 5}).name, "first");
    EXPECT_EQ(info.streams.at(ContentID{4294967295u, 4294967294u}).st, 4);
    EXPECT_EQ(info.rvSt, 2);
    EXPECT_EQ(info.rvCt, 3);
}

TEST(RPCCommonInformations, ModeratorSummaryNeedsAnObject) {
    // Wrong containers, wrong value kinds inside "rv" and PARAMS as an array: the list stays empty
    // and both numbers stay 0, without an error.
    const char* const params[] = {R"({"streams":{}})", R"({"rv":[2,3]})", R"({"rv":{"st":"2","ct":1.0}})", R"([])"};
    for (const char* p : params) {
        ModeratorInformations info;
        EXPECT_EQ(GetModeratorInformations(Notification("NotifyModeratorInformations", p).get(), &info),
                  eErrorCodeSuccess)
            << p;
        EXPECT_TRUE(info.streams.empty()) << p;
        EXPECT_EQ(info.rvSt, 0) << p;
        EXPECT_EQ(info.rvCt, 0) << p;
    }
}

TEST(RPCCommonInformations, ContentIdOrdersByClientThenStreamAsUnsigned) {
    const ContentID a{1, 5};
    const ContentID b{0, 9};
    const ContentID c{1, 2};
    // Read as signed this would be the smallest int32 and sort before the others, so it tells an
    // unsigned comparison from a signed one.
    const ContentID high{0x80000000u, 0};
    EXPECT_LT(b, c);
    EXPECT_LT(c, a);
    EXPECT_LT(a, high);
    // An ordered container needs a strict order; an element less than itself would break lookups.
    EXPECT_FALSE(a < a);
    EXPECT_EQ(a, (ContentID{1, 5}));
}

}  // namespace
}  // namespace TSL
