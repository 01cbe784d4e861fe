// A JSON document whose root is always an object, over RapidJSON: parse, stringify, typed reads and edits.
#pragma once

#include <cstdint>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

namespace TSL {

// One document for one message or one small file, used on one thread at a time
// (no lock). The document owns a RapidJSON memory pool (64 KiB chunks) that every
// string, member and element comes from; replaced or removed values keep their
// memory until the document is parsed again (each parse starts a fresh pool) or
// destroyed.
//
// Values. Value operations take a rapidjson::Value of this same document (the root
// or one inside it). A reference or string this object hands out stays valid until
// a member is added to or removed from the same object (an element to or from the
// same array), the next parse, or destruction; callers copy what they keep.
// Value-form member operations on a value that is not an object, and array
// operations on a value that is not an array, find nothing, give the default and
// change nothing.
//
// Absent members are the one process-wide NullValue(). It is handed out by
// non-const reference only because RapidJSON's value operations take one: no
// operation of this class writes to it, and callers must not either.
//
// Numbers keep the kinds RapidJSON gives them when stored: an integer is int, uint,
// int64 and/or uint64 by its range; anything with a fraction or exponent, beyond the
// 64-bit ranges, or stored as float or double is a double (and a float within the
// float range). Getters look at these kinds, never at the numeric value, so 5 is
// not a double and 5.0 is not an int.
//
// Every operation but NullValue is virtual and the composite ones go through the
// virtual table (getters through getValue, getValue through hasMember, root forms
// through value forms), so a subclass that overrides a lookup changes all of them.
class Json {
public:
    // Text nested deeper than this many objects and arrays is refused, so neither
    // parsing nor writing back (both recurse) can exhaust a thread's stack.
    static constexpr int kMaxNestingDepth = 64;

    Json();
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    virtual ~Json();

    // 0, or -998 for a null or empty text (document unchanged) and for text that is
    // not one JSON object, is nested too deeply or has more than whitespace after it
    // (document reset to an empty object). Logs nothing; callers report.
    virtual int parse(const char* text);
    // Compact text of the whole document; valid until the next stringify or
    // destruction. A non-finite double is written as null.
    virtual const char* stringify();

    // The shared null value: compare looked-up values against it with RapidJSON's
    // value equality (true for an absent member and a null member alike).
    static rapidjson::Value& NullValue();

    // A null or empty key matches nothing here (the empty name is still settable).
    virtual bool hasMember(const char* key);
    virtual bool hasMember(const rapidjson::Value& value, const char* key);
    // The first member with that name, or NullValue().
    virtual rapidjson::Value& getValue(const char* key);
    virtual rapidjson::Value& getValue(rapidjson::Value& value, const char* key);

    virtual bool isNullValue(const rapidjson::Value& value);
    virtual bool isBoolValue(const rapidjson::Value& value);
    virtual bool isNumberValue(const rapidjson::Value& value);
    virtual bool isIntValue(const rapidjson::Value& value);
    virtual bool isUintValue(const rapidjson::Value& value);
    virtual bool isInt64Value(const rapidjson::Value& value);
    virtual bool isUint64Value(const rapidjson::Value& value);
    // A double within the float range, bounds included.
    virtual bool isFloatValue(const rapidjson::Value& value);
    virtual bool isDoubleValue(const rapidjson::Value& value);
    virtual bool isStringValue(const rapidjson::Value& value);
    virtual bool isArrayValue(const rapidjson::Value& value);
    virtual bool isObjectValue(const rapidjson::Value& value);

    // The member's value when it has the getter's kind, else defaultValue.
    virtual bool getBoolValue(const char* key, bool defaultValue);
    virtual bool getBoolValue(rapidjson::Value& value, const char* key, bool defaultValue);
    virtual int32_t getIntValue(const char* key, int32_t defaultValue);
    virtual int32_t getIntValue(rapidjson::Value& value, const char* key, int32_t defaultValue);
    virtual uint32_t getUintValue(const char* key, uint32_t defaultValue);
    virtual uint32_t getUintValue(rapidjson::Value& value, const char* key, uint32_t defaultValue);
    virtual int64_t getInt64Value(const char* key, int64_t defaultValue);
    virtual int64_t getInt64Value(rapidjson::Value& value, const char* key, int64_t defaultValue);
    virtual uint64_t getUint64Value(const char* key, uint64_t defaultValue);
    virtual uint64_t getUint64Value(rapidjson::Value& value, const char* key, uint64_t defaultValue);
    virtual float getFloatValue(const char* key, float defaultValue);
    virtual float getFloatValue(rapidjson::Value& value, const char* key, float defaultValue);
    virtual double getDoubleValue(const char* key, double defaultValue);
    virtual double getDoubleValue(rapidjson::Value& value, const char* key, double defaultValue);
    // Points into the document; defaultValue may be null.
    virtual const char* getStringValue(const char* key, const char* defaultValue);
    virtual const char* getStringValue(rapidjson::Value& value, const char* key, const char* defaultValue);

    // Replace-or-add: the first member with that name gets the new value in place
    // (whatever kind it had) and keeps its position, otherwise a member is appended.
    // The key is copied into the document; a null key does nothing; a null string
    // value stores null. The object forms return the new empty object or array, or
    // NullValue() when nothing was stored.
    virtual void setValue(const char* key, bool v);
    virtual void setValue(const char* key, int32_t v);
    virtual void setValue(const char* key, uint32_t v);
    virtual void setValue(const char* key, int64_t v);
    virtual void setValue(const char* key, uint64_t v);
    virtual void setValue(const char* key, float v);
    virtual void setValue(const char* key, double v);
    virtual void setValue(const char* key, const char* v);
    virtual rapidjson::Value& setObjectValue(const char* key);
    virtual rapidjson::Value& setArrayValue(const char* key);
    virtual void setValue(rapidjson::Value& value, const char* key, bool v);
    virtual void setValue(rapidjson::Value& value, const char* key, int32_t v);
    virtual void setValue(rapidjson::Value& value, const char* key, uint32_t v);
    virtual void setValue(rapidjson::Value& value, const char* key, int64_t v);
    virtual void setValue(rapidjson::Value& value, const char* key, uint64_t v);
    virtual void setValue(rapidjson::Value& value, const char* key, float v);
    virtual void setValue(rapidjson::Value& value, const char* key, double v);
    virtual void setValue(rapidjson::Value& value, const char* key, const char* v);
    virtual rapidjson::Value& setObjectValue(rapidjson::Value& value, const char* key);
    virtual rapidjson::Value& setArrayValue(rapidjson::Value& value, const char* key);

    // Append to an array; the object forms return the new element, or NullValue()
    // when the given value is not an array.
    virtual void addValue(rapidjson::Value& array, bool v);
    virtual void addValue(rapidjson::Value& array, int32_t v);
    virtual void addValue(rapidjson::Value& array, uint32_t v);
    virtual void addValue(rapidjson::Value& array, int64_t v);
    virtual void addValue(rapidjson::Value& array, uint64_t v);
    virtual void addValue(rapidjson::Value& array, float v);
    virtual void addValue(rapidjson::Value& array, double v);
    virtual void addValue(rapidjson::Value& array, const char* v);
    virtual rapidjson::Value& addObjectValue(rapidjson::Value& array);
    virtual rapidjson::Value& addArrayValue(rapidjson::Value& array);

    // The first member with that name is removed and the object's last member takes
    // its place; nothing when absent or for a null key.
    virtual void remove(const char* key);
    virtual void remove(rapidjson::Value& value, const char* key);
    virtual void removeAll();
    // Empties an object or an array (the same operation as clear).
    virtual void removeAll(rapidjson::Value& value);
    // 0 for anything but an array.
    virtual uint32_t arraySize(rapidjson::Value& value);
    // NullValue() for an index outside the array or a value that is not one.
    virtual rapidjson::Value& valueAt(rapidjson::Value& value, int32_t index);

    // Turn the value itself into the new one (its kind may change); the shared null
    // value is never changed. The object forms return the given reference.
    virtual void updateValue(rapidjson::Value& value, bool v);
    virtual void updateValue(rapidjson::Value& value, int32_t v);
    virtual void updateValue(rapidjson::Value& value, uint32_t v);
    virtual void updateValue(rapidjson::Value& value, int64_t v);
    virtual void updateValue(rapidjson::Value& value, uint64_t v);
    virtual void updateValue(rapidjson::Value& value, float v);
    virtual void updateValue(rapidjson::Value& value, double v);
    virtual void updateValue(rapidjson::Value& value, const char* v);
    virtual rapidjson::Value& updateObjectValue(rapidjson::Value& value);
    virtual rapidjson::Value& updateArrayValue(rapidjson::Value& value);

    // The following elements move down by one; an index outside the array removes nothing.
    virtual void removeAt(rapidjson::Value& value, int32_t index);
    virtual void clear(rapidjson::Value& value);

private:
    rapidjson::Value* put(rapidjson::Value& object, const char* key, rapidjson::Value& v);
    void append(rapidjson::Value& array, rapidjson::Value& v);
    void replace(rapidjson::Value& target, rapidjson::Value& v);
    rapidjson::Value makeString(const char* v);

    rapidjson::Document mDocument;
    rapidjson::StringBuffer mText;  // the last stringify's text
};

}  // namespace TSL
