// The JSON document: RapidJSON parsing with a nesting bound, compact writing, typed member access.
#include "Json.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include "TSLCommon.h"

namespace TSL {

namespace {

// Every absent member is this one value. Zero-initialised storage already reads as
// null, so it is valid even for static initialisers of other units that run first.
rapidjson::Value kNullValue;

// A double counts as float when converting it cannot leave the float range.
constexpr double kFloatMax = std::numeric_limits<float>::max();

// Feeds the parser's events into a document, refusing a top level that is not an
// object and nesting beyond Json::kMaxNestingDepth. The parser recurses once per
// level and asks StartObject/StartArray first, so refusing there bounds its stack.
class BoundedObjectBuilder final {
public:
    // Holds a plain reference, so the document must outlive the builder. A builder serves one
    // parse, because the depth count starts at zero with the object.
    explicit BoundedObjectBuilder(rapidjson::Document& target) : mTarget(target) {}
    BoundedObjectBuilder(const BoundedObjectBuilder&) = delete;
    BoundedObjectBuilder& operator=(const BoundedObjectBuilder&) = delete;

    // A value at depth 0 would be the root itself. For the text 5 the reader calls Uint first,
    // inside() is false, and the false result makes the reader stop with an error before anything
    // reaches the document.
    bool Null() { return inside() && mTarget.Null(); }
    bool Bool(bool b) { return inside() && mTarget.Bool(b); }
    bool Int(int i) { return inside() && mTarget.Int(i); }
    bool Uint(unsigned u) { return inside() && mTarget.Uint(u); }
    bool Int64(int64_t i) { return inside() && mTarget.Int64(i); }
    bool Uint64(uint64_t u) { return inside() && mTarget.Uint64(u); }
    bool Double(double d) { return inside() && mTarget.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return inside() && mTarget.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return inside() && mTarget.String(s, n, copy); }
    // Needs no depth test: the reader reports a key only after StartObject has been accepted.
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return mTarget.Key(s, n, copy); }
    // The one event allowed at depth 0, which is what makes an object the only possible root.
    bool StartObject() { return enter() && mTarget.StartObject(); }
    // Lowering the count on the way out makes the limit apply to nesting and not to the total
    // number of containers: {"a":{},"b":{}} goes 1, 2, 1, 2, 1, 0.
    bool EndObject(rapidjson::SizeType members) { --mDepth; return mTarget.EndObject(members); }
    // inside() has to come before enter(): once enter() has raised the count, a top-level array
    // would look nested and be let in.
    bool StartArray() { return inside() && enter() && mTarget.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) { --mDepth; return mTarget.EndArray(elements); }

private:
    bool inside() const { return mDepth > 0; }
    // The 64th open container still passes; the 65th raises the count to 65 and is refused. The
    // count is not put back on refusal, which does no harm because the parse ends there.
    bool enter() { return ++mDepth <= Json::kMaxNestingDepth; }

    rapidjson::Document& mTarget;
    int mDepth = 0;
};

// RapidJSON's compact writer stops at a non-finite double and leaves a cut text;
// writing null there keeps the text valid JSON.
class CompactWriter final : public rapidjson::Writer<rapidjson::StringBuffer> {
public:
    explicit CompactWriter(rapidjson::StringBuffer& out) : Writer(out) {}
    // This hides Writer::Double and does not override it. Value::Accept is a template on the
    // handler's type, so the document must be given a CompactWriter itself; through a Writer
    // reference the base version would run. Returning the result of Null keeps the traversal
    // going, so a NaN member comes out as {"a":null}.
    bool Double(double d) { return std::isfinite(d) ? Writer::Double(d) : Writer::Null(); }
};

// Position of the first member whose name has exactly the key's bytes, or -1. The
// object must be an object and the key not null.
int findMember(const rapidjson::Value& object, const char* key) {
    // The key ends at its first NUL, so a parsed name that contains an escaped NUL matches no key.
    const size_t length = std::strlen(key);
    int index = 0;
    // A linear search that yields a position and not an iterator, so that callers holding a
    // non-const object can apply it to their own MemberBegin(). With duplicate names the earliest
    // one wins.
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it, ++index) {
        // Lengths are compared first, so memcmp stays within the name and "ab" does not match
        // "abc".
        if (it->name.GetStringLength() == length && std::memcmp(it->name.GetString(), key, length) == 0) {
            return index;
        }
    }
    return -1;
}

bool validIndex(const rapidjson::Value& array, int32_t index) {
    // The kind is tested first because Size() asserts on anything but an array, and the sign
    // before the cast because a negative index would turn into a huge unsigned one. An array of
    // three takes 0 to 2; an empty one takes none.
    return array.IsArray() && index >= 0 && static_cast<rapidjson::SizeType>(index) < array.Size();
}

}  // namespace

// A default-constructed Document is null, and put() would refuse to add members to it; starting as
// an empty object makes the setters work without a parse.
Json::Json() : mDocument(rapidjson::kObjectType) {}

Json::~Json() = default;

int Json::parse(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return eErrorCodeInvalid;
    }
    // A fresh document with its own pool: swapping it in frees everything the old
    // root held, and a failed parse leaves nothing behind in the pool we keep.
    rapidjson::Document parsed(rapidjson::kObjectType);
    // Populate returns the document, not the generator's result, so the lambda reports success
    // through this variable.
    bool accepted = false;
    auto generator = [&](rapidjson::Document& target) {
        BoundedObjectBuilder builder(target);
        rapidjson::StringStream in(text);
        rapidjson::Reader reader;
        // The default flags make anything but whitespace after the root an error, so "{} x" fails
        // although its object was complete. The text is read, not parsed in place, so the caller's
        // buffer stays unchanged.
        accepted = !reader.Parse<rapidjson::kParseDefaultFlags>(in, builder).IsError();
        return accepted;
    };
    parsed.Populate(generator);
    // The accepted flag is needed besides the kind: parsed began as an empty object and still
    // reads as one after a failed parse.
    if (!accepted || !parsed.IsObject()) {
        rapidjson::Document empty(rapidjson::kObjectType);
        // The old root and its pool go to the local document and are freed on return, so
        // references and strings handed out earlier die on this failure path too.
        mDocument.Swap(empty);
        return eErrorCodeInvalid;
    }
    mDocument.Swap(parsed);
    return eErrorCodeSuccess;
}

const char* Json::stringify() {
    // The writer appends, so without this a second call would return both texts joined.
    mText.Clear();
    // A new writer for each call, since a Writer that has finished one root must be reset before
    // it can write another.
    CompactWriter writer(mText);
    mDocument.Accept(writer);
    return mText.GetString();
}

rapidjson::Value& Json::NullValue() {
    return kNullValue;
}

bool Json::hasMember(const char* key) {
    return hasMember(mDocument, key);
}

bool Json::hasMember(const rapidjson::Value& value, const char* key) {
    // The empty key is turned away here, although findMember could match it. After setValue("", 1)
    // the member is written by stringify, yet getIntValue("", 7) still gives 7.
    if (key == nullptr || key[0] == '\0' || !value.IsObject()) {
        return false;
    }
    return findMember(value, key) >= 0;
}

rapidjson::Value& Json::getValue(const char* key) {
    return getValue(mDocument, key);
}

rapidjson::Value& Json::getValue(rapidjson::Value& value, const char* key) {
    // An override of hasMember may answer for a key or value the search cannot take.
    if (!hasMember(value, key) || key == nullptr || !value.IsObject()) {
        return kNullValue;
    }
    const int index = findMember(value, key);
    // An overriding hasMember may say yes to a name that is not there, so -1 has to be handled
    // again here.
    return index >= 0 ? (value.MemberBegin() + index)->value : kNullValue;
}

bool Json::isNullValue(const rapidjson::Value& value) { return value.IsNull(); }
bool Json::isBoolValue(const rapidjson::Value& value) { return value.IsBool(); }
bool Json::isNumberValue(const rapidjson::Value& value) { return value.IsNumber(); }
// The integer kinds overlap. A parsed 5 passes all four tests, 3000000000 fails only this one, and
// -1 passes only the two signed ones.
bool Json::isIntValue(const rapidjson::Value& value) { return value.IsInt(); }
bool Json::isUintValue(const rapidjson::Value& value) { return value.IsUint(); }
bool Json::isInt64Value(const rapidjson::Value& value) { return value.IsInt64(); }
bool Json::isUint64Value(const rapidjson::Value& value) { return value.IsUint64(); }
bool Json::isFloatValue(const rapidjson::Value& value) {
    // IsDouble comes first because GetDouble also converts integers, which would let 5 through.
    // 1e39 is a double but lies beyond the float maximum of about 3.4e38; NaN fails both
    // comparisons. Precision is not tested, so 0.1 counts as a float.
    return value.IsDouble() && value.GetDouble() >= -kFloatMax && value.GetDouble() <= kFloatMax;
}
bool Json::isDoubleValue(const rapidjson::Value& value) { return value.IsDouble(); }
bool Json::isStringValue(const rapidjson::Value& value) { return value.IsString(); }
bool Json::isArrayValue(const rapidjson::Value& value) { return value.IsArray(); }
bool Json::isObjectValue(const rapidjson::Value& value) { return value.IsObject(); }

bool Json::getBoolValue(const char* key, bool defaultValue) {
    return getBoolValue(mDocument, key, defaultValue);
}
bool Json::getBoolValue(rapidjson::Value& value, const char* key, bool defaultValue) {
    const rapidjson::Value& v = getValue(value, key);
    // The pattern of all the typed getters: the kind test guards the RapidJSON accessor, which
    // asserts on a wrong kind. An absent member arrives as the shared null, fails the test and so
    // gives the default.
    return isBoolValue(v) ? v.GetBool() : defaultValue;
}

int32_t Json::getIntValue(const char* key, int32_t defaultValue) {
    return getIntValue(mDocument, key, defaultValue);
}
int32_t Json::getIntValue(rapidjson::Value& value, const char* key, int32_t defaultValue) {
    const rapidjson::Value& v = getValue(value, key);
    // No conversion or clamping: a stored 3000000000 or 5.0 gives the default.
    return isIntValue(v) ? v.GetInt() : defaultValue;
}

uint32_t Json::getUintValue(const char* key, uint32_t defaultValue) {
    return getUintValue(mDocument, key, defaultValue);
}
uint32_t Json::getUintValue(rapidjson::Value& value, const char* key, uint32_t defaultValue) {
    const rapidjson::Value& v = getValue(value, key);
    return isUintValue(v) ? v.GetUint() : defaultValue;
}

int64_t Json::getInt64Value(const char* key, int64_t defaultValue) {
    return getInt64Value(mDocument, key, defaultValue);
}
int64_t Json::getInt64Value(rapidjson::Value& value, const char* key, int64_t defaultValue) {
    const rapidjson::Value& v = getValue(value, key);
    return isInt64Value(v) ? v.GetInt64() : defaultValue;
}

uint64_t Json::getUint64Value(const char* key, uint64_t defaultValue) {
    return getUint64Value(mDocument, key, defaultValue);
}
uint64_t Json::getUint64Value(rapidjson::Value& value, const char* key, uint64_t defaultValue) {
    const rapidjson::Value& v = getValue(value, key);
    return isUint64Value(v) ? v.GetUint64() : defaultValue;
}

float Json::getFloatValue(const char* key, float defaultValue) {
    return getFloatValue(mDocument, key, defaultValue);
}
float Json::getFloatValue(rapidjson::Value& value, const char* key, float defaultValue) {
    const rapidjson::Value& v = getValue(value, key);
    // An integer member gives the default here as well. A value stored through the float setter
    // comes back unchanged, since widening it to double was exact.
    return isFloatValue(v) ? static_cast<float>(v.GetDouble()) : defaultValue;
}

double Json::getDoubleValue(const char* key, double defaultValue) {
    return getDoubleValue(mDocument, key, defaultValue);
}
double Json::getDoubleValue(rapidjson::Value& value, const char* key, double defaultValue) {
    const rapidjson::Value& v = getValue(value, key);
    return isDoubleValue(v) ? v.GetDouble() : defaultValue;
}

const char* Json::getStringValue(const char* key, const char* defaultValue) {
    return getStringValue(mDocument, key, defaultValue);
}
const char* Json::getStringValue(rapidjson::Value& value, const char* key, const char* defaultValue) {
    const rapidjson::Value& v = getValue(value, key);
    // RapidJSON keeps short strings inside the Value itself, so replacing or moving the member can
    // change the bytes behind this pointer. The default is returned as given, and its lifetime
    // stays with the caller.
    return isStringValue(v) ? v.GetString() : defaultValue;
}

void Json::setValue(const char* key, bool v) { setValue(mDocument, key, v); }
void Json::setValue(const char* key, int32_t v) { setValue(mDocument, key, v); }
void Json::setValue(const char* key, uint32_t v) { setValue(mDocument, key, v); }
void Json::setValue(const char* key, int64_t v) { setValue(mDocument, key, v); }
void Json::setValue(const char* key, uint64_t v) { setValue(mDocument, key, v); }
void Json::setValue(const char* key, float v) { setValue(mDocument, key, v); }
void Json::setValue(const char* key, double v) { setValue(mDocument, key, v); }
void Json::setValue(const char* key, const char* v) { setValue(mDocument, key, v); }
rapidjson::Value& Json::setObjectValue(const char* key) { return setObjectValue(mDocument, key); }
rapidjson::Value& Json::setArrayValue(const char* key) { return setArrayValue(mDocument, key); }

void Json::setValue(rapidjson::Value& value, const char* key, bool v) {
    // A named local is needed because RapidJSON assigns and adds by moving: put() takes it by
    // reference and leaves it null.
    rapidjson::Value stored(v);
    put(value, key, stored);
}
void Json::setValue(rapidjson::Value& value, const char* key, int32_t v) {
    rapidjson::Value stored(v);
    put(value, key, stored);
}
void Json::setValue(rapidjson::Value& value, const char* key, uint32_t v) {
    rapidjson::Value stored(v);
    put(value, key, stored);
}
void Json::setValue(rapidjson::Value& value, const char* key, int64_t v) {
    rapidjson::Value stored(v);
    put(value, key, stored);
}
void Json::setValue(rapidjson::Value& value, const char* key, uint64_t v) {
    rapidjson::Value stored(v);
    put(value, key, stored);
}
void Json::setValue(rapidjson::Value& value, const char* key, float v) {
    // Kept as a double, so stringify writes the widened value: 0.1f appears as about 0.100000001,
    // not 0.1.
    rapidjson::Value stored(static_cast<double>(v));
    put(value, key, stored);
}
void Json::setValue(rapidjson::Value& value, const char* key, double v) {
    rapidjson::Value stored(v);
    put(value, key, stored);
}
void Json::setValue(rapidjson::Value& value, const char* key, const char* v) {
    // The bytes are copied before put() touches the old value, so v may be a string read from this
    // very member.
    rapidjson::Value stored = makeString(v);
    put(value, key, stored);
}
rapidjson::Value& Json::setObjectValue(rapidjson::Value& value, const char* key) {
    rapidjson::Value stored(rapidjson::kObjectType);
    rapidjson::Value* member = put(value, key, stored);
    // The reference is to the slot in the parent, not to the local. Fill the new object before
    // adding further members to the parent, because growth may move its members.
    return member != nullptr ? *member : kNullValue;
}
rapidjson::Value& Json::setArrayValue(rapidjson::Value& value, const char* key) {
    rapidjson::Value stored(rapidjson::kArrayType);
    rapidjson::Value* member = put(value, key, stored);
    return member != nullptr ? *member : kNullValue;
}

void Json::addValue(rapidjson::Value& array, bool v) {
    rapidjson::Value element(v);
    append(array, element);
}
void Json::addValue(rapidjson::Value& array, int32_t v) {
    rapidjson::Value element(v);
    append(array, element);
}
void Json::addValue(rapidjson::Value& array, uint32_t v) {
    rapidjson::Value element(v);
    append(array, element);
}
void Json::addValue(rapidjson::Value& array, int64_t v) {
    rapidjson::Value element(v);
    append(array, element);
}
void Json::addValue(rapidjson::Value& array, uint64_t v) {
    rapidjson::Value element(v);
    append(array, element);
}
void Json::addValue(rapidjson::Value& array, float v) {
    rapidjson::Value element(static_cast<double>(v));
    append(array, element);
}
void Json::addValue(rapidjson::Value& array, double v) {
    rapidjson::Value element(v);
    append(array, element);
}
void Json::addValue(rapidjson::Value& array, const char* v) {
    if (!array.IsArray()) {
        return;  // no copy left in the pool for nothing
    }
    rapidjson::Value element = makeString(v);
    append(array, element);
}
rapidjson::Value& Json::addObjectValue(rapidjson::Value& array) {
    if (!array.IsArray()) {
        return kNullValue;
    }
    rapidjson::Value element(rapidjson::kObjectType);
    append(array, element);
    // append() has moved the element away and left the local null, so the array's own slot is
    // returned. The next append to this array may move it, so finish one element before adding
    // another.
    return array[array.Size() - 1];
}
rapidjson::Value& Json::addArrayValue(rapidjson::Value& array) {
    if (!array.IsArray()) {
        return kNullValue;
    }
    rapidjson::Value element(rapidjson::kArrayType);
    append(array, element);
    return array[array.Size() - 1];
}

void Json::remove(const char* key) {
    remove(mDocument, key);
}

void Json::remove(rapidjson::Value& value, const char* key) {
    if (key == nullptr || !value.IsObject()) {
        return;
    }
    // Searches directly and not through hasMember, so an overridden lookup does not affect
    // removal, and the empty name can be removed.
    const int index = findMember(value, key);
    if (index >= 0) {
        // Removing "a" from {"a":1,"b":2,"c":3} leaves {"c":3,"b":2}.
        value.RemoveMember(value.MemberBegin() + index);  // moves the last member into the gap
    }
}

void Json::removeAll() {
    removeAll(mDocument);
}

void Json::removeAll(rapidjson::Value& value) {
    // The value keeps its kind, so the root stays an object. Scalars and the shared null match
    // neither branch and are left alone.
    if (value.IsObject()) {
        value.RemoveAllMembers();
    } else if (value.IsArray()) {
        value.Clear();
    }
}

uint32_t Json::arraySize(rapidjson::Value& value) {
    // An absent member counts as zero elements, so a loop over a missing array simply does not
    // run.
    return value.IsArray() ? value.Size() : 0;
}

rapidjson::Value& Json::valueAt(rapidjson::Value& value, int32_t index) {
    // A bad index gives the shared null, so lookups can be chained and only the last result needs
    // a test.
    return validIndex(value, index) ? value[static_cast<rapidjson::SizeType>(index)] : kNullValue;
}

void Json::updateValue(rapidjson::Value& value, bool v) {
    rapidjson::Value replacement(v);
    replace(value, replacement);
}
void Json::updateValue(rapidjson::Value& value, int32_t v) {
    rapidjson::Value replacement(v);
    replace(value, replacement);
}
void Json::updateValue(rapidjson::Value& value, uint32_t v) {
    rapidjson::Value replacement(v);
    replace(value, replacement);
}
void Json::updateValue(rapidjson::Value& value, int64_t v) {
    rapidjson::Value replacement(v);
    replace(value, replacement);
}
void Json::updateValue(rapidjson::Value& value, uint64_t v) {
    rapidjson::Value replacement(v);
    replace(value, replacement);
}
void Json::updateValue(rapidjson::Value& value, float v) {
    rapidjson::Value replacement(static_cast<double>(v));
    replace(value, replacement);
}
void Json::updateValue(rapidjson::Value& value, double v) {
    rapidjson::Value replacement(v);
    replace(value, replacement);
}
void Json::updateValue(rapidjson::Value& value, const char* v) {
    if (&value == &kNullValue) {
        return;  // no copy left in the pool for nothing
    }
    rapidjson::Value replacement = makeString(v);
    replace(value, replacement);
}
rapidjson::Value& Json::updateObjectValue(rapidjson::Value& value) {
    rapidjson::Value replacement(rapidjson::kObjectType);
    replace(value, replacement);
    // For the shared null the same unchanged reference comes back; it is not an object, so later
    // member calls on it store nothing.
    return value;
}
rapidjson::Value& Json::updateArrayValue(rapidjson::Value& value) {
    rapidjson::Value replacement(rapidjson::kArrayType);
    replace(value, replacement);
    return value;
}

void Json::removeAt(rapidjson::Value& value, int32_t index) {
    if (validIndex(value, index)) {
        // Order is kept, unlike in remove(): taking index 1 from [10,20,30] leaves [10,30]. A loop
        // that removes while walking forward must not advance after a removal.
        value.Erase(value.Begin() + index);
    }
}

void Json::clear(rapidjson::Value& value) {
    // Goes through the virtual removeAll, so overriding that one changes both.
    removeAll(value);
}

// The common end of the member setters: returns the slot that now holds the value, or null when
// nothing was stored.
rapidjson::Value* Json::put(rapidjson::Value& object, const char* key, rapidjson::Value& v) {
    // The shared null is not an object, so this test also keeps it from being written to.
    if (key == nullptr || !object.IsObject()) {
        return nullptr;
    }
    // Parsing keeps duplicate names. Setting "a" to 3 in {"a":1,"a":2} gives {"a":3,"a":2}, and
    // the getters, which use the same search, read the 3.
    const int index = findMember(object, key);
    if (index >= 0) {
        rapidjson::Value& member = (object.MemberBegin() + index)->value;
        member = v;  // moves v in; the member keeps its position
        return &member;
    }
    auto& pool = mDocument.GetAllocator();
    // The constructor that takes the pool copies the bytes, so the caller's key may go away
    // afterwards.
    rapidjson::Value name(key, static_cast<rapidjson::SizeType>(std::strlen(key)), pool);
    object.AddMember(name, v, pool);
    // Looked up after the add, because AddMember may have moved the member array and has left v
    // null.
    return &(object.MemberEnd() - 1)->value;
}

void Json::append(rapidjson::Value& array, rapidjson::Value& v) {
    // A refusal is silent, so callers that return the new element test for an array themselves.
    if (array.IsArray()) {
        array.PushBack(v, mDocument.GetAllocator());
    }
}

void Json::replace(rapidjson::Value& target, rapidjson::Value& v) {
    if (&target != &kNullValue) {  // shared by every document and thread
        target = v;
    }
}

rapidjson::Value Json::makeString(const char* v) {
    if (v == nullptr) {
        // Stored as a real null, so getStringValue later gives its default for this member.
        return rapidjson::Value();
    }
    // Without the pool argument the Value would merely point at the caller's bytes.
    return rapidjson::Value(v, static_cast<rapidjson::SizeType>(std::strlen(v)), mDocument.GetAllocator());
}

}  // namespace TSL
