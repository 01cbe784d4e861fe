// Stream numbers: rising order, wrap from 65,535 to 1, skipping numbers in use, exhaustion, owners.
#include "StreamIDProvider.h"

#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace TSL {
namespace {

constexpr unsigned int kMax = StreamIDProvider::kMaxStreamId;
constexpr unsigned int kNone = StreamIDProvider::kInvalidStreamId;

// Takes every number; afterwards the next candidate is 1 again.
void TakeAll(StreamIDProvider& ids)
{
    // Expects a fresh provider, which hands out 1 to kMax in order. ASSERT_EQ returns from this
    // helper alone, so after a failure the calling test still runs on.
    for (unsigned int i = 1; i <= kMax; ++i)
        ASSERT_EQ(ids.acqurie(nullptr), i);
}

TEST(StreamIDProvider, CountsUpFromOne)
{
    StreamIDProvider ids;
    EXPECT_EQ(ids.acqurie(nullptr), 1u);
    EXPECT_EQ(ids.acqurie(nullptr), 2u);
    EXPECT_EQ(ids.acqurie(nullptr), 3u);
}

// With 1 and 2 taken, the next candidate is 3. Giving 1 back does not move the candidate, so the
// following call answers 3 although 1 is free.
TEST(StreamIDProvider, ReturnedNumberIsNotReusedBeforeTheSearchWraps)
{
    StreamIDProvider ids;
    ids.acqurie(nullptr);
    ids.acqurie(nullptr);
    ASSERT_EQ(ids.recycle(1, nullptr), 0);
    EXPECT_EQ(ids.acqurie(nullptr), 3u);
}

TEST(StreamIDProvider, WrapsFrom65535ToOne)
{
    StreamIDProvider ids;
    TakeAll(ids);
    ASSERT_EQ(ids.recycle(1, nullptr), 0);
    ASSERT_EQ(ids.recycle(kMax, nullptr), 0);
    // The search stopped after 65,535, so it starts again at 1 ...
    EXPECT_EQ(ids.acqurie(nullptr), 1u);
    // ... and from 2 on everything is taken until 65,535.
    EXPECT_EQ(ids.acqurie(nullptr), kMax);
    // Both freed numbers are taken again, so a search through the whole range finds nothing and
    // answers the invalid number.
    EXPECT_EQ(ids.acqurie(nullptr), kNone);
}

TEST(StreamIDProvider, SkipsNumberInUseAndContinuesAfterIt)
{
    StreamIDProvider ids;
    TakeAll(ids);
    // Frees everything but 5. The next candidate is still 1, so 1 to 4 come first and the search
    // then meets the one number in use.
    for (unsigned int i = 1; i <= kMax; ++i) {
        if (i != 5) {
            ASSERT_EQ(ids.recycle(i, nullptr), 0);
        }
    }
    for (unsigned int i = 1; i <= 4; ++i)
        ASSERT_EQ(ids.acqurie(nullptr), i);
    // The next candidate is 5, which is in use.
    EXPECT_EQ(ids.acqurie(nullptr), 6u);
    // The search goes on from the number it found, 6, and not from the 5 it had to skip.
    EXPECT_EQ(ids.acqurie(nullptr), 7u);
}

TEST(StreamIDProvider, ExhaustedAnswersInvalidAndChangesNothing)
{
    StreamIDProvider ids;
    TakeAll(ids);
    int owner = 0;
    EXPECT_EQ(ids.acqurie(&owner), kNone);
    EXPECT_EQ(ids.acqurie(&owner), kNone);
    // Nothing was recorded under a number by the failed calls ...
    void* recorded = &owner;
    // TakeAll recorded a null owner for kMax, its last number. Starting from a non-null pointer
    // proves that query wrote the null.
    ASSERT_EQ(ids.query(kMax, &recorded), 0);
    EXPECT_EQ(recorded, nullptr);
    // ... and the next candidate stayed at 1: with 1 and 2 free, 1 comes first.
    ASSERT_EQ(ids.recycle(2, nullptr), 0);
    // Freed in the order 2, 1, so getting 1 first below comes from the position of the search and
    // not from the order of return.
    ASSERT_EQ(ids.recycle(1, nullptr), 0);
    EXPECT_EQ(ids.acqurie(nullptr), 1u);
    EXPECT_EQ(ids.acqurie(nullptr), 2u);
}

TEST(StreamIDProvider, KeepsTheOwnerUntilTheNumberIsGivenBack)
{
    StreamIDProvider ids;
    int a = 0, b = 0;
    const unsigned int first = ids.acqurie(&a);
    const unsigned int second = ids.acqurie(&b);
    void* owner = nullptr;
    ASSERT_EQ(ids.query(second, &owner), 0);
    EXPECT_EQ(owner, &b);
    // A null result pointer is accepted; the call then just answers whether the number is in use.
    EXPECT_EQ(ids.query(first, nullptr), 0);
    owner = nullptr;
    // Recycling hands out the recorded owner as it frees the number, so a caller needs no query
    // beforehand.
    ASSERT_EQ(ids.recycle(first, &owner), 0);
    EXPECT_EQ(owner, &a);
    EXPECT_EQ(ids.query(first, nullptr), eErrorCodeNotExist);
    EXPECT_EQ(ids.recycle(first, nullptr), eErrorCodeNotExist);
}

TEST(StreamIDProvider, NumbersNotInUseAnswerNotExistAndLeaveTheOwnerAlone)
{
    StreamIDProvider ids;
    ids.acqurie(nullptr);  // 1 is in use, the others below are not
    int sentinel = 0;
    // Covers 0 below the range, 2 and kMax inside it but free, kMax + 1 just above it, and the
    // invalid number itself.
    for (unsigned int id : {0u, 2u, kMax, kMax + 1, kNone}) {
        SCOPED_TRACE(id);
        void* owner = &sentinel;
        EXPECT_EQ(ids.query(id, &owner), eErrorCodeNotExist);
        EXPECT_EQ(owner, &sentinel);
        EXPECT_EQ(ids.recycle(id, &owner), eErrorCodeNotExist);
        EXPECT_EQ(owner, &sentinel);
    }
}

TEST(StreamIDProvider, ConcurrentCallersNeverShareANumber)
{
    StreamIDProvider ids;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    // Sized before the threads start, so the address of each inner vector stays fixed and can
    // serve as its thread's owner pointer.
    std::vector<std::vector<unsigned int>> held(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, &mine = held[t]] {
            // Each thread takes 2000 numbers and gives back 666, keeping 1334. The 16,000 calls
            // together stay below 65,535, so the provider cannot run out here.
            for (int r = 0; r < kRounds; ++r) {
                mine.push_back(ids.acqurie(&mine));
                if (r % 3 == 2) {  // give some back while the others keep taking
                    void* owner = nullptr;
                    EXPECT_EQ(ids.recycle(mine.back(), &owner), 0);
                    EXPECT_EQ(owner, &mine);
                    mine.pop_back();
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<unsigned int> all;
    for (int t = 0; t < kThreads; ++t) {
        for (unsigned int id : held[t]) {
            // The insert reports false for a number already in the set, which would mean that two
            // threads hold it at once.
            EXPECT_TRUE(all.insert(id).second) << id;
            void* owner = nullptr;
            ASSERT_EQ(ids.query(id, &owner), 0);
            EXPECT_EQ(owner, &held[t]);
        }
    }
}

TEST(StreamIDProvider, SharedInstanceIsOneObject)
{
    EXPECT_EQ(StreamIDProvider::SharedInstance(), StreamIDProvider::SharedInstance());
}

}  // namespace
}  // namespace TSL
