// The program's JSON conventions on nlohmann/json, compatible with Go's encoding/json:
// writing as Go does (HTML-safe escaping, U+FFFD for invalid UTF-8, Go's number forms),
// reading with Go's error texts and nesting limit, and typed readers for records where
// unknown members are ignored, missing (or null) ones stay zero and a wrong type is an error.
// Nothing here throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/gotext.h"

namespace korvo::json {

// Deeper nesting is refused when parsing, as Go does.
inline constexpr int kMaxDepth = 10000;

// Compact text as Go's json.Marshal writes it: "<" ">" "&" as \u003c \u003e \u0026,
// U+2028/U+2029 as \u2028/\u2029, each invalid UTF-8 byte as \ufffd, floating-point numbers
// in Go's shortest form (exponent form below 1e-6 and from 1e21 on), NaN and infinities as
// null. Object members of nlohmann::json come sorted by key in byte order (maps); those of
// ordered_json keep insertion order (records). Works without recursion at any depth.
std::string encode(const nlohmann::json& v);
std::string encode(const nlohmann::ordered_json& v);
// Go's json.MarshalIndent(v, "", indent spaces): one member per line, "key": value,
// {} and [] for empty containers, no final newline.
std::string encodeIndented(const nlohmann::json& v, int indent = 2);
std::string encodeIndented(const nlohmann::ordered_json& v, int indent = 2);
// Appends text in compact form (white space between tokens removed, everything else kept
// byte for byte, as Go's json.Compact) when it is one valid JSON value, nested at most
// kMaxDepth deep; otherwise appends nothing and gives false. Bytes of strings are not
// checked as UTF-8. Builds no tree.
bool appendCompact(std::string& out, std::string_view text);

// One whole JSON text, white space around it allowed, as Go's json.Unmarshal reads it:
// invalid UTF-8 and lone surrogates in strings become U+FFFD; integers that fit int64 (or
// uint64) stay integers, other numbers become doubles. Errors read as Go's, such as
// "unexpected end of JSON input", "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value".
Result<nlohmann::json> parse(std::string_view text);
// The first JSON value of text, ignoring anything after it, as one Decode of Go's
// json.Decoder: only white space gives "EOF", a value cut short "unexpected EOF".
Result<nlohmann::json> parseFirst(std::string_view text);
// parse() that also fails unless the value is an object.
Result<nlohmann::json> parseObject(std::string_view text);

// What a member path of pick() found.
struct picked {
  enum class Kind { missing, null, string, integer, number, boolean, object, array };
  Kind kind = Kind::missing;
  std::string text;     // of a string
  int64_t integer = 0;  // of an integer that fits int64 (others are Kind::number)
  bool boolean = false;

  // The string, "" for anything else; the integer, 0 for anything else.
  const std::string& str() const {
    static const std::string none;
    return kind == Kind::string ? text : none;
  }
  int64_t num() const { return kind == Kind::integer ? integer : 0; }
};
// Member names, one for each step into an object; empty for the root value.
using memberPath = std::vector<std::string_view>;

// The values at the paths of one JSON text, in one pass that checks the whole text as
// parse() does (with its errors) and builds nothing but those values. A path that meets
// anything but objects on its way, or a missing member, picks Kind::missing; of a repeated
// member the last counts, as parse() keeps it. Objects and arrays are picked by kind only.
Result<std::vector<picked>> pick(std::string_view text, std::span<const memberPath> paths);

// "json: cannot unmarshal <kind> into value of type object" unless v is an object; with a
// field name: `... into field "head" of type object`.
Status requireObject(const nlohmann::json& v, std::string_view field = {});

// Typed reading of member key of obj into out. A missing or null member leaves out as it
// was. A wrong type fails with `json: cannot unmarshal string into field "issue" of type
// int64`; obj itself must be an object. int64_t takes JSON integers only (1.5, 1e2 and "12"
// are type errors, as are values outside int64); double takes any number; Time takes an
// RFC 3339 string; nlohmann::json takes any value as is.
Status get(const nlohmann::json& obj, std::string_view key, std::string& out);
Status get(const nlohmann::json& obj, std::string_view key, int64_t& out);
Status get(const nlohmann::json& obj, std::string_view key, bool& out);
Status get(const nlohmann::json& obj, std::string_view key, double& out);
Status get(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out);
Status get(const nlohmann::json& obj, std::string_view key, gotext::Time& out);
Status get(const nlohmann::json& obj, std::string_view key, nlohmann::json& out);
// The array member key of obj, or nullptr when it is missing or null; any other kind fails
// with `json: cannot unmarshal object into field "files" of type array`.
Result<const nlohmann::json*> getArray(const nlohmann::json& obj, std::string_view key);

// Reads several members, keeping the first failure:
//   json::Reader r(obj);
//   r.get("id", id).get("body", body);
//   if (!r.status()) return fail(r.status().error());
class Reader {
 public:
  explicit Reader(const nlohmann::json& obj) : obj_(obj), status_(requireObject(obj)) {}
  template <class T>
  Reader& get(std::string_view key, T& out) {
    if (status_) status_ = korvo::json::get(obj_, key, out);
    return *this;
  }
  const Status& status() const { return status_; }

 private:
  const nlohmann::json& obj_;
  Status status_;
};

}  // namespace korvo::json
