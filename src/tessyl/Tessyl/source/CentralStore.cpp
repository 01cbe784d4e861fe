// The store's public operations, its value and listener handlers and its handler table.
#include "CentralStore.h"

#include "Logger.h"
#include "TSLCommon.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace TSL {

namespace {

// The scalar value types in the order of their type codes (0 to 12) and of the overloads.
using ScalarTypes = std::tuple<bool, char, signed char, short, int, long, unsigned char, unsigned short,
                               unsigned int, unsigned long, float, double, void*>;
constexpr uint32_t kScalarTypeCount = std::tuple_size_v<ScalarTypes>;

// Finds T's position in ScalarTypes by recursion from I = 0; int stops at 4, for example. A type
// missing from the list runs past the tuple's end and does not compile.
template <typename T, size_t I = 0>
constexpr uint32_t TypeCodeOf()
{
    if constexpr (std::is_same_v<T, std::tuple_element_t<I, ScalarTypes>>)
        return I;
    else
        return TypeCodeOf<T, I + 1>();
}

// Ties the tuple to the header's type codes: void* must be the last scalar and CharArray must take
// the next code. Adding a type to the list without renumbering the header stops the build here.
static_assert(TypeCodeOf<void*>() == CentralStore::kValueTypeVoidPointer);
static_assert(kScalarTypeCount == CentralStore::kValueTypeCharArray);
// The value record holds every scalar in 8 bytes, long and pointers included.
static_assert(sizeof(long) == 8 && sizeof(void*) == 8 && sizeof(double) == 8);

// Event codes: one range of 14 per typed operation, indexed by the type code.
constexpr uint32_t kEventNop = 0;
constexpr uint32_t kEventReg = 1;
constexpr uint32_t kEventUnreg = 2;
// The offset within a range is the type code: int has code 4, so its set, get and notify events
// are 3 + 4 = 7, 17 + 4 = 21 and 33 + 4 = 37. CharArray closes each range at offset 13, as 16, 30
// and 46.
constexpr uint32_t kEventSetFirst = 3;
constexpr uint32_t kEventGetFirst = 17;
constexpr uint32_t kEventRemove = 31;
constexpr uint32_t kEventNotify = 32;
constexpr uint32_t kEventNotifyFirst = 33;
constexpr uint32_t kEventSetNetworkInterfaces = 47;
constexpr uint32_t kEventGetNetworkInterfaces = 48;
constexpr uint32_t kEventRemoveNetworkInterface = 49;
constexpr uint32_t kEventRemoveAllNetworkInterfaces = 50;
constexpr uint32_t kEventSetCharArray = kEventSetFirst + CentralStore::kValueTypeCharArray;
constexpr uint32_t kEventGetCharArray = kEventGetFirst + CentralStore::kValueTypeCharArray;
constexpr uint32_t kEventNotifyCharArray = kEventNotifyFirst + CentralStore::kValueTypeCharArray;
static_assert(kEventGetFirst == kEventSetCharArray + 1 && kEventRemove == kEventGetCharArray + 1);
static_assert(kEventSetNetworkInterfaces == kEventNotifyCharArray + 1);

// An array's bytes, its terminating zero and the buffer's int capacity must all fit.
constexpr int kMaxCharArrayLength = INT_MAX - CentralStore::kCharArrayBlock;

// Whole blocks with room for the terminating zero: 1,024 for 0 to 1,023 bytes.
int32_t CharArrayCapacity(int length)
{
    // The + 1 leaves room for the zero even at an exact multiple: a length of 1,024 gives (1 + 1)
    // * 1,024 = 2,048.
    return (length / CentralStore::kCharArrayBlock + 1) * CentralStore::kCharArrayBlock;
}

bool IsKey(const char* key) { return key != nullptr && key[0] != '\0'; }

// The rule for keys that are copied into an event. strnlen stops after kMaxKeyLength + 1
// characters, enough to tell a key that is too long from one of exactly the allowed length.
bool IsStorableKey(const char* key)
{
    return IsKey(key) && strnlen(key, CentralStore::kMaxKeyLength + 1) <= size_t(CentralStore::kMaxKeyLength);
}

// Clears the whole slot first, so that the bytes beyond a narrow type are zero and not left from
// an earlier, wider value.
template <typename T, typename Slot>
void StoreScalar(Slot& slot, T value)
{
    slot = {};
    std::memcpy(&slot, &value, sizeof(T));
}

// Gives the stored value only for the T that was stored. Callers make sure of that through the
// event code or by comparing type codes.
template <typename T, typename Slot>
T LoadScalar(const Slot& slot)
{
    T value;
    std::memcpy(&value, &slot, sizeof(T));
    return value;
}

// Keeps a listener at most once per list, so registering it again causes no second callback and
// one unreg removes it. The list keeps the order of registration, which is also the order of the
// callbacks.
template <typename L>
void AddOnce(std::vector<L*>& list, L* listener)
{
    if (std::find(list.begin(), list.end(), listener) == list.end())
        list.push_back(listener);
}

// Entries stay in the map when their list becomes empty.
template <typename Map, typename L>
void RemoveListener(Map& map, const char* key, L* listener)
{
    // A null key takes the listener out of every list. Where there is nothing to remove, nothing
    // happens and the unreg still succeeds.
    if (key == nullptr) {
        for (auto& [name, list] : map)
            std::erase(list, listener);
    } else if (auto it = map.find(std::string_view(key)); it != map.end()) {
        std::erase(it->second, listener);
    }
}

}  // namespace

// Hands the result to the waiting caller, if there is one. The exchange clears waiter, so a second
// call does nothing; the result is stored before signal because the caller reads it as soon as it
// wakes.
void CentralStore::_Event::complete(int result)
{
    if (ConditionVariable* w = std::exchange(waiter, nullptr)) {
        w->setIntArg1(result);
        w->signal();  // the caller may return and free w from here on
    }
}

// Creates and starts the store on first use, under a lock so that concurrent first calls share one
// object. When allocation or start fails, the instance stays null: this call returns null and the
// next one tries again.
CentralStore* CentralStore::SharedInstance()
{
    static std::mutex lock;
    static CentralStore* instance = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (instance == nullptr) {
        auto* store = new (std::nothrow) CentralStore();
        if (store != nullptr && store->start() != eErrorCodeSuccess) {
            delete store;
            store = nullptr;
        }
        instance = store;
    }
    return instance;
}

CentralStore::CentralStore() { initEventTable(); }

CentralStore::~CentralStore() { stop(); }

bool CentralStore::isRunning() { return mRunning.load(); }

int CentralStore::start()
{
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    const int rc = startEventLoop();
    if (rc == eErrorCodeNoMem) {
        // Stopped again, as stop() leaves it (the loop is stopped already).
        mValues.clear();
        mKeyListeners.clear();
    }
    return rc;
}

void CentralStore::stop()
{
    // Tested before the lock is taken: another thread may hold it in stop while it joins this very
    // thread, and waiting for it here would never end. A stop from a callback is logged and has no
    // effect.
    if (onEventThread()) {
        refuseWaitOnEventThread("stop");
        return;
    }
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    stopEventLoop();
    // The thread has been joined: the maps are ours until the next start.
    mValues.clear();
    mKeyListeners.clear();
}

bool CentralStore::onEventThread() const { return mEventThreadId.load() == std::this_thread::get_id(); }

int CentralStore::refuseWaitOnEventThread(const char* operation)
{
    Logger::SharedInstance()->error("CentralStore: %s from a listener callback would wait for itself: %s",
                                    operation, GetErrorString(eErrorCodeBusy));
    return eErrorCodeBusy;
}

// The mRunning test is only an early answer, since the loop may stop right after it; submit
// therefore still has to handle a failing post.
int CentralStore::newEvent(uint32_t code, std::unique_ptr<_Event>* event)
{
    if (!mRunning)
        return eErrorCodeNotInitialized;
    event->reset(new (std::nothrow) _Event);
    if (!*event)
        return eErrorCodeNoMem;
    (*event)->code = code;
    return eErrorCodeSuccess;
}

// Queues an event and, with wait set, blocks until the event is completed. Without wait, success
// means only that the event was queued; the handler's own result does not reach the caller.
int CentralStore::submit(std::unique_ptr<_Event> event, bool wait)
{
    std::optional<ConditionVariable> done;
    if (wait) {
        // The event thread would be waiting for a handler that it has to run itself. The refusal
        // also keeps reg, unreg and remove, which always wait, from changing a listener list or
        // the value map while callbacks are being made.
        if (onEventThread())
            return refuseWaitOnEventThread("a waiting operation");
        event->waiter = &done.emplace();
    }
    // After a successful post the event belongs to the event loop and may already be handled and
    // freed, so queued must not be touched again. After a failed one it is still ours to release.
    _Event* queued = event.release();
    if (const int rc = post(queued); rc != eErrorCodeSuccess) {
        releaseEvent(queued);
        return rc;
    }
    if (!wait)
        return eErrorCodeSuccess;
    done->wait();
    return done->intArg1();
}

// ---- Posting ----

int CentralStore::postRegistration(uint32_t code, const char* key, Listener* keyListener,
                                   NotificationListener* notificationListener,
                                   NetworkInterfaceListener* networkInterfaceListener)
{
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(code, &event); rc != eErrorCodeSuccess)
        return rc;
    // Borrowed, not copied: the caller's string outlives the event because submit waits here. An
    // operation that can return without waiting must copy its key.
    event->keyRef = key;
    event->keyListener = keyListener;
    event->notificationListener = notificationListener;
    event->networkInterfaceListener = networkInterfaceListener;
    return submit(std::move(event), true);
}

template <typename T>
int CentralStore::postSet(const char* key, T value, bool wait)
{
    if (!IsStorableKey(key))
        return eErrorCodeInvalid;
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(kEventSetFirst + TypeCodeOf<T>(), &event); rc != eErrorCodeSuccess)
        return rc;
    // Copied, since without wait the caller's string may be gone before the handler runs.
    // IsStorableKey has bounded the length that strcpy copies.
    std::strcpy(event->key, key);
    StoreScalar(event->value, value);
    return submit(std::move(event), wait);
}

template <typename T>
int CentralStore::postGet(const char* key, T* out)
{
    // The length is not tested: a key too long to be stored is simply not found and ends as
    // eErrorCodeNotExist.
    if (!IsKey(key) || out == nullptr)
        return eErrorCodeInvalid;
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(kEventGetFirst + TypeCodeOf<T>(), &event); rc != eErrorCodeSuccess)
        return rc;
    event->keyRef = key;
    event->out = out;
    return submit(std::move(event), true);
}

template <typename T>
int CentralStore::postNotify(const char* name, T value, bool wait)
{
    if (!IsStorableKey(name))
        return eErrorCodeInvalid;
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(kEventNotifyFirst + TypeCodeOf<T>(), &event); rc != eErrorCodeSuccess)
        return rc;
    std::strcpy(event->key, name);
    StoreScalar(event->value, value);
    return submit(std::move(event), wait);
}

// The set and notify forms of a CharArray: the bytes are copied with a terminating zero.
int CentralStore::postCharArray(uint32_t code, const char* key, const char* data, int length, bool wait)
{
    if (!IsStorableKey(key))
        return eErrorCodeInvalid;
    // A null pointer or a negative length stands for the empty array and is no error. No bytes are
    // allocated for it, so the handlers test the length before they touch event->bytes.
    if (data == nullptr || length < 0)
        length = 0;
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(code, &event); rc != eErrorCodeSuccess)
        return rc;
    // The limit keeps CharArrayCapacity inside an int: the largest length, 2,147,482,623, gives
    // 2,147,482,624 bytes, while one byte more would give 2,147,483,648, past INT_MAX.
    if (length > kMaxCharArrayLength)
        return eErrorCodeNoMem;
    std::strcpy(event->key, key);
    if (length > 0) {
        // A notification hands this copy to its listeners under the capacity it reports.
        const int32_t bytes = code == kEventSetCharArray ? length + 1 : CharArrayCapacity(length);
        event->bytes.reset(new (std::nothrow) char[bytes]);
        if (!event->bytes)
            return eErrorCodeNoMem;
        std::memcpy(event->bytes.get(), data, length);
        // Zeroes the rest of the copy: one byte for a set, and 2,048 - 1,500 = 548 bytes for a
        // notification of 1,500, so that listeners find no uninitialised memory within the
        // capacity.
        std::memset(event->bytes.get() + length, 0, bytes - length);
        event->length = length;
    }
    return submit(std::move(event), wait);
}

// One line per scalar type: the typed overloads share the templates above.
#define TSL_CENTRAL_STORE_SCALAR(T)                                                                     \
    int CentralStore::set(const char* key, T value, bool wait) { return postSet<T>(key, value, wait); } \
    int CentralStore::get(const char* key, T* out) { return postGet<T>(key, out); }                     \
    int CentralStore::notifyWithValue(const char* name, T value, bool wait) { return postNotify<T>(name, value, wait); }
// Each line defines the three public overloads for one type. The list has to match ScalarTypes,
// which supplies the type codes; a type that is here but not there does not compile.
TSL_CENTRAL_STORE_SCALAR(bool)
TSL_CENTRAL_STORE_SCALAR(char)
TSL_CENTRAL_STORE_SCALAR(signed char)
TSL_CENTRAL_STORE_SCALAR(short)
TSL_CENTRAL_STORE_SCALAR(int)
TSL_CENTRAL_STORE_SCALAR(long)
TSL_CENTRAL_STORE_SCALAR(unsigned char)
TSL_CENTRAL_STORE_SCALAR(unsigned short)
TSL_CENTRAL_STORE_SCALAR(unsigned int)
TSL_CENTRAL_STORE_SCALAR(unsigned long)
TSL_CENTRAL_STORE_SCALAR(float)
TSL_CENTRAL_STORE_SCALAR(double)
TSL_CENTRAL_STORE_SCALAR(void*)
#undef TSL_CENTRAL_STORE_SCALAR

int CentralStore::set(const char* key, const char* data, int length, bool wait)
{
    return postCharArray(kEventSetCharArray, key, data, length, wait);
}

int CentralStore::get(const char* key, char* buffer, int size)
{
    if (!IsKey(key) || buffer == nullptr || size <= 0)
        return eErrorCodeInvalid;
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(kEventGetCharArray, &event); rc != eErrorCodeSuccess)
        return rc;
    int copied = 0;
    event->keyRef = key;
    event->out = buffer;
    event->outSize = size;
    event->outCount = &copied;
    const int rc = submit(std::move(event), true);
    return rc != eErrorCodeSuccess ? rc : copied;
}

int CentralStore::remove(const char* key)
{
    if (!IsKey(key))
        return eErrorCodeInvalid;
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(kEventRemove, &event); rc != eErrorCodeSuccess)
        return rc;
    event->keyRef = key;
    return submit(std::move(event), true);
}

int CentralStore::reg(const char* key, Listener* listener)
{
    // A key longer than kMaxKeyLength passes, but no value can be set under it, so its listener
    // would not be called.
    if (!IsKey(key) || listener == nullptr)
        return eErrorCodeInvalid;
    return postRegistration(kEventReg, key, listener, nullptr, nullptr);
}

// Waits for the event thread, which also makes the callbacks. After a success, no callback to this
// listener for this key is running or will start unless it is registered again.
int CentralStore::unreg(const char* key, Listener* listener)
{
    if (!IsKey(key) || listener == nullptr)
        return eErrorCodeInvalid;
    return postRegistration(kEventUnreg, key, listener, nullptr, nullptr);
}

int CentralStore::unreg(Listener* listener)
{
    if (listener == nullptr)
        return eErrorCodeInvalid;
    return postRegistration(kEventUnreg, nullptr, listener, nullptr, nullptr);
}

// Uses the same event code as a key listener. The listener field that is set tells the handler
// which map to use, so a notification name may equal a value's key without the two mixing.
int CentralStore::reg(const char* name, NotificationListener* listener)
{
    if (!IsKey(name) || listener == nullptr)
        return eErrorCodeInvalid;
    return postRegistration(kEventReg, name, nullptr, listener, nullptr);
}

int CentralStore::unreg(const char* name, NotificationListener* listener)
{
    if (!IsKey(name) || listener == nullptr)
        return eErrorCodeInvalid;
    return postRegistration(kEventUnreg, name, nullptr, listener, nullptr);
}

int CentralStore::unreg(NotificationListener* listener)
{
    if (listener == nullptr)
        return eErrorCodeInvalid;
    return postRegistration(kEventUnreg, nullptr, nullptr, listener, nullptr);
}

int CentralStore::notify(const char* name, bool wait)
{
    if (!IsStorableKey(name))
        return eErrorCodeInvalid;
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(kEventNotify, &event); rc != eErrorCodeSuccess)
        return rc;
    std::strcpy(event->key, name);
    return submit(std::move(event), wait);
}

int CentralStore::notifyWithValue(const char* name, const char* data, int length, bool wait)
{
    return postCharArray(kEventNotifyCharArray, name, data, length, wait);
}

int CentralStore::reg(NetworkInterfaceListener* listener)
{
    if (listener == nullptr)
        return eErrorCodeInvalid;
    return postRegistration(kEventReg, nullptr, nullptr, nullptr, listener);
}

int CentralStore::unreg(NetworkInterfaceListener* listener)
{
    if (listener == nullptr)
        return eErrorCodeInvalid;
    return postRegistration(kEventUnreg, nullptr, nullptr, nullptr, listener);
}

int CentralStore::setNetworkInterfaces(const char* text, bool wait)
{
    if (!IsKey(text))
        return eErrorCodeInvalid;
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(kEventSetNetworkInterfaces, &event); rc != eErrorCodeSuccess)
        return rc;
    const size_t length = std::strlen(text);
    if (length > size_t(kMaxCharArrayLength))
        return eErrorCodeNoMem;
    event->bytes.reset(new (std::nothrow) char[length + 1]);
    if (!event->bytes)
        return eErrorCodeNoMem;
    std::memcpy(event->bytes.get(), text, length + 1);
    event->length = int(length);
    return submit(std::move(event), wait);
}

int CentralStore::getNetworkInterfaces(char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return eErrorCodeInvalid;
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(kEventGetNetworkInterfaces, &event); rc != eErrorCodeSuccess)
        return rc;
    // Unlike the CharArray get, this sets no outCount: the caller receives the result that the
    // event is completed with.
    event->out = buffer;
    event->outSize = size;
    return submit(std::move(event), true);
}

int CentralStore::removeNetworkInterface(const char* name, bool wait)
{
    if (!IsKey(name) || strnlen(name, kMaxInterfaceNameLength + 1) > size_t(kMaxInterfaceNameLength))
        return eErrorCodeInvalid;
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(kEventRemoveNetworkInterface, &event); rc != eErrorCodeSuccess)
        return rc;
    std::strcpy(event->key, name);
    return submit(std::move(event), wait);
}

int CentralStore::removeAllNetworkInterfaces(bool wait)
{
    std::unique_ptr<_Event> event;
    if (const int rc = newEvent(kEventRemoveAllNetworkInterfaces, &event); rc != eErrorCodeSuccess)
        return rc;
    return submit(std::move(event), wait);
}

// ---- Handler table ----

template <size_t... I>
void CentralStore::fillTypedHandlers(std::index_sequence<I...>)
{
    ((mHandlers[kEventSetFirst + I] = &CentralStore::eventHandlerSet<std::tuple_element_t<I, ScalarTypes>>), ...);
    ((mHandlers[kEventGetFirst + I] = &CentralStore::eventHandlerGet<std::tuple_element_t<I, ScalarTypes>>), ...);
    ((mHandlers[kEventNotifyFirst + I] =
          &CentralStore::eventHandlerNotifyValue<std::tuple_element_t<I, ScalarTypes>>),
     ...);
}

void CentralStore::initEventTable()
{
    // Gives every slot a callable handler before the real ones are set. eventHandlerNop does not
    // call complete, so an operation that can wait needs its own entry below.
    mHandlers.fill(&CentralStore::eventHandlerNop);
    mHandlers[kEventReg] = &CentralStore::eventHandlerReg;
    mHandlers[kEventUnreg] = &CentralStore::eventHandlerUnreg;
    // Runs over the indices 0 to 12 and takes each handler's type from ScalarTypes, the list that
    // also gives the posting templates their codes, so event and handler agree on T. Offset 13 of
    // each range, the CharArray, is filled by hand below.
    fillTypedHandlers(std::make_index_sequence<kScalarTypeCount>{});
    mHandlers[kEventSetCharArray] = &CentralStore::eventHandlerSetCharArray;
    mHandlers[kEventGetCharArray] = &CentralStore::eventHandlerGetCharArray;
    mHandlers[kEventRemove] = &CentralStore::eventHandlerRemove;
    mHandlers[kEventNotify] = &CentralStore::eventHandlerNotify;
    mHandlers[kEventNotifyCharArray] = &CentralStore::eventHandlerNotifyCharArray;
    mHandlers[kEventSetNetworkInterfaces] = &CentralStore::eventHandlerSetNetworkInterfaces;
    mHandlers[kEventGetNetworkInterfaces] = &CentralStore::eventHandlerGetNetworkInterfaces;
    mHandlers[kEventRemoveNetworkInterface] = &CentralStore::eventHandlerRemoveNetworkInterface;
    mHandlers[kEventRemoveAllNetworkInterfaces] = &CentralStore::eventHandlerRemoveAllNetworkInterfaces;
}

// ---- Handlers (event thread) ----

void CentralStore::eventHandlerNop(_Event*) {}

// Adds whichever listener the event carries; try_emplace makes an empty list for a new key and
// otherwise finds the existing one. No lock is taken, as the running store changes these lists on
// the event thread only.
void CentralStore::eventHandlerReg(_Event* event)
{
    if (event->keyListener != nullptr)
        AddOnce(mKeyListeners.try_emplace(event->keyRef).first->second, event->keyListener);
    if (event->notificationListener != nullptr)
        AddOnce(mNotificationListeners.try_emplace(event->keyRef).first->second, event->notificationListener);
    if (event->networkInterfaceListener != nullptr)
        AddOnce(mNetworkInterfaceListeners, event->networkInterfaceListener);
    event->complete(eErrorCodeSuccess);
}

void CentralStore::eventHandlerUnreg(_Event* event)
{
    if (event->keyListener != nullptr)
        RemoveListener(mKeyListeners, event->keyRef, event->keyListener);
    if (event->notificationListener != nullptr)
        RemoveListener(mNotificationListeners, event->keyRef, event->notificationListener);
    if (event->networkInterfaceListener != nullptr)
        std::erase(mNetworkInterfaceListeners, event->networkInterfaceListener);
    event->complete(eErrorCodeSuccess);
}

// Returns the key's entry, making an empty one when there is none; a caller that adds must fill it
// or erase it again. The pointer holds until the entry leaves the map, since other insertions do
// not move it.
CentralStore::Entry* CentralStore::findOrAddEntry(const char* key, bool* added)
{
    auto it = mValues.find(std::string_view(key));
    *added = it == mValues.end();
    if (*added)
        it = mValues.emplace_hint(it, key, Entry{});
    return &it->second;
}

// Calls the given callback on each listener of the key. The loop relies on the list not changing
// under it, which holds because reg and unreg from a callback are refused.
void CentralStore::tellKeyListeners(void (Listener::*op)(CentralStore*, const char*, const _Value*),
                                    const char* key, const _Value* value)
{
    const auto it = mKeyListeners.find(std::string_view(key));
    if (it == mKeyListeners.end())
        return;
    for (Listener* listener : it->second)
        (listener->*op)(this, key, value);
}

// Replaces whatever the key held, so a set may change the type. Nothing is compared: listeners
// hear of a change even when the new value equals the old one. They are called before complete, so
// a waiting caller returns after them.
template <typename T>
void CentralStore::eventHandlerSet(_Event* event)
{
    bool added = false;
    Entry* entry = findOrAddEntry(event->key, &added);
    entry->buffer.reset();  // a CharArray turned scalar drops its bytes
    entry->value.type = TypeCodeOf<T>();
    entry->value.size = sizeof(T);
    entry->value.capacity = sizeof(T);
    StoreScalar(entry->value.value, LoadScalar<T>(event->value));
    tellKeyListeners(added ? &Listener::onCentralStoreKeyValueAdded : &Listener::onCentralStoreKeyValueChanged,
                     event->key, &entry->value);
    event->complete(eErrorCodeSuccess);
}

void CentralStore::eventHandlerSetCharArray(_Event* event)
{
    bool added = false;
    Entry* entry = findOrAddEntry(event->key, &added);
    _Value& value = entry->value;
    const int length = event->length;
    // The buffer is kept while the data and its zero fit. After a 1,000-byte array the capacity is
    // 1,024, so 1,023 bytes reuse it and 1,024 bytes need a new one of 2,048. A shorter array does
    // not shrink it.
    if (added || value.type != kValueTypeCharArray || value.capacity <= length) {
        const int32_t capacity = CharArrayCapacity(length);
        // Allocated before the entry is changed: on failure an existing key keeps its old value, a
        // newly added one is erased again, and no listener is called.
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
        if (!buffer) {
            if (added)
                mValues.erase(event->key);
            event->complete(eErrorCodeNoMem);
            return;
        }
        entry->buffer = std::move(buffer);
        value.capacity = capacity;
    }
    if (length > 0)
        std::memcpy(entry->buffer.get(), event->bytes.get(), length);
    entry->buffer[length] = '\0';
    value.type = kValueTypeCharArray;
    value.size = length;
    value.value = {};
    value.value.charArrayValue = entry->buffer.get();
    tellKeyListeners(added ? &Listener::onCentralStoreKeyValueAdded : &Listener::onCentralStoreKeyValueChanged,
                     event->key, &value);
    event->complete(eErrorCodeSuccess);
}

template <typename T>
void CentralStore::eventHandlerGet(_Event* event)
{
    const auto it = mValues.find(std::string_view(event->keyRef));
    if (it == mValues.end()) {
        event->complete(eErrorCodeNotExist);
        return;
    }
    const _Value& value = it->second.value;
    // Types must match exactly and nothing is converted: a value set as int 5 and read as long
    // ends as eErrorCodeInvalid, though it would fit.
    if (value.type != TypeCodeOf<T>()) {
        event->complete(eErrorCodeInvalid);
        return;
    }
    *static_cast<T*>(event->out) = LoadScalar<T>(value.value);
    event->complete(eErrorCodeSuccess);
}

void CentralStore::eventHandlerGetCharArray(_Event* event)
{
    const auto it = mValues.find(std::string_view(event->keyRef));
    if (it == mValues.end()) {
        event->complete(eErrorCodeNotExist);
        return;
    }
    const _Value& value = it->second.value;
    if (value.type != kValueTypeCharArray) {
        event->complete(eErrorCodeInvalid);
        return;
    }
    // The buffer needs room for the data alone, as no zero is added: 5 bytes fit a buffer of 5 and
    // the call returns 5, while a buffer of 4 is left unwritten and gets eErrorCodeNoBuffers.
    if (value.size > event->outSize) {
        event->complete(eErrorCodeNoBuffers);
        return;
    }
    if (value.size > 0)
        std::memcpy(event->out, value.value.charArrayValue, value.size);
    *event->outCount = value.size;
    event->complete(eErrorCodeSuccess);
}

void CentralStore::eventHandlerRemove(_Event* event)
{
    const auto it = mValues.find(std::string_view(event->keyRef));
    if (it == mValues.end()) {
        event->complete(eErrorCodeNotExist);
        return;
    }
    {
        // Out of the map before the listeners hear of it; freed when the node goes.
        const auto node = mValues.extract(it);
        // Key and value come from the extracted node, which lives to the end of this block, so
        // both pointers hold during the callbacks and no longer.
        tellKeyListeners(&Listener::onCentralStoreKeyValueRemoved, node.key().c_str(), &node.mapped().value);
    }
    event->complete(eErrorCodeSuccess);
}

// A name without listeners still succeeds. The value is not stored in mValues and its record ends
// with the handler, so a listener must copy what it wants to keep.
void CentralStore::deliverNotification(_Event* event, const _Value& value)
{
    const auto it = mNotificationListeners.find(std::string_view(event->key));
    if (it != mNotificationListeners.end()) {
        for (NotificationListener* listener : it->second)
            listener->onCentralStoreNotificaiton(this, event->key, &value);
    }
    event->complete(eErrorCodeSuccess);
}

// Listeners get a value record here too: a void* that is null, which looks the same as
// notifyWithValue with a null void*.
void CentralStore::eventHandlerNotify(_Event* event)
{
    _Value value{};
    value.type = kValueTypeVoidPointer;
    value.size = sizeof(void*);
    value.capacity = sizeof(void*);
    deliverNotification(event, value);
}

template <typename T>
void CentralStore::eventHandlerNotifyValue(_Event* event)
{
    _Value value{};
    value.type = TypeCodeOf<T>();
    value.size = sizeof(T);
    value.capacity = sizeof(T);
    StoreScalar(value.value, LoadScalar<T>(event->value));
    deliverNotification(event, value);
}

void CentralStore::eventHandlerNotifyCharArray(_Event* event)
{
    _Value value{};
    value.type = kValueTypeCharArray;
    value.size = event->length;
    // An empty array goes out without a data pointer, so listeners must look at the size first.
    // For the rest, the capacity has to come from the same function that sized the copy in
    // postCharArray.
    if (event->length > 0) {
        value.capacity = CharArrayCapacity(event->length);
        value.value.charArrayValue = event->bytes.get();
    }
    deliverNotification(event, value);
}

}  // namespace TSL
