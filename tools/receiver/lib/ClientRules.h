// What a well-formed client message looks like: method, form and parameter keys, as one table.
#pragma once

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "Json.h"

namespace rcv {

// Checks a parsed client message against the table: known method, request or notification as the
// method demands, every required key present with its type and range, every optional key that is
// present well-typed. Returns one text per fault (empty when the message is well-formed).
std::vector<std::string> CheckClientMessage(const Envelope& envelope, const rapidjson::Value& root);

// True for the methods a client sends as requests (with an "ID"): they get a response.
bool IsClientRequestMethod(const std::string& method);

}  // namespace rcv
