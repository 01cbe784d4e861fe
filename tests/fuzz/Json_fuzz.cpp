// Fuzzes the JSON document with peer text against a plain RapidJSON reading of it: parse, every typed read, an edit, stringify.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <rapidjson/document.h>

#include "Json.h"

namespace {

using TSL::Json;
using rapidjson::Value;

// What the document holds before each input, so a refused input shows what it left.
constexpr const char kEarlierText[] = R"({"earlier":[1,"two",{"three":3.5}]})";
constexpr const char kDefaultText[] = "default";
constexpr int32_t kEditedInt = -4242;

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The reference reading: iterative, so deep input cannot exhaust the stack here.
bool ReferenceParse(const char* text, rapidjson::Document& out)
{
    out.Parse<rapidjson::kParseIterativeFlag>(text);
    return !out.HasParseError();
}

// Nesting depth of objects and arrays, counted no further than one past the document's limit.
int Depth(const Value& v, int limit = Json::kMaxNestingDepth + 1)
{
    if (!v.IsObject() && !v.IsArray())
        return 0;
    if (limit == 0)
        return 1;
    int deepest = 0;
    if (v.IsObject())
        for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it)
            deepest = std::max(deepest, Depth(it->value, limit - 1));
    else
        for (const Value& e : v.GetArray())
            deepest = std::max(deepest, Depth(e, limit - 1));
    return deepest + 1;
}

// The lookups skip names they cannot find by design: the empty name matches nothing, and
// a name with a NUL inside cannot be given as a C string.
bool LookupName(const Value& name)
{
    return name.GetStringLength() > 0 && std::strlen(name.GetString()) == name.GetStringLength();
}

bool SameName(const Value& a, const Value& b)
{
    return a.GetStringLength() == b.GetStringLength() &&
           std::memcmp(a.GetString(), b.GetString(), a.GetStringLength()) == 0;
}

// Two trees alike; doubles may differ in their last bits, as RapidJSON's default number
// reading is not exactly rounded. RapidJSON reads a number beyond the double range as an
// infinity, which the document writes as null: written compares a written text's tree
// (a) with the tree it was written from (b).
bool Alike(const Value& a, const Value& b, bool written = false)
{
    if (written && b.IsDouble() && !std::isfinite(b.GetDouble()))
        return a.IsNull();
    if (a.IsNumber() && b.IsNumber() && (a.IsDouble() || b.IsDouble())) {
        if (a.IsDouble() != b.IsDouble())
            return false;
        const double x = a.GetDouble();
        const double y = b.GetDouble();
        return x == y || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
    }
    if (a.GetType() != b.GetType())
        return false;
    if (a.IsObject()) {
        if (a.MemberCount() != b.MemberCount())
            return false;
        for (auto x = a.MemberBegin(), y = b.MemberBegin(); x != a.MemberEnd(); ++x, ++y)
            if (!SameName(x->name, y->name) || !Alike(x->value, y->value, written))
                return false;
        return true;
    }
    if (a.IsArray()) {
        if (a.Size() != b.Size())
            return false;
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
            if (!Alike(a[i], b[i], written))
                return false;
        return true;
    }
    if (a.IsString())
        return SameName(a, b);
    return a == b;
}

// The first member of that name, or null.
const Value* FirstMember(const Value& object, const Value& name)
{
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
        if (SameName(it->name, name))
            return &it->value;
    return nullptr;
}

// The kind tests agree with RapidJSON's, and the float test keeps the cast in range.
void CheckKinds(Json& doc, const Value& v)
{
    Check(doc.isNullValue(v) == v.IsNull());
    Check(doc.isBoolValue(v) == v.IsBool());
    Check(doc.isNumberValue(v) == v.IsNumber());
    Check(doc.isIntValue(v) == v.IsInt());
    Check(doc.isUintValue(v) == v.IsUint());
    Check(doc.isInt64Value(v) == v.IsInt64());
    Check(doc.isUint64Value(v) == v.IsUint64());
    Check(doc.isDoubleValue(v) == v.IsDouble());
    Check(doc.isStringValue(v) == v.IsString());
    Check(doc.isArrayValue(v) == v.IsArray());
    Check(doc.isObjectValue(v) == v.IsObject());
    if (doc.isFloatValue(v))
        Check(v.IsDouble() && std::fabs(v.GetDouble()) <= static_cast<double>(std::numeric_limits<float>::max()));
}

// Every getter gives the member's value when it has the getter's kind and the default
// otherwise (tried with two defaults where a value could pass for one).
void CheckGetters(Json& doc, Value& object, const char* key, const Value& v)
{
    Check(doc.getBoolValue(object, key, false) == (v.IsBool() ? v.GetBool() : false));
    Check(doc.getBoolValue(object, key, true) == (v.IsBool() ? v.GetBool() : true));
    Check(doc.getIntValue(object, key, -7) == (v.IsInt() ? v.GetInt() : -7));
    Check(doc.getUintValue(object, key, 7u) == (v.IsUint() ? v.GetUint() : 7u));
    Check(doc.getInt64Value(object, key, -9) == (v.IsInt64() ? v.GetInt64() : -9));
    Check(doc.getUint64Value(object, key, 9u) == (v.IsUint64() ? v.GetUint64() : 9u));
    const double d = doc.getDoubleValue(object, key, -0.5);
    Check(v.IsDouble() ? d == v.GetDouble() : d == -0.5);
    const float f = doc.getFloatValue(object, key, 0.25f);
    Check(doc.isFloatValue(v) ? f == static_cast<float>(v.GetDouble()) : f == 0.25f);
    Check(doc.getStringValue(object, key, kDefaultText) == (v.IsString() ? v.GetString() : kDefaultText));
    Check(doc.getStringValue(object, key, nullptr) == (v.IsString() ? v.GetString() : nullptr));
}

// Walks a value of the document beside its reference twin.
void Walk(Json& doc, Value& mine, const Value& reference, int depth)
{
    Check(depth <= Json::kMaxNestingDepth);
    Check(Alike(mine, reference));
    CheckKinds(doc, mine);
    if (mine.IsObject()) {
        for (auto it = reference.MemberBegin(); it != reference.MemberEnd(); ++it) {
            if (!LookupName(it->name))
                continue;
            const char* key = it->name.GetString();
            Check(doc.hasMember(mine, key));
            Value& found = doc.getValue(mine, key);
            Check(Alike(found, *FirstMember(reference, it->name)));
            CheckGetters(doc, mine, key, found);
        }
        for (rapidjson::SizeType i = 0; i < mine.MemberCount(); ++i)
            Walk(doc, (mine.MemberBegin() + i)->value, (reference.MemberBegin() + i)->value, depth + 1);
        return;
    }
    Check(!doc.hasMember(mine, "x"));
    Check(&doc.getValue(mine, "x") == &Json::NullValue());
    const uint32_t size = doc.arraySize(mine);
    Check(size == (mine.IsArray() ? mine.Size() : 0u));
    Check(&doc.valueAt(mine, -1) == &Json::NullValue());
    Check(&doc.valueAt(mine, static_cast<int32_t>(size)) == &Json::NullValue());
    for (uint32_t i = 0; i < size; ++i) {
        Value& element = doc.valueAt(mine, static_cast<int32_t>(i));
        Check(&element == &mine[i]);
        Walk(doc, element, reference[i], depth + 1);
    }
}

// The root members through the root forms, then each value through the value forms.
void CheckRoot(Json& doc, const Value& reference)
{
    for (auto it = reference.MemberBegin(); it != reference.MemberEnd(); ++it) {
        if (!LookupName(it->name))
            continue;
        const char* key = it->name.GetString();
        Check(doc.hasMember(key));
        Value& mine = doc.getValue(key);
        const Value& first = *FirstMember(reference, it->name);
        Walk(doc, mine, first, 1);
        Check(doc.getIntValue(key, -7) == (mine.IsInt() ? mine.GetInt() : -7));
        Check(doc.getUint64Value(key, 9u) == (mine.IsUint64() ? mine.GetUint64() : 9u));
        Check(doc.getStringValue(key, nullptr) == (mine.IsString() ? mine.GetString() : nullptr));
        Check(doc.getBoolValue(key, true) == (mine.IsBool() ? mine.GetBool() : true));
    }
}

// The text written reads back, here and with RapidJSON, as the reference tree.
void CheckWrittenText(Json& doc, const Value& reference)
{
    const char* text = doc.stringify();
    Check(text != nullptr);
    const std::string written(text);
    rapidjson::Document back;
    Check(ReferenceParse(written.c_str(), back));
    Check(Alike(back, reference, true));
    Json again;
    Check(again.parse(written.c_str()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char* text = input.c_str();  // up to the first NUL, as a peer's text is read

    Json doc;
    Check(doc.parse(kEarlierText) == 0);
    const std::string earlier = doc.stringify();

    rapidjson::Document reference;
    const bool referenceTakes = ReferenceParse(text, reference) && reference.IsObject();
    if (doc.parse(text) != 0) {
        Check(!referenceTakes || Depth(reference) > Json::kMaxNestingDepth);
        // An empty text leaves the document alone; anything else refused empties it.
        Check(std::string(doc.stringify()) == (text[0] == '\0' ? earlier : std::string("{}")));
        return 0;
    }
    Check(referenceTakes && Depth(reference) <= Json::kMaxNestingDepth);

    CheckRoot(doc, reference);
    CheckWrittenText(doc, reference);

    // Replace-or-add keeps the member's place; the rest stays as it was.
    if (reference.MemberCount() == 0 || !LookupName(reference.MemberBegin()->name))
        return 0;
    auto& first = *reference.MemberBegin();
    const std::string key = first.name.GetString();
    doc.setValue(key.c_str(), kEditedInt);
    Check(doc.getIntValue(key.c_str(), 0) == kEditedInt);
    first.value.SetInt(kEditedInt);
    CheckWrittenText(doc, reference);
    // Removing takes the first member of that name; a later one of the same name stays.
    size_t named = 0;
    const Value& members = reference;
    for (auto it = members.MemberBegin(); it != members.MemberEnd(); ++it)
        named += SameName(it->name, first.name) ? 1 : 0;
    doc.remove(key.c_str());
    Check(doc.hasMember(key.c_str()) == (named > 1));
    return 0;
}
