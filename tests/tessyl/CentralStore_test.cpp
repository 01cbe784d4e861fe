// Central store: typed values, argument checks, listeners, notifications, the event loop, stop and start.
#include "CentralStore.h"

#include "TSLCommon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TSL {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kPatience = 10s;  // only ever reached when the store hangs

// A private store (the shared one never comes back from stop) with seams for the event
// thread's start, its clock and its hook. Hooks are set before start().
class TestStore : public CentralStore {
public:
    TestStore() = default;
    ~TestStore() override { stop(); }  // the event thread calls our overrides

    // Replaces the thread start when set; called with the running flag already set.
    std::function<int()> launch;
    // The loop's clock when fakeTick is set.
    std::atomic<bool> fakeTick{false};
    // Atomic, because the test thread moves the clock while the event thread reads it.
    std::atomic<unsigned int> tick{0};

    // Blocks until n events have been accepted by the queue.
    bool waitForPosted(int n)
    {
        std::unique_lock<std::mutex> lock(mLock);
        // The count never goes down, so ">=" cannot miss the moment when several events arrive at
        // once. The result is false when the patience runs out.
        return mChanged.wait_for(lock, kPatience, [&] { return mPosted >= n; });
    }
    bool waitForHooks(size_t n)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kPatience, [&] { return mHookTicks.size() >= n; });
    }
    int posted()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mPosted;
    }
    std::vector<unsigned int> hookTicks()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mHookTicks;
    }

protected:
    // Passes the event to the real queue and counts it only if it was accepted, so refused calls
    // leave posted() unchanged. Counting comes second: once waitForPosted(n) returns true, n
    // events have really entered the queue, though some may already have been handled.
    int post(_Event* event) override
    {
        const int rc = CentralStore::post(event);  // event may be gone from here on
        if (rc == eErrorCodeSuccess) {
            std::lock_guard<std::mutex> lock(mLock);
            ++mPosted;
            mChanged.notify_all();
        }
        return rc;
    }
    // When launch is set, its result stands for the outcome of starting the thread, which lets a
    // test make start() fail without using up system resources.
    int launchEventThread() override { return launch ? launch() : CentralStore::launchEventThread(); }
    unsigned int currentTick() override { return fakeTick ? tick.load() : CentralStore::currentTick(); }
    void eventLoopTimeout(unsigned int now) override
    {
        // The hook runs on the event thread while tests wait or read on their own, hence the lock
        // and the wake-up for waitForHooks().
        std::lock_guard<std::mutex> lock(mLock);
        mHookTicks.push_back(now);
        mChanged.notify_all();
    }

private:
    std::mutex mLock;  // guards mPosted and mHookTicks
    std::condition_variable mChanged;
    int mPosted = 0;
    std::vector<unsigned int> mHookTicks;
};

// Records what the store tells its key and notification listeners; readable from any thread.
class Recorder final : public CentralStore::Listener, public CentralStore::NotificationListener {
public:
    // A snapshot that stays valid after the callback. The pointer inside a CharArray value is
    // replaced by hasData and bytes, so a test never follows a pointer into the store's memory.
    struct Delivery {
        std::string kind;  // added, changed, removed, notification
        std::string key;
        CentralStore::_Value value{};  // a CharArray's pointer is not kept
        bool hasData = false;          // a CharArray's pointer was not null
        std::string bytes;             // a CharArray's bytes and the one after them
    };

    // Runs on the event thread after recording; set before registering.
    std::function<void(CentralStore*, const Delivery&)> onDelivery;

    std::vector<Delivery> deliveries() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mDeliveries;
    }
    std::vector<std::string> summary() const
    {
        std::vector<std::string> lines;
        for (const Delivery& d : deliveries())
            lines.push_back(d.kind + " " + d.key);
        return lines;
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mDeliveries.size();
    }

    void onCentralStoreKeyValueAdded(CentralStore* s, const char* key, const CentralStore::_Value* v) override
    {
        record(s, "added", key, v);
    }
    void onCentralStoreKeyValueChanged(CentralStore* s, const char* key, const CentralStore::_Value* v) override
    {
        record(s, "changed", key, v);
    }
    void onCentralStoreKeyValueRemoved(CentralStore* s, const char* key, const CentralStore::_Value* v) override
    {
        record(s, "removed", key, v);
    }
    void onCentralStoreKeyValueError(CentralStore*, const char* key, int error) override
    {
        // No test here provokes an error report, so one that arrives fails the test at once. There
        // is no need for each test to check for it.
        ADD_FAILURE() << "error " << error << " reported for " << key;
    }
    void onCentralStoreNotificaiton(CentralStore* s, const char* name, const CentralStore::_Value* v) override
    {
        record(s, "notification", name, v);
    }

private:
    // The callbacks for keys and notifications all end up here. The value is copied first, then
    // stored under the lock, and onDelivery runs last, so a hook that inspects the recorder
    // already finds the current delivery in it.
    void record(CentralStore* store, const char* kind, const char* key, const CentralStore::_Value* value)
    {
        Delivery d{kind, key, *value, false, {}};
        if (value->type == CentralStore::kValueTypeCharArray) {
            d.hasData = value->value.charArrayValue != nullptr;
            // One byte more than the size is read, to show that the store puts a zero behind the
            // data. For "hello" bytes therefore has six characters. A null pointer must be
            // skipped, as with an empty array notification.
            if (d.hasData)
                d.bytes.assign(value->value.charArrayValue, size_t(value->size) + 1);
            // The pointer refers to memory that may be reused or freed after the callback, so it
            // is not kept.
            d.value.value.charArrayValue = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(mLock);
            mDeliveries.push_back(d);
        }
        // The lock is released by now. A hook may block, as Gate does, or call the store, while
        // other threads can still read the recorder.
        if (onDelivery)
            onDelivery(store, d);
    }

    mutable std::mutex mLock;  // guards mDeliveries
    std::vector<Delivery> mDeliveries;
};

// Lets a callback hold the event thread until the test opens the gate.
class Gate {
public:
    // Reports that the event thread has arrived, then blocks it without a time limit. A test that
    // uses the gate must open it, or stopping the store would wait forever. Once open, the gate
    // stays open and later calls pass straight through.
    void pass()
    {
        std::unique_lock<std::mutex> lock(mLock);
        mEntered = true;
        mChanged.notify_all();
        // Waiting gives up the mutex, which is what lets waitEntered() and open() take it
        // meanwhile. The condition also covers a gate opened before the event thread got here.
        mChanged.wait(lock, [&] { return mOpen; });
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kPatience, [&] { return mEntered; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mEntered = false;
    bool mOpen = false;
};

// Recorder implements both listener interfaces, so passing its address to reg() or unreg()
// directly would be ambiguous. These two helpers choose the overload for keys or for notification
// names.
CentralStore::Listener* AsKey(Recorder& r) { return &r; }
CentralStore::NotificationListener* AsName(Recorder& r) { return &r; }

// Runs fn on a thread of its own; a result that never comes fails the test instead of
// blocking it (the thread is detached).
template <typename Fn>
auto Spawn(Fn fn)
{
    // The promise takes its type from what fn returns, and set_value(fn()) needs a value. A
    // function without a result therefore returns a dummy, as the stopping thread does with true.
    std::promise<decltype(fn())> promise;
    auto future = promise.get_future();
    // A promise can only be moved, so it is moved into the lambda, and set_value changes it, hence
    // mutable. Unlike a future from std::async, this one does not block in its destructor when the
    // thread hangs.
    std::thread([fn = std::move(fn), promise = std::move(promise)]() mutable { promise.set_value(fn()); }).detach();
    return future;
}

class CentralStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(store.start(), eErrorCodeSuccess); }

    Recorder recorder;  // outlives the store, which may still call it while stopping
    TestStore store;
};

// ---- Typed values: one table row per scalar type ----

template <typename T>
struct Sample;
// A value at the edge of its type, its type code, and the nearest other type a reader
// might confuse it with (no conversion happens between the two).
#define TSL_SAMPLE(T, code, sample, Confusable)          \
    template <>                                          \
    struct Sample<T> {                                   \
        static constexpr uint32_t kCode = code;          \
        static T value() { return sample; }              \
        using Other = Confusable;                        \
    };
// Gives the pointer sample a real, non-null address to carry through the store.
int gPointee;
// The samples would show a lost sign or lost upper bits: LONG_MIN + 7 and ULONG_MAX - 1 need all
// 64 bits, and 0.1f differs from 0.1 once widened. Several of the paired types have the same size,
// such as bool and unsigned char, so a check of the size alone would let them through.
TSL_SAMPLE(bool, CentralStore::kValueTypeBool, true, unsigned char)
TSL_SAMPLE(char, CentralStore::kValueTypeChar, 'z', signed char)
TSL_SAMPLE(signed char, CentralStore::kValueTypeInt8, -128, char)
TSL_SAMPLE(short, CentralStore::kValueTypeInt16, -32768, unsigned short)
TSL_SAMPLE(int, CentralStore::kValueTypeInt32, INT_MIN, long)
TSL_SAMPLE(long, CentralStore::kValueTypeInt64, LONG_MIN + 7, int)
TSL_SAMPLE(unsigned char, CentralStore::kValueTypeUint8, 255, char)
TSL_SAMPLE(unsigned short, CentralStore::kValueTypeUint16, 65535, short)
TSL_SAMPLE(unsigned int, CentralStore::kValueTypeUint32, UINT_MAX, int)
TSL_SAMPLE(unsigned long, CentralStore::kValueTypeUint64, ULONG_MAX - 1, long)
TSL_SAMPLE(float, CentralStore::kValueTypeFloat, 0.1f, double)
TSL_SAMPLE(double, CentralStore::kValueTypeDouble, 0.1, float)
TSL_SAMPLE(void*, CentralStore::kValueTypeVoidPointer, &gPointee, long)
#undef TSL_SAMPLE

template <typename T>
T ValueOf(const CentralStore::_Value& v)
{
    // The members of a union share one address, so copying sizeof(T) bytes from its start reads
    // the member of type T without having to name it.
    T out;
    std::memcpy(&out, &v.value, sizeof(T));
    return out;
}

template <typename T>
class CentralStoreTyped : public CentralStoreTest {};
using ScalarTypes = ::testing::Types<bool, char, signed char, short, int, long, unsigned char, unsigned short,
                                     unsigned int, unsigned long, float, double, void*>;
// Each typed test below runs once for each of the 13 types. The test class is then a template with
// a dependent base, which is why the members are reached through this->.
TYPED_TEST_SUITE(CentralStoreTyped, ScalarTypes);

TYPED_TEST(CentralStoreTyped, NonWaitingSetIsSeenByTheNextGetWithItsTypeAndSize)
{
    using T = TypeParam;
    ASSERT_EQ(this->store.reg("k", AsKey(this->recorder)), eErrorCodeSuccess);
    // The set returns at once, but the get that follows is queued behind it and waits for its
    // answer. When the get returns, the value has been stored and the listener called, so the
    // recorder can be read without another wait.
    ASSERT_EQ(this->store.set("k", Sample<T>::value(), false), eErrorCodeSuccess);
    T out{};
    ASSERT_EQ(this->store.get("k", &out), eErrorCodeSuccess);
    EXPECT_EQ(out, Sample<T>::value());

    const auto d = this->recorder.deliveries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, "added");
    EXPECT_EQ(d[0].value.type, Sample<T>::kCode);
    EXPECT_EQ(d[0].value.size, int(sizeof(T)));
    EXPECT_EQ(d[0].value.capacity, int(sizeof(T)));
    EXPECT_EQ(ValueOf<T>(d[0].value), Sample<T>::value());
}

TYPED_TEST(CentralStoreTyped, ReadAsTheNearestOtherTypeIsRefusedAndLeavesTheVariable)
{
    using Other = typename Sample<TypeParam>::Other;
    ASSERT_EQ(this->store.set("k", Sample<TypeParam>::value(), true), eErrorCodeSuccess);
    Other sentinel{};
    // The variable gets a bit pattern the store would not write by chance. The comparison is made
    // on raw bytes, so it also works for float and double.
    std::memset(&sentinel, 0x5a, sizeof sentinel);
    Other out = sentinel;
    EXPECT_EQ(this->store.get("k", &out), eErrorCodeInvalid);
    EXPECT_EQ(std::memcmp(&out, &sentinel, sizeof out), 0);
    // A scalar is refused as an array too, although the buffer would have room for it.
    char buffer[16];
    EXPECT_EQ(this->store.get("k", buffer, int(sizeof buffer)), eErrorCodeInvalid);
}

TYPED_TEST(CentralStoreTyped, NotificationDeliversTypeSizeAndValue)
{
    using T = TypeParam;
    ASSERT_EQ(this->store.reg("n", AsName(this->recorder)),
              eErrorCodeSuccess);
    ASSERT_EQ(this->store.notifyWithValue("n", Sample<T>::value(), true), eErrorCodeSuccess);
    const auto d = this->recorder.deliveries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, "notification");
    EXPECT_EQ(d[0].value.type, Sample<T>::kCode);
    EXPECT_EQ(d[0].value.size, int(sizeof(T)));
    EXPECT_EQ(d[0].value.capacity, int(sizeof(T)));
    EXPECT_EQ(ValueOf<T>(d[0].value), Sample<T>::value());
    T out{};
    EXPECT_EQ(this->store.get("n", &out), eErrorCodeNotExist) << "a notification is never stored";
}

TEST_F(CentralStoreTest, ChangeOfTypeReplacesTheValue)
{
    ASSERT_EQ(store.set("k", "text", 4, true), eErrorCodeSuccess);
    // These two sets do not wait, but they are handled in the order posted, so the gets below find
    // a bool. Neither the text nor the int can be read any more.
    ASSERT_EQ(store.set("k", 5, false), eErrorCodeSuccess);
    ASSERT_EQ(store.set("k", true, false), eErrorCodeSuccess);
    int i = 0;
    bool b = false;
    char buffer[8];
    EXPECT_EQ(store.get("k", &i), eErrorCodeInvalid);
    EXPECT_EQ(store.get("k", buffer, int(sizeof buffer)), eErrorCodeInvalid);
    ASSERT_EQ(store.get("k", &b), eErrorCodeSuccess);
    EXPECT_TRUE(b);
    // The way back from a scalar to an array works as well, and the get returns the number of
    // bytes, 5, instead of a success code.
    ASSERT_EQ(store.set("k", "again", 5, true), eErrorCodeSuccess);
    EXPECT_EQ(store.get("k", buffer, int(sizeof buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "again");
}

// ---- Keys and argument checks ----

struct KeyLengthCase {
    // One row holds for several operations: setResult is also expected from notify and
    // notifyWithValue, and getResult also from remove.
    int length;
    int setResult;
    int getResult;  // after the set
};

void PrintTo(const KeyLengthCase& c, std::ostream* os) { *os << "key of " << c.length; }

class CentralStoreKeyLength : public CentralStoreTest, public ::testing::WithParamInterface<KeyLengthCase> {};

TEST_P(CentralStoreKeyLength, StoresKeysUpTo255Characters)
{
    const KeyLengthCase& c = GetParam();
    const std::string key(size_t(c.length), 'k');
    EXPECT_EQ(store.set(key.c_str(), 42, true), c.setResult);
    int out = 0;
    // A key of 256 characters is refused by set as invalid, whereas get and remove look it up and
    // report that it does not exist. The variable keeps its 0 in that case.
    EXPECT_EQ(store.get(key.c_str(), &out), c.getResult);
    EXPECT_EQ(out, c.getResult == eErrorCodeSuccess ? 42 : 0);
    EXPECT_EQ(store.set(key.c_str(), "abc", 3, true), c.setResult);
    EXPECT_EQ(store.notify(key.c_str(), true), c.setResult);
    EXPECT_EQ(store.notifyWithValue(key.c_str(), "abc", 3, true), c.setResult);
    EXPECT_EQ(store.remove(key.c_str()), c.getResult);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CentralStoreKeyLength,
                         ::testing::Values(KeyLengthCase{1, eErrorCodeSuccess, eErrorCodeSuccess},
                                           KeyLengthCase{255, eErrorCodeSuccess, eErrorCodeSuccess},
                                           KeyLengthCase{256, eErrorCodeInvalid, eErrorCodeNotExist},
                                           KeyLengthCase{4000, eErrorCodeInvalid, eErrorCodeNotExist}));

TEST_F(CentralStoreTest, KeysAreComparedByteForByte)
{
    ASSERT_EQ(store.set("Key", 1, false), eErrorCodeSuccess);
    ASSERT_EQ(store.set("key", 2, false), eErrorCodeSuccess);
    int out = 0;
    ASSERT_EQ(store.get("Key", &out), eErrorCodeSuccess);
    EXPECT_EQ(out, 1);
    // The trailing blank is part of the key, so it is neither trimmed nor ignored.
    EXPECT_EQ(store.get("Key ", &out), eErrorCodeNotExist);
}

// One operation packed into a function, so that the same tables can be run against a running, a
// never started and a stopped store. The label names the failing row.
struct Call {
    const char* label;
    std::function<int(CentralStore&)> run;
};

// A bare nullptr would fit several overloads of reg and unreg. These typed constants decide which
// one is called.
CentralStore::Listener* const kNoListener = nullptr;
CentralStore::NotificationListener* const kNoNotificationListener = nullptr;
CentralStore::NetworkInterfaceListener* const kNoInterfaceListener = nullptr;
// Serves only as a valid address in the call tables. The calls that pass it are refused, for a bad
// argument or because the store is stopped, so it is never registered.
Recorder gArgumentRecorder;
CentralStore::Listener* const kListener = &gArgumentRecorder;
CentralStore::NotificationListener* const kNotificationListener = &gArgumentRecorder;
const std::string kKey256(256, 'k');
const std::string kName64(64, 'n');

// Every operation with an argument it must refuse.
const std::vector<Call> kBadArgumentCalls = {
    {"set null key", [](CentralStore& s) { return s.set(nullptr, 1, true); }},
    {"set empty key", [](CentralStore& s) { return s.set("", 1, false); }},
    {"set 256-character key", [](CentralStore& s) { return s.set(kKey256.c_str(), 1.5, true); }},
    {"set array null key", [](CentralStore& s) { return s.set(nullptr, "a", 1, true); }},
    {"set array empty key", [](CentralStore& s) { return s.set("", "a", 1, false); }},
    {"get null key", [](CentralStore& s) { int o; return s.get(nullptr, &o); }},
    {"get empty key", [](CentralStore& s) { int o; return s.get("", &o); }},
    {"get null out", [](CentralStore& s) { return s.get("k", static_cast<int*>(nullptr)); }},
    {"get null pointer out", [](CentralStore& s) { return s.get("k", static_cast<void**>(nullptr)); }},
    {"get array null buffer", [](CentralStore& s) { return s.get("k", nullptr, 4); }},
    {"get array size 0", [](CentralStore& s) { char b[4]; return s.get("k", b, 0); }},
    {"get array size -1", [](CentralStore& s) { char b[4]; return s.get("k", b, -1); }},
    {"get array empty key", [](CentralStore& s) { char b[4]; return s.get("", b, 4); }},
    {"remove null key", [](CentralStore& s) { return s.remove(nullptr); }},
    {"remove empty key", [](CentralStore& s) { return s.remove(""); }},
    {"reg null key", [](CentralStore& s) { return s.reg(nullptr, kListener); }},
    {"reg empty key", [](CentralStore& s) { return s.reg("", kListener); }},
    {"reg null listener", [](CentralStore& s) { return s.reg("k", kNoListener); }},
    {"unreg empty key", [](CentralStore& s) { return s.unreg("", kListener); }},
    {"unreg null listener", [](CentralStore& s) { return s.unreg("k", kNoListener); }},
    {"unreg null listener everywhere", [](CentralStore& s) { return s.unreg(kNoListener); }},
    {"reg empty name", [](CentralStore& s) { return s.reg("", kNotificationListener); }},
    {"reg null notification listener", [](CentralStore& s) { return s.reg("n", kNoNotificationListener); }},
    {"unreg null name", [](CentralStore& s) { return s.unreg(nullptr, kNotificationListener); }},
    {"unreg null notification listener", [](CentralStore& s) { return s.unreg(kNoNotificationListener); }},
    {"notify null name", [](CentralStore& s) { return s.notify(nullptr, false); }},
    {"notify empty name", [](CentralStore& s) { return s.notify("", true); }},
    {"notify 256-character name", [](CentralStore& s) { return s.notify(kKey256.c_str(), false); }},
    {"notify value empty name", [](CentralStore& s) { return s.notifyWithValue("", 7, true); }},
    {"notify array empty name", [](CentralStore& s) { return s.notifyWithValue("", "a", 1, true); }},
    {"reg null interface listener", [](CentralStore& s) { return s.reg(kNoInterfaceListener); }},
    {"unreg null interface listener", [](CentralStore& s) { return s.unreg(kNoInterfaceListener); }},
    {"set interfaces null text", [](CentralStore& s) { return s.setNetworkInterfaces(nullptr, true); }},
    {"set interfaces empty text", [](CentralStore& s) { return s.setNetworkInterfaces("", false); }},
    {"get interfaces null buffer", [](CentralStore& s) { return s.getNetworkInterfaces(nullptr, 8); }},
    {"get interfaces size 0", [](CentralStore& s) { char b[4]; return s.getNetworkInterfaces(b, 0); }},
    {"remove interface null name", [](CentralStore& s) { return s.removeNetworkInterface(nullptr, true); }},
    {"remove interface empty name", [](CentralStore& s) { return s.removeNetworkInterface("", true); }},
    {"remove interface 64-character name",
     [](CentralStore& s) { return s.removeNetworkInterface(kName64.c_str(), true); }},
};

// Every operation with good arguments.
const std::vector<Call> kGoodCalls = {
    {"set", [](CentralStore& s) { return s.set("k", 1, false); }},
    {"set waiting", [](CentralStore& s) { return s.set("k", 1u, true); }},
    {"set array", [](CentralStore& s) { return s.set("k", "abc", 3, true); }},
    {"get", [](CentralStore& s) { int o; return s.get("k", &o); }},
    {"get array", [](CentralStore& s) { char b[4]; return s.get("k", b, 4); }},
    {"remove", [](CentralStore& s) { return s.remove("k"); }},
    {"reg", [](CentralStore& s) { return s.reg("k", kListener); }},
    {"unreg", [](CentralStore& s) { return s.unreg("k", kListener); }},
    {"unreg everywhere", [](CentralStore& s) { return s.unreg(kListener); }},
    {"reg notification", [](CentralStore& s) { return s.reg("n", kNotificationListener); }},
    {"unreg notification", [](CentralStore& s) { return s.unreg("n", kNotificationListener); }},
    {"unreg notification everywhere", [](CentralStore& s) { return s.unreg(kNotificationListener); }},
    {"notify", [](CentralStore& s) { return s.notify("n", false); }},
    {"notify value", [](CentralStore& s) { return s.notifyWithValue("n", 2.5, true); }},
    {"notify array", [](CentralStore& s) { return s.notifyWithValue("n", "abc", 3, false); }},
    {"set interfaces", [](CentralStore& s) { return s.setNetworkInterfaces("{\"LIST\":[]}", true); }},
    {"get interfaces", [](CentralStore& s) { char b[32]; return s.getNetworkInterfaces(b, 32); }},
    {"remove interface", [](CentralStore& s) { return s.removeNetworkInterface("eth0", false); }},
    {"remove all interfaces", [](CentralStore& s) { return s.removeAllNetworkInterfaces(true); }},
};

TEST_F(CentralStoreTest, RefusesBadArgumentsBeforeAnythingIsQueued)
{
    // The registration is the first queued event and the get after the loop the second. A total of
    // 2 proves that none of the refused calls got as far as the queue.
    ASSERT_EQ(store.reg("k", AsKey(recorder)), eErrorCodeSuccess);
    ASSERT_TRUE(store.waitForPosted(1));
    for (const Call& call : kBadArgumentCalls)
        EXPECT_EQ(call.run(store), eErrorCodeInvalid) << call.label;
    int out = 0;
    EXPECT_EQ(store.get("k", &out), eErrorCodeNotExist);
    EXPECT_EQ(store.posted(), 2) << "a refused call queued an event";
    EXPECT_THAT(recorder.summary(), IsEmpty());
}

TEST(CentralStoreLifecycle, StoppedStoreChecksArgumentsFirstThenRefusesEverything)
{
    // This store is never started. A bad argument must still be reported as invalid, so the
    // arguments are checked before the running state.
    TestStore store;
    for (const Call& call : kBadArgumentCalls)
        EXPECT_EQ(call.run(store), eErrorCodeInvalid) << call.label;
    for (const Call& call : kGoodCalls)
        EXPECT_EQ(call.run(store), eErrorCodeNotInitialized) << call.label;
}

// ---- CharArray values ----

TEST_F(CentralStoreTest, CharArrayReadCopiesExactlyTheStoredBytes)
{
    // The zero in the middle shows that the length argument counts: strlen would stop after "a".
    const char data[] = {'a', '\0', 'b', 'c', 'd'};
    ASSERT_EQ(store.set("k", data, 5, false), eErrorCodeSuccess);

    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(store.get("k", buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), std::string(data, 5));
    EXPECT_EQ(buffer[5], 'x') << "no terminating zero is added";

    std::memset(buffer, 'x', sizeof buffer);
    // Five bytes do not fit into four, and the read is refused as a whole. Nothing is cut, unlike
    // the text of the interface list.
    EXPECT_EQ(store.get("k", buffer, 4), eErrorCodeNoBuffers);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x'));
}

TEST_F(CentralStoreTest, CallerMayReuseItsBufferAsSoonAsSetReturns)
{
    // The recorder listens for notifications named "k", not for the key "k", so the set leaves no
    // entry and a single delivery is expected below.
    ASSERT_EQ(store.reg("k", AsName(recorder)), eErrorCodeSuccess);
    char data[] = "first";
    ASSERT_EQ(store.set("k", data, 5, false), eErrorCodeSuccess);
    ASSERT_EQ(store.notifyWithValue("k", data, 5, false), eErrorCodeSuccess);
    // Both calls may still be waiting in the queue at this point, so they must have copied the
    // text. If they had kept the pointer, the get or the listener would see "XXXXX".
    std::memcpy(data, "XXXXX", 5);
    char buffer[8];
    ASSERT_EQ(store.get("k", buffer, 8), 5);
    EXPECT_EQ(std::string(buffer, 5), "first");
    // The get was queued behind the notification, so the delivery has been made by now even though
    // that call did not wait.
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.deliveries()[0].bytes, std::string("first", 6));
}

// The rows are different ways to hand over no data. A null pointer with a length of 9 must not
// lead to a read, and a negative length counts as 0.
struct EmptyArrayCase {
    const char* label;
    const char* data;
    int length;
};

void PrintTo(const EmptyArrayCase& c, std::ostream* os) { *os << c.label; }

class CentralStoreEmptyArray : public CentralStoreTest, public ::testing::WithParamInterface<EmptyArrayCase> {};

TEST_P(CentralStoreEmptyArray, StoresAnEmptyArray)
{
    ASSERT_EQ(store.reg("k", AsKey(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.set("k", GetParam().data, GetParam().length, true), eErrorCodeSuccess);
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // The 0 is the stored size and not a failure; a missing key would give eErrorCodeNotExist. The
    // buffer stays as it was, without a terminator.
    EXPECT_EQ(store.get("k", buffer, 4), 0);
    EXPECT_EQ(std::string(buffer, 4), "xxxx");
    const auto d = recorder.deliveries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].value.type, CentralStore::kValueTypeCharArray);
    EXPECT_EQ(d[0].value.size, 0);
    // A stored empty array still owns one block with a zero at its start. An empty array sent as a
    // notification differs: it has capacity 0 and a null pointer.
    EXPECT_EQ(d[0].value.capacity, CentralStore::kCharArrayBlock);
    EXPECT_EQ(d[0].bytes, std::string(1, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Forms, CentralStoreEmptyArray,
                         ::testing::Values(EmptyArrayCase{"null data", nullptr, 0},
                                           EmptyArrayCase{"null data with a length", nullptr, 9},
                                           EmptyArrayCase{"length 0", "abc", 0},
                                           EmptyArrayCase{"length -1", "abc", -1}),
                         [](const auto& info) {
                             // Parameter names may not contain blanks or signs, so "length -1"
                             // becomes "length__1".
                             std::string name = info.param.label;
                             for (char& c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST_F(CentralStoreTest, CharArrayBufferGrowsInWholeBlocksAndIsKeptWhileItFits)
{
    // The buffer needs the length plus one byte for the zero, rounded up to whole blocks of 1024.
    // So 1023 + 1 fits one block, 1024 + 1 takes two and 2048 + 1 takes three. Shorter data keeps
    // the larger buffer, as the steps with 5 and 0 show.
    struct Step {
        int length;
        int capacity;
    };
    // Lengths set one after another under one key, with the capacity each leaves.
    const Step steps[] = {{1023, 1024}, {1024, 2048}, {5, 2048}, {2047, 2048}, {2048, 3072}, {0, 3072}};
    ASSERT_EQ(store.reg("k", AsKey(recorder)), eErrorCodeSuccess);
    for (const Step& step : steps) {
        // The letter depends on the length, so neighbouring steps write different bytes: 1023
        // gives "j" and 1024 gives "k". Data left over from the previous step would be noticed.
        const std::string data(size_t(step.length), char('a' + step.length % 26));
        ASSERT_EQ(store.set("k", data.data(), step.length, true), eErrorCodeSuccess);
        const auto last = recorder.deliveries().back();
        EXPECT_EQ(last.value.size, step.length);
        EXPECT_EQ(last.value.capacity, step.capacity) << "length " << step.length;
        EXPECT_EQ(last.bytes, data + '\0');
        // The extra byte matters for length 0: a buffer size of 0 would be refused as invalid.
        std::string back(size_t(step.length) + 1, '\0');
        EXPECT_EQ(store.get("k", back.data(), int(back.size())), step.length);
        EXPECT_EQ(back.substr(0, size_t(step.length)), data);
    }
    // A scalar in between drops the buffer; the next array starts over.
    ASSERT_EQ(store.set("k", 1, true), eErrorCodeSuccess);
    ASSERT_EQ(store.set("k", "x", 1, true), eErrorCodeSuccess);
    EXPECT_EQ(recorder.deliveries().back().value.capacity, 1024);
}

// ---- Remove ----

TEST_F(CentralStoreTest, RemoveTellsTheListenersWithTheRemovedValueWhoStayRegistered)
{
    ASSERT_EQ(store.reg("k", AsKey(recorder)), eErrorCodeSuccess);
    // Removing a key that has no value tells nobody, even though a listener is registered for it.
    EXPECT_EQ(store.remove("k"), eErrorCodeNotExist);
    EXPECT_THAT(recorder.summary(), IsEmpty());

    ASSERT_EQ(store.set("k", "gone", 4, false), eErrorCodeSuccess);
    ASSERT_EQ(store.remove("k"), eErrorCodeSuccess);
    char buffer[8];
    EXPECT_EQ(store.get("k", buffer, 8), eErrorCodeNotExist);
    EXPECT_EQ(store.remove("k"), eErrorCodeNotExist);
    // The listener was not registered again, yet it hears this set. It is an "added" and not a
    // "changed", because the removal ended the old value's life.
    ASSERT_EQ(store.set("k", 3, true), eErrorCodeSuccess);

    EXPECT_THAT(recorder.summary(), ElementsAre("added k", "removed k", "added k"));
    // Five characters are the four letters and the zero behind them: the removed value must still
    // be intact during the callback.
    EXPECT_EQ(recorder.deliveries()[1].bytes, std::string("gone", 5));
}

// ---- Key listeners ----

TEST_F(CentralStoreTest, SettingTheSameValueTwiceIsAnAddThenAChange)
{
    ASSERT_EQ(store.reg("k", AsKey(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.set("k", 9, false), eErrorCodeSuccess);
    // Values under a key are not compared with the old one, so the same number counts as a change.
    // The interface registry behaves differently and stays silent for an equal record.
    ASSERT_EQ(store.set("k", 9, true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), ElementsAre("added k", "changed k"));
}

TEST_F(CentralStoreTest, KeyListenersAreCalledInRegistrationOrderOncePerChange)
{
    Recorder first, second;
    std::vector<std::string> order;  // written on the event thread, read after a waiting call
    first.onDelivery = [&](CentralStore*, const Recorder::Delivery& d) { order.push_back("first " + d.key); };
    second.onDelivery = [&](CentralStore*, const Recorder::Delivery& d) { order.push_back("second " + d.key); };
    // Registering second before first makes the expected order differ from the order of
    // declaration, so a match is not accidental.
    ASSERT_EQ(store.reg("a", AsKey(second)), eErrorCodeSuccess);
    ASSERT_EQ(store.reg("a", AsKey(first)), eErrorCodeSuccess);
    ASSERT_EQ(store.reg("a", AsKey(second)), eErrorCodeSuccess);  // already there: kept once, in place
    ASSERT_EQ(store.reg("b", AsKey(first)), eErrorCodeSuccess);

    ASSERT_EQ(store.set("a", 1, true), eErrorCodeSuccess);
    ASSERT_EQ(store.set("b", 2, true), eErrorCodeSuccess);
    ASSERT_EQ(store.set("c", 3, true), eErrorCodeSuccess);
    // Key "a" calls both listeners, "b" only the one registered for it and "c" none. A second
    // registration of the same listener neither doubles its call nor moves it to the end.
    EXPECT_THAT(order, ElementsAre("second a", "first a", "first b"));
}

TEST_F(CentralStoreTest, UnregisteringFromOneKeyOrFromEveryKey)
{
    ASSERT_EQ(store.reg("a", AsKey(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.reg("b", AsKey(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.unreg("a", AsKey(recorder)), eErrorCodeSuccess);
    // Unregistering from a key that was never used succeeds, so a caller need not remember what it
    // registered.
    ASSERT_EQ(store.unreg("never", AsKey(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.set("a", 1, false), eErrorCodeSuccess);
    ASSERT_EQ(store.set("b", 1, true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), ElementsAre("added b"));

    ASSERT_EQ(store.reg("a", AsKey(recorder)), eErrorCodeSuccess);
    // The overload without a key takes the listener off both "a" and "b", so the two sets below
    // add nothing to the summary.
    ASSERT_EQ(store.unreg(AsKey(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.set("a", 2, false), eErrorCodeSuccess);
    ASSERT_EQ(store.set("b", 2, true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), ElementsAre("added b"));
}

// ---- Notifications ----

TEST_F(CentralStoreTest, KeysAndNotificationNamesAreSeparate)
{
    Recorder keys, names;
    ASSERT_EQ(store.reg("x", AsKey(keys)), eErrorCodeSuccess);
    ASSERT_EQ(store.reg("x", AsName(names)), eErrorCodeSuccess);
    // The same text "x" is used as a key and as a name. The notification must not reach the key
    // listener, nor the set the notification listener.
    ASSERT_EQ(store.notify("x", true), eErrorCodeSuccess);
    ASSERT_EQ(store.set("x", 1, true), eErrorCodeSuccess);
    // A notification without listeners is no error.
    ASSERT_EQ(store.notify("nobody", true), eErrorCodeSuccess);
    EXPECT_THAT(keys.summary(), ElementsAre("added x"));
    EXPECT_THAT(names.summary(), ElementsAre("notification x"));
}

TEST_F(CentralStoreTest, WaitingNotifyReturnsAfterEveryListenerReturned)
{
    Recorder slow, other;
    // Atomic, because the event thread counts and the test thread reads. The slow listener is
    // registered first, so a result of 2 means that its sleep and the second listener's call were
    // both waited for.
    std::atomic<int> finished{0};
    slow.onDelivery = [&](CentralStore*, const Recorder::Delivery&) {
        std::this_thread::sleep_for(30ms);  // a poster that did not wait would see 0
        ++finished;
    };
    other.onDelivery = [&](CentralStore*, const Recorder::Delivery&) { ++finished; };
    ASSERT_EQ(store.reg(CentralStore::kNotificationNameDeviceDiscoveryStop,
                        AsName(slow)),
              eErrorCodeSuccess);
    ASSERT_EQ(store.reg(CentralStore::kNotificationNameDeviceDiscoveryStop,
                        AsName(other)),
              eErrorCodeSuccess);
    ASSERT_EQ(store.notify(CentralStore::kNotificationNameDeviceDiscoveryStop, true), eErrorCodeSuccess);
    EXPECT_EQ(finished.load(), 2);

    const auto d = slow.deliveries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].key, "DeviceDiscoveryStop");
    // A notification without a value arrives as a null pointer value, so a listener always gets a
    // _Value to look at. The size 8 is that of a pointer on a 64-bit platform.
    EXPECT_EQ(d[0].value.type, CentralStore::kValueTypeVoidPointer);
    EXPECT_EQ(d[0].value.size, 8);
    EXPECT_EQ(d[0].value.capacity, 8);
    EXPECT_EQ(d[0].value.value.pointerValue, nullptr);
}

TEST_F(CentralStoreTest, CharArrayNotificationCarriesTheBytesAndAZero)
{
    ASSERT_EQ(store.reg("n", AsName(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.notifyWithValue("n", "hello", 5, true), eErrorCodeSuccess);
    ASSERT_EQ(store.notifyWithValue("n", "hello", 0, true), eErrorCodeSuccess);
    ASSERT_EQ(store.notifyWithValue("n", nullptr, 3, true), eErrorCodeSuccess);
    const auto d = recorder.deliveries();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].value.type, CentralStore::kValueTypeCharArray);
    EXPECT_EQ(d[0].value.size, 5);
    EXPECT_EQ(d[0].value.capacity, 1024);
    EXPECT_EQ(d[0].bytes, std::string("hello", 6));
    // Length 0 and null data both arrive as an empty CharArray without a buffer, so a listener
    // must check the size or the pointer before reading.
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(d[i].value.type, CentralStore::kValueTypeCharArray);
        EXPECT_EQ(d[i].value.size, 0);
        EXPECT_EQ(d[i].value.capacity, 0);
        EXPECT_FALSE(d[i].hasData);
    }
}

TEST_F(CentralStoreTest, NotificationReachesOnlyTheListenersOfThatMoment)
{
    Recorder late;
    ASSERT_EQ(store.reg("n", AsName(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.reg("m", AsName(recorder)), eErrorCodeSuccess);
    // Registrations pass through the same queue as notifications. This one is handled before late
    // is registered and recorder removed, so it reaches recorder alone; the second "n" reaches
    // late alone. The last "m" finds no listener, since recorder was taken off all names before
    // it.
    ASSERT_EQ(store.notify("n", false), eErrorCodeSuccess);
    ASSERT_EQ(store.reg("n", AsName(late)), eErrorCodeSuccess);
    ASSERT_EQ(store.unreg("n", AsName(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.notify("n", false), eErrorCodeSuccess);
    ASSERT_EQ(store.notify("m", true), eErrorCodeSuccess);
    ASSERT_EQ(store.unreg(AsName(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.notify("m", true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), ElementsAre("notification n", "notification m"));
    EXPECT_THAT(late.summary(), ElementsAre("notification n"));
}

// ---- Callbacks on the event thread ----

TEST_F(CentralStoreTest, CallbackMayPostWithoutWaitingAndIsHandledAfterTheCurrentEvent)
{
    Recorder echo;
    std::vector<int> posted;  // event thread
    // The posts use false because the event thread cannot wait for itself. The recorder is not
    // registered for "echo" or "n2", so its own posts do not call it again.
    recorder.onDelivery = [&](CentralStore* s, const Recorder::Delivery& d) {
        if (d.kind == "added")
            posted.push_back(s->set("echo", d.value.value.int32Value + 1, false));
        if (d.kind == "notification")
            posted.push_back(s->notify("n2", false));
    };
    ASSERT_EQ(store.reg("k", AsKey(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.reg("n1", AsName(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.reg("n2", AsName(echo)), eErrorCodeSuccess);
    ASSERT_EQ(store.set("k", 41, true), eErrorCodeSuccess);
    ASSERT_EQ(store.notify("n1", true), eErrorCodeSuccess);
    int out = 0;
    // The callback queued the set of "echo" before the waiting set of "k" returned, so it stands
    // ahead of this get. The same holds for "n2", which means that echo has been called by the
    // time its summary is read.
    ASSERT_EQ(store.get("echo", &out), eErrorCodeSuccess);
    EXPECT_EQ(out, 42);
    EXPECT_THAT(echo.summary(), ElementsAre("notification n2"));
    EXPECT_THAT(posted, ElementsAre(eErrorCodeSuccess, eErrorCodeSuccess));
}

TEST_F(CentralStoreTest, CallbackThatWouldWaitForItselfIsRefusedInsteadOfHanging)
{
    std::vector<int> results;  // event thread
    // Each of these calls needs an answer from the event thread, which is busy running this very
    // callback. reg has no wait flag but waits all the same, so it is refused too.
    recorder.onDelivery = [&](CentralStore* s, const Recorder::Delivery&) {
        int out = 0;
        char text[64];
        results.push_back(s->get("k", &out));
        results.push_back(s->set("other", 1, true));
        results.push_back(s->notify("n", true));
        results.push_back(s->reg("x", AsKey(recorder)));
        results.push_back(s->getNetworkInterfaces(text, int(sizeof text)));
        s->stop();
    };
    ASSERT_EQ(store.reg("k", AsKey(recorder)), eErrorCodeSuccess);
    // The waiting set returns after the callback has finished, so results can be read here without
    // a lock.
    ASSERT_EQ(store.set("k", 1, true), eErrorCodeSuccess);
    EXPECT_THAT(results, ElementsAre(eErrorCodeBusy, eErrorCodeBusy, eErrorCodeBusy, eErrorCodeBusy, eErrorCodeBusy));
    EXPECT_TRUE(store.isRunning()) << "stop() from a callback must not stop the loop under its own feet";
    int out = 0;
    // The refused set of "other" must not have been queued either, so there is no value to find.
    EXPECT_EQ(store.get("other", &out), eErrorCodeNotExist);
}

// ---- The event loop ----

TEST_F(CentralStoreTest, EventsFromSeveralThreadsKeepEachPostersOrder)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    // One recorder for each thread's key, so the order of one poster can be checked without regard
    // to how the threads interleave.
    std::vector<Recorder> recorders(kThreads);
    for (int t = 0; t < kThreads; ++t)
        ASSERT_EQ(store.reg(("t" + std::to_string(t)).c_str(), AsKey(recorders[size_t(t)])), eErrorCodeSuccess);

    std::vector<std::thread> threads;
    std::vector<int> lastSeen(kThreads, -1);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on counting while the thread runs.
        threads.emplace_back([&, t] {
            const std::string key = "t" + std::to_string(t);
            for (int i = 0; i < kPerThread; ++i)
                EXPECT_EQ(store.set(key.c_str(), i, false), eErrorCodeSuccess);
            // This get stands behind the thread's own 200 sets and must return the last value,
            // 199. Because it waits, all deliveries for the key are complete before the thread is
            // joined.
            EXPECT_EQ(store.get(key.c_str(), &lastSeen[size_t(t)]), eErrorCodeSuccess);
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(lastSeen[size_t(t)], kPerThread - 1);
        const auto d = recorders[size_t(t)].deliveries();
        ASSERT_EQ(d.size(), size_t(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            ASSERT_EQ(d[size_t(i)].value.value.int32Value, i) << "thread " << t;
    }
}

TEST_F(CentralStoreTest, WaitingCallersFromSeveralThreadsEachGetTheirOwnResult)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = "k" + std::to_string(t);
            char text[32];
            for (int i = 0; i < kRounds; ++i) {
                // The text differs for each thread and round: thread 3 in round 7 stores "3007".
                // An answer handed to the wrong caller would show in the text or its length.
                const std::string value = std::to_string(t * 1000 + i);
                ASSERT_EQ(store.set(key.c_str(), value.data(), int(value.size()), true), eErrorCodeSuccess);
                const int n = store.get(key.c_str(), text, int(sizeof text));
                ASSERT_EQ(n, int(value.size()));
                ASSERT_EQ(std::string(text, size_t(n)), value);
                // Asking for an absent key mixes failures among the successful answers, so a
                // result code delivered to the wrong waiter would show as well.
                long missing = 0;
                ASSERT_EQ(store.get(("absent" + key).c_str(), &missing), eErrorCodeNotExist);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}

TEST_F(CentralStoreTest, NonWaitingSetJustBeforeStopIsStoredAndHeardBeforeStopReturns)
{
    ASSERT_EQ(store.reg("k", AsKey(recorder)), eErrorCodeSuccess);
    // None of these sets waits, so many can still be queued when stop() is called. The queue must
    // be worked off first: one "added" and 49 "changed" make 50 deliveries.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(store.set("k", i, false), eErrorCodeSuccess);
    store.stop();
    EXPECT_EQ(recorder.count(), 50u);
}

TEST_F(CentralStoreTest, WaitingCallQueuedBeforeStopIsAnsweredAndOneAfterIsRefused)
{
    Gate gate;
    recorder.onDelivery = [&](CentralStore*, const Recorder::Delivery&) { gate.pass(); };
    // Stored before the recorder is registered, and under another key, so this set does not run
    // into the gate. It supplies the value the queued get must return.
    ASSERT_EQ(store.set("k", 7, true), eErrorCodeSuccess);
    ASSERT_EQ(store.reg("hold", AsKey(recorder)), eErrorCodeSuccess);
    // Must not wait: the callback blocks in the gate that this thread opens later, so a waiting
    // call would never return.
    ASSERT_EQ(store.set("hold", 1, false), eErrorCodeSuccess);  // 3 events posted
    ASSERT_TRUE(gate.waitEntered());  // the event thread is held in the callback

    auto queuedGet = Spawn([&] {
        int out = 0;
        const int rc = store.get("k", &out);
        return rc == eErrorCodeSuccess ? out : rc;
    });
    // The get is the fourth accepted event. Without this wait, stop() could overtake it, and it
    // would be refused instead of answered.
    ASSERT_TRUE(store.waitForPosted(4));
    auto stopping = Spawn([&] {
        store.stop();
        return true;
    });
    // stop() clears the running flag early and then waits for the event thread, which is still
    // held in the gate. Polling the flag ensures that the get below comes after the start of the
    // shutdown.
    while (store.isRunning())
        std::this_thread::sleep_for(1ms);
    int out = 0;
    EXPECT_EQ(store.get("k", &out), eErrorCodeNotInitialized);
    // Opened only after the refused get, which proves that a late caller is turned away without
    // having to wait for the event thread. Now the queued get can be answered and stop() can
    // finish.
    gate.open();

    ASSERT_EQ(queuedGet.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(queuedGet.get(), 7);
    ASSERT_EQ(stopping.wait_for(kPatience), std::future_status::ready);
}

TEST(CentralStoreLifecycle, ThreadThatFailsToStartAnswersAQueuedWaiterWithNotInitialized)
{
    TestStore store;
    std::future<int> waiter;
    // The running flag is set while the thread is being started: a caller may queue then.
    store.launch = [&] {
        // The waiting get needs a thread of its own, since launch runs inside start() and has to
        // return before start() can fail and answer the waiter.
        waiter = Spawn([&] {
            int out = 0;
            return store.get("k", &out);
        });
        // The failure is returned only once the get is in the queue, with no event thread there to
        // handle it. start() itself must then release the waiter.
        EXPECT_TRUE(store.waitForPosted(1));
        return int(eErrorCodeNoMem);
    };
    // start() passes on the code of the failed launch and takes back the running flag, so later
    // calls are refused at once.
    EXPECT_EQ(store.start(), eErrorCodeNoMem);
    EXPECT_FALSE(store.isRunning());
    ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready) << "the queued caller was left waiting";
    EXPECT_EQ(waiter.get(), eErrorCodeNotInitialized);
    EXPECT_EQ(store.set("k", 1, true), eErrorCodeNotInitialized);

    store.launch = nullptr;  // the next start succeeds
    ASSERT_EQ(store.start(), eErrorCodeSuccess);
    EXPECT_EQ(store.set("k", 1, true), eErrorCodeSuccess);
}

TEST(CentralStoreLifecycle, StopEmptiesValuesAndKeyListenersAndKeepsNotificationListeners)
{
    Recorder recorder;
    TestStore store;
    ASSERT_EQ(store.start(), eErrorCodeSuccess);
    ASSERT_EQ(store.reg("k", AsKey(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.reg("n", AsName(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.set("k", 1, true), eErrorCodeSuccess);

    store.stop();
    EXPECT_FALSE(store.isRunning());
    // After a stop the calls are refused as on a store that was never started, including those
    // that would have found the key "k" before.
    for (const Call& call : kGoodCalls)
        EXPECT_EQ(call.run(store), eErrorCodeNotInitialized) << call.label;
    store.stop();  // twice is harmless

    ASSERT_EQ(store.start(), eErrorCodeSuccess);
    int out = 0;
    // The value from before the stop is gone, so the restarted store begins without any keys.
    EXPECT_EQ(store.get("k", &out), eErrorCodeNotExist);
    ASSERT_EQ(store.set("k", 2, true), eErrorCodeSuccess);
    ASSERT_EQ(store.notify("n", true), eErrorCodeSuccess);
    // The "added k" stems from the first run. The set of 2 after the restart is not heard because
    // the key listener was dropped, while the notification still reaches its listener.
    EXPECT_THAT(recorder.summary(), ElementsAre("added k", "notification n"));
}

TEST_F(CentralStoreTest, StartOnARunningStoreIsBusyAndChangesNothing)
{
    ASSERT_EQ(store.reg("k", AsKey(recorder)), eErrorCodeSuccess);
    ASSERT_EQ(store.set("k", 5, true), eErrorCodeSuccess);
    EXPECT_EQ(store.start(), eErrorCodeBusy);
    EXPECT_TRUE(store.isRunning());
    int out = 0;
    ASSERT_EQ(store.get("k", &out), eErrorCodeSuccess);
    EXPECT_EQ(out, 5);
    ASSERT_EQ(store.set("k", 6, true), eErrorCodeSuccess);
    // The second set is a "changed", so both the value and the listener survived the refused
    // start().
    EXPECT_THAT(recorder.summary(), ElementsAre("added k", "changed k"));
}

TEST(CentralStoreLifecycle, TimeoutHookRunsOnceMoreThan999MsPassedAcrossTheTickWrap)
{
    TestStore store;
    // 0xFFFFFE00 + 512 is 2 to the power of 32, where the tick starts again at 0. The elapsed time
    // must come from an unsigned subtraction: at tick 488 the difference is 488 - 0xFFFFFE00 =
    // 1000 in 32 bits. A plain comparison of the two ticks would fail here.
    constexpr unsigned int kStart = 0xFFFFFE00u;  // wraps 512 ms later
    store.tick = kStart;
    store.fakeTick = true;
    ASSERT_EQ(store.start(), eErrorCodeSuccess);
    int out = 0;
    // The clock may only be moved after the loop has read it once, otherwise the later tick would
    // become its starting point. An answered get proves that the loop is running.
    EXPECT_EQ(store.get("k", &out), eErrorCodeNotExist);  // the loop has noted its first tick

    store.tick = kStart + 999;
    EXPECT_EQ(store.get("k", &out), eErrorCodeNotExist);
    EXPECT_EQ(store.get("k", &out), eErrorCodeNotExist);  // the check after the first has run
    EXPECT_THAT(store.hookTicks(), IsEmpty());

    store.tick = kStart + 1000;  // past the wrap: 488
    EXPECT_EQ(store.get("k", &out), eErrorCodeNotExist);
    // The hook may run after the get has been answered, so the test waits for it instead of
    // reading the list straight away.
    ASSERT_TRUE(store.waitForHooks(1));
    EXPECT_EQ(store.hookTicks()[0], kStart + 1000);

    // Idle: the loop wakes by itself within a second and runs the hook.
    store.tick = kStart + 2500;
    // No call is made to wake the loop this time. The clock stands 1500 ms past the last hook,
    // which is enough once the loop looks again.
    ASSERT_TRUE(store.waitForHooks(2));
    EXPECT_EQ(store.hookTicks()[1], kStart + 2500);
}

TEST(CentralStoreShared, SharedInstanceIsOneRunningStoreForEveryThread)
{
    std::vector<std::future<CentralStore*>> callers;
    // launch::async forces real threads, so the first calls for the shared instance can run at the
    // same time. They must still agree on one store.
    for (int i = 0; i < 8; ++i)
        callers.push_back(std::async(std::launch::async, [] { return CentralStore::SharedInstance(); }));
    CentralStore* first = CentralStore::SharedInstance();
    ASSERT_NE(first, nullptr);
    for (auto& caller : callers)
        EXPECT_EQ(caller.get(), first);
    // The test never calls start(), so the shared store has to arrive running. It is not stopped
    // here either, since other tests in the same process could not use it afterwards.
    EXPECT_TRUE(first->isRunning());
    ASSERT_EQ(first->set(kAppName, "VupClient", 9, false), eErrorCodeSuccess);
    char name[256] = {};
    // Nine bytes are stored and no terminator is added on reading. The text ends properly because
    // the array was zeroed, and a size of 255 leaves its last byte out of reach.
    EXPECT_EQ(first->get(kAppName, name, 255), 9);
    EXPECT_STREQ(name, "VupClient");
}

}  // namespace
}  // namespace TSL
