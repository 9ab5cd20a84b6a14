/*
 * Checks the JSON layer's writer, parser, path picker, typed readers and compactor against fixed
 * texts and error messages modelled on Go's. Most tests walk a table of inputs and wanted results,
 * so a new case is usually one more row. The picker is also compared with a plain walk over the
 * tree that parse() builds, which makes those checks depend on parse() being right. The
 * typed-reading tests share one constant object from a fixture, and several tests probe the
 * nesting limit from both sides.
 */
#include "platform/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvo::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonEncode, EscapesStringsAsGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain / text", R"("plain / text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\\ \b\f\n\r\t", R"("\\ \b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"é日本 😀", "\"é日本 😀\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
      {"cut \xe6\x97", R"("cut \ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
  };
  for (const Case& c : cases) {
    // Building a json from a string does not check its UTF-8, so the bad bytes reach encode()
    // unchanged and the replacement happens there.
    EXPECT_EQ(encode(json(c.in)), c.want);
    // Keys are written the same way.
    EXPECT_EQ(encode(json{{c.in, 1}}), "{" + c.want + ":1}");
  }
}

// The rows sit on both sides of each change of form: 9.999999999999999e20 is still written out in
// full while 1e21 takes an exponent, and 0.000001 stays plain while 1e-7 does not. Digits are the
// fewest that read back as the same double, padded with zeros: 12345678901234567890.0 needs only
// 12345678901234567, so three zeros follow. A whole double loses its point, so 1.0 becomes "1" and
// would parse back as an integer.
TEST(JsonEncode, WritesNumbersAsGo) {
  struct Case {
    json in;
    std::string want;
  };
  // -9007199254740993.0 has no exact double and is already rounded to ...992 before encode() sees
  // it. The binary value comes out as a base64 string: its first three bytes give aGkh and the one
  // left over gives Pw with two padding signs.
  const Case cases[] = {
      {1.0, "1"},
      {100.0, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {-9007199254740993.0, "-9007199254740992"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {-0.0, "-0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {true, "true"},
      {nullptr, "null"},
      {json::binary({'h', 'i', '!', '?'}), R"("aGkhPw==")"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.in), c.want);
}

TEST(JsonEncode, MapsSortKeysAndRecordsKeepTheirOrder) {
  // Keys go in unsorted. Bytes compare as unsigned values, so "B" (0x42) comes before "a" (0x61),
  // and the two-byte key starting with 0xc3 comes last.
  json map;
  map["b"] = 1;
  map["\xc3\xa9"] = 4;
  map["a"] = 2;
  map["B"] = 3;
  EXPECT_EQ(encode(map), "{\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4}");

  // Sorted keys would put assigned_at first, so the wanted text fails if the record is ever copied
  // through a sorting json.
  ordered_json record;
  record["status"] = "free";
  record["assigned_issue"] = 42;
  record["assigned_at"] = "0001-01-01T00:00:00Z";
  // The explicit array() matters: a default-constructed value is null and would be written as
  // null, not [].
  record["tags"] = ordered_json::array();
  EXPECT_EQ(
      encode(record),
      R"({"status":"free","assigned_issue":42,"assigned_at":"0001-01-01T00:00:00Z","tags":[]})");
}

TEST(JsonEncode, IndentsLikeMarshalIndent) {
  ordered_json v;
  // nlohmann turns a braced list into an object when each element is a pair starting with a
  // string, which gives the nested objects here. The list three lines below holds other elements
  // and so becomes an array.
  v["slots"] = {{"korvo-slot-1", {{"status", "busy"}, {"assigned_issue", 7}}}};
  v["queue"] = nullptr;
  v["empty"] = ordered_json::object();
  v["list"] = {1, ordered_json::array(), "<x>"};
  EXPECT_EQ(encodeIndented(v), R"({
  "slots": {
    "korvo-slot-1": {
      "status": "busy",
      "assigned_issue": 7
    }
  },
  "queue": null,
  "empty": {},
  "list": [
    1,
    [],
    "\u003cx\u003e"
  ]
})");
  // array() is spelled out to ask for a list whatever its elements are. The second argument is the
  // number of spaces for each level.
  EXPECT_EQ(encodeIndented(json::array({1, 2}), 4), "[\n    1,\n    2\n]");
  EXPECT_EQ(encodeIndented(json("x")), R"("x")");
}

TEST(JsonEncode, DeepValuesDoNotRecurse) {
  // Far beyond what a recursive writer survives on an 8 MiB stack.
  constexpr int kDepth = 100000;
  // Builds kDepth arrays, each but the innermost holding one object whose member "k" is the next
  // array. cur follows the innermost array; each container gets just one child, so no later
  // insertion moves the element it points to.
  json deep = json::array();
  json* cur = &deep;
  for (int i = 1; i < kDepth; ++i) {
    cur->push_back(json::object());
    cur = &cur->back();
    (*cur)["k"] = json::array();
    cur = &(*cur)["k"];
  }
  const std::string text = encode(deep);
  // Each array adds 2 characters and each of the kDepth - 1 objects adds 6, the five of {"k": and
  // the closing brace. With a depth of 2 that is 4 + 6 = 10, the length of [{"k":[]}].
  EXPECT_EQ(text.size(), static_cast<size_t>(kDepth) * 2 + (kDepth - 1) * 6);
  EXPECT_EQ(text.substr(0, 8), "[{\"k\":[{");
}

TEST(JsonParse, ReadsValuesAsGo) {
  auto v = parse(" \t\r\n{\"a\": [1, -2, 3.5, true, false, null, \"s\"], \"o\": {}} \n");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // The using declaration above makes json the nlohmann type here, so json::parse is the library's
  // own parser, while a bare parse() is the function under test.
  EXPECT_EQ(*v, json::parse(R"({"a":[1,-2,3.5,true,false,null,"s"],"o":{}})"));

  struct Case {
    std::string in;
    json want;
  };
  // A surrogate pair joins into one character, but a lone half becomes U+FFFD and what follows it
  // is kept. In that row the wanted literal is split before "A", since A is a hex digit and would
  // otherwise be read as part of \xbd. Integers step from int64 to uint64 to double as they grow:
  // 18446744073709551616 is one above the uint64 maximum. Doubles too large become infinity, those
  // too small 0.0, and "-0" becomes the integer 0.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9")", "\"\\/\b\f\n\r\tA\xc3\xa9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\udc00\ud800x")", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {"\"bad\xff\xc3\"", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", 18446744073709551616.0},
      {"-0", 0},
      {"1E2", 100.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0},
      {R"({"k":1,"k":2})", json{{"k", 2}}},
  };
  for (const Case& c : cases) {
    auto got = parse(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
    // Equality in nlohmann compares numbers by value across kinds, so 100 equals 100.0. Only the
    // type check shows that "1E2" became a double and that integers within int64 are stored as
    // signed.
    EXPECT_EQ(got->type(), c.want.type()) << c.in;
  }
}

TEST(JsonParse, ErrorsReadAsGo) {
  struct Case {
    std::string in, want;
  };
  // The space fed at the end decides which error a cut text gives. Between tokens or inside a
  // string a space is allowed, so "{" ends as unexpected end of input; inside a literal, number or
  // escape it is itself the invalid character. Errors name a single byte as a character: the byte
  // order mark is reported by its first byte 0xef, printed as U+00EF. In "[01]" the 0 is already a
  // whole number, so the 1 counts as a character after an element.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1,)", "unexpected end of JSON input"},
      {R"(["abc)", "unexpected end of JSON input"},
      // At the end of the input Go feeds the scanner a space.
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {R"({} x)", "invalid character 'x' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {R"("a\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {std::string("\"\0\"", 3), R"(invalid character '\x00' in string literal)"},
  };
  // One path ends at a member and one goes below it. In {"a":1 "b":2} the value of "a" is complete
  // before the error, yet pick() must give the error and no values.
  const std::vector<memberPath> paths = {{"a"}, {"a", "b"}};
  for (const Case& c : cases) {
    auto got = parse(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
    // Picking checks the whole text the same way.
    auto picked = pick(c.in, paths);
    ASSERT_FALSE(picked.has_value()) << c.in;
    EXPECT_EQ(picked.error().message(), c.want) << c.in;
  }
}

// What pick() finds is what parse() and a walk down the members find.
TEST(JsonPick, FindsWhatParsingWholeFinds) {
  // The empty path asks for the root, {"list","x"} tries to step through an array, and "none" is
  // in no document. The last name contains a bare quote, while the document spells it with a
  // backslash, so names must be compared after unescaping.
  const std::vector<memberPath> paths = {
      {},
      {"action"},
      {"issue", "number"},
      {"issue", "title"},
      {"comment", "user", "login"},
      {"comment", "body"},
      {"big"},
      {"list"},
      {"list", "x"},
      {"flag"},
      {"none"},
      {"esc\"aped"},
  };
  // In the first document with repeats, the second "issue" has no number, so issue.number must end
  // up missing even though 1 was seen earlier. Likewise "action" changes from 1 to "x", and the
  // integer kept for 1 must go back to 0.
  const std::vector<std::string> docs = {
      R"({"action":"created","issue":{"number":7,"title":"T\u00e9st"},)"
      R"("comment":{"user":{"login":"alice"},"body":"line\nnext \ud83d\ude00"},"flag":true})",
      // Repeated members: the last one counts, down to what an earlier one held.
      R"({"issue":{"number":1,"title":"a"},"issue":{"title":"b"},"action":1,"action":"x"})",
      R"({"issue":{"number":1},"issue":"flat"})",
      // Paths through arrays and scalars find nothing; numbers beyond int64 are no integers.
      R"({"list":[{"x":1}],"comment":[{"body":"no"}],"big":18446744073709551615,"flag":null})",
      R"({"issue":{"number":-9223372036854775808,"title":null},"big":1.5,"esc\"aped":"q"})",
      R"(["not", "an", "object"])",
      R"("scalar")",
      "{\"comment\":{\"body\":\"bad \xff utf-8\"}}",
  };
  // Finds the expected result the slow way, by walking the parsed tree one name at a time. A step
  // that meets something other than an object, or an absent name, returns the default
  // Kind::missing; an empty path skips the loop and describes the root.
  auto oracle = [](const json& doc, const memberPath& path) {
    picked p;
    const json* v = &doc;
    for (std::string_view name : path) {
      if (!v->is_object() || !v->contains(name)) return p;
      // The contains() check above is required, because operator[] on a const json must not be
      // given an absent key.
      v = &(*v)[std::string(name)];
    }
    switch (v->type()) {
      case json::value_t::null:
        p.kind = picked::Kind::null;
        break;
      case json::value_t::string:
        p.kind = picked::Kind::string;
        p.text = v->get<std::string>();
        break;
      case json::value_t::number_integer:
        p.kind = picked::Kind::integer;
        p.integer = v->get<int64_t>();
        break;
      case json::value_t::boolean:
        p.kind = picked::Kind::boolean;
        p.boolean = v->get<bool>();
        break;
      case json::value_t::object:
        p.kind = picked::Kind::object;
        break;
      case json::value_t::array:
        p.kind = picked::Kind::array;
        break;
      // Doubles and unsigned integers land here. It relies on parse() storing what fits int64 as
      // signed, so unsigned means a value above the int64 maximum, such as 18446744073709551615.
      default:
        p.kind = picked::Kind::number;
        break;
    }
    return p;
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    auto whole = parse(doc);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    auto got = pick(doc, paths);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      const picked want = oracle(*whole, paths[i]);
      const picked& p = (*got)[i];
      SCOPED_TRACE(i);
      // All four fields are compared whatever the kind, so the ones that do not belong to it must
      // hold their defaults.
      EXPECT_EQ(p.kind, want.kind);
      EXPECT_EQ(p.text, want.text);
      EXPECT_EQ(p.integer, want.integer);
      EXPECT_EQ(p.boolean, want.boolean);
    }
  }
}

TEST(JsonParse, NestingIsBoundedAtGosLimit) {
  // Wraps the number 1 in depth layers: nested(2, "[", "]") gives [[1]].
  const auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(parse(nested(kMaxDepth, "[", "]")).has_value());
  EXPECT_TRUE(parse(nested(kMaxDepth, R"({"k":)", "}")).has_value());
  // The first text is one level over the limit. The second is a hundred times the limit and must
  // give the same error, not exhaust the stack.
  for (auto text : {nested(kMaxDepth + 1, "[", "]"), nested(1000000, "[", "]")}) {
    auto got = parse(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "invalid character '[' exceeded max depth");
    auto picked = pick(text, std::vector<memberPath>{{"k"}});
    ASSERT_FALSE(picked.has_value());
    EXPECT_EQ(picked.error().message(), "invalid character '[' exceeded max depth");
  }
  // The path stops two levels down, but the rest of the value must still be read to its end at
  // full depth.
  EXPECT_TRUE(pick(nested(kMaxDepth, R"({"k":)", "}"), std::vector<memberPath>{{"k", "k"}}));
  auto got = parseFirst(nested(kMaxDepth + 1, R"({"k":)", "}"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid character '{' exceeded max depth");
}

TEST(JsonParse, FirstValueIgnoresTheRest) {
  struct Case {
    std::string in;
    json want;
  };
  // A number ends at the first character that cannot continue it, so "123abc" gives 123, and "7"
  // is complete at the end of the text. parse() refuses such leftovers.
  const Case cases[] = {
      {R"( {"a":1} trailing garbage)", json{{"a", 1}}},
      {"[1,2]]", json{1, 2}},
      {"123abc", 123},
      {"true false", true},
      {"\"s\"\"t\"", "s"},
      {"7", 7},
  };
  for (const Case& c : cases) {
    auto got = parseFirst(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  struct Bad {
    std::string in, want;
  };
  // A text that ends too early gives "unexpected EOF" even inside a literal or number, where
  // parse() complains about a space instead. A wrong character that is really there gives the same
  // message as parse().
  const Bad bad[] = {
      {"", "EOF"},
      {" \n ", "EOF"},
      {"{", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"x", "invalid character 'x' looking for beginning of value"},
  };
  for (const Bad& c : bad) {
    auto got = parseFirst(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(JsonParse, RoundTripsWhatItWrites) {
  // The text must already be in the writer's own form to come back unchanged: keys sorted, no
  // white space, 1e+21 with its sign, and < and U+2028 escaped while é is not.
  const std::string text =
      R"({"a":[1,-2,3.5,1e+21,1e-7,true,null],"b":"\u003c\u2028é\"\\\n","c":{},"d":[]})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(encode(*v), text);
}

TEST(JsonParseObject, RefusesOtherValues) {
  EXPECT_TRUE(parseObject(R"( {"a":1} )").has_value());
  auto arr = parseObject("[]");
  ASSERT_FALSE(arr.has_value());
  EXPECT_EQ(arr.error().message(), "json: cannot unmarshal array into value of type object");
  // null is refused at the top level, although the typed readers treat a null member as missing.
  auto null = parseObject("null");
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().message(), "json: cannot unmarshal null into value of type object");
  auto bad = parseObject("{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unexpected end of JSON input");
}

class JsonGet : public ::testing::Test {
 protected:
  // Built afresh for each test of the fixture. "e" is a whole number but parses as a double
  // because of its exponent, and "huge" lies above the int64 maximum; both serve as type errors
  // for int64_t.
  const json obj = *parse(R"({
    "s": "text", "i": 12, "neg": -3, "f": 1.5, "e": 1e2, "huge": 18446744073709551615,
    "str12": "12", "b": true, "n": null, "list": ["a", "b"], "mixed": ["a", 1],
    "t": "2023-11-14T23:13:20.5+01:00", "o": {"x": 1}
  })");

  // Gives the error message of reading key as T, or "" when the read succeeds. T picks the get()
  // overload, and the value read is thrown away.
  template <class T>
  std::string error(std::string_view key, T out = T{}) {
    auto s = get(obj, key, out);
    return s ? "" : s.error().message();
  }
};

TEST_F(JsonGet, ReadsMatchingTypes) {
  std::string s;
  int64_t i = 0, neg = 0;
  bool b = false;
  double f = 0, fi = 0;
  std::vector<std::string> list;
  gotext::Time t;
  json o;
  // The reader keeps a reference to obj, so obj must outlive it. Its status carries over from one
  // statement to the next.
  Reader r(obj);
  // "i" is read twice, as an int64_t and as a double, because double accepts integers too.
  r.get("s", s).get("i", i).get("neg", neg).get("b", b).get("f", f).get("i", fi);
  r.get("list", list).get("t", t).get("o", o);
  ASSERT_TRUE(r.status().has_value()) << r.status().error().message();
  EXPECT_EQ(s, "text");
  EXPECT_EQ(i, 12);
  EXPECT_EQ(neg, -3);
  EXPECT_TRUE(b);
  EXPECT_EQ(f, 1.5);
  EXPECT_EQ(fi, 12.0);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  // The text comes back with its half second and its +01:00 offset, so the time is not converted
  // to UTC on the way.
  EXPECT_EQ(gotext::formatRFC3339Nano(t), "2023-11-14T23:13:20.5+01:00");
  EXPECT_EQ(o, json({{"x", 1}}));
}

TEST_F(JsonGet, MissingAndNullLeaveTheValue) {
  std::string s = "keep";
  int64_t i = 7;
  bool b = true;
  std::vector<std::string> list{"x"};
  EXPECT_TRUE(get(obj, "absent", s).has_value());
  EXPECT_TRUE(get(obj, "n", s).has_value());
  EXPECT_TRUE(get(obj, "absent", i).has_value());
  EXPECT_TRUE(get(obj, "n", b).has_value());
  EXPECT_TRUE(get(obj, "absent", list).has_value());
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(b);
  // Has to come before the null read below, which empties the list; for the scalar types above,
  // null changes nothing.
  EXPECT_EQ(list, std::vector<std::string>{"x"});
  EXPECT_TRUE(get(obj, "n", list).has_value());  // Go sets a slice to nil on null
  EXPECT_TRUE(list.empty());
}

TEST_F(JsonGet, WrongTypesAreErrors) {
  const std::string pre = "json: cannot unmarshal ";
  EXPECT_EQ(error<int64_t>("f"), pre + R"(number 1.5 into field "f" of type int64)");
  // The message is built from the parsed double and not from the source text: 1e2 is reported as
  // 1e+02, though encode() would write 100.
  EXPECT_EQ(error<int64_t>("e"), pre + R"(number 1e+02 into field "e" of type int64)");
  EXPECT_EQ(error<int64_t>("huge"),
            pre + R"(number 18446744073709551615 into field "huge" of type int64)");
  EXPECT_EQ(error<int64_t>("str12"), pre + R"(string into field "str12" of type int64)");
  EXPECT_EQ(error<int64_t>("b"), pre + R"(bool into field "b" of type int64)");
  EXPECT_EQ(error<std::string>("i"), pre + R"(number into field "i" of type string)");
  EXPECT_EQ(error<std::string>("o"), pre + R"(object into field "o" of type string)");
  EXPECT_EQ(error<bool>("s"), pre + R"(string into field "s" of type bool)");
  EXPECT_EQ(error<double>("list"), pre + R"(array into field "list" of type float64)");
  EXPECT_EQ(error<std::vector<std::string>>("s"),
            pre + R"(string into field "s" of type []string)");
  // A bad element is reported with the element type, string, under the name of the list; the line
  // before shows []string when the member itself is no array.
  EXPECT_EQ(error<std::vector<std::string>>("mixed"),
            pre + R"(number into field "mixed" of type string)");
  // A string that is no valid time passes on the time parser's own message without the json
  // prefix, while a member that is no string gives the usual type error.
  EXPECT_EQ(error<gotext::Time>("s"),
            R"(parsing time "text" as "2006-01-02T15:04:05Z07:00": cannot parse "text" as "2006")");
  EXPECT_EQ(error<gotext::Time>("i"), pre + R"(number into field "i" of type time)");

  std::string s;
  // The object check comes before the key lookup, so the message names no field.
  auto notObject = get(json::array(), "s", s);
  ASSERT_FALSE(notObject.has_value());
  EXPECT_EQ(notObject.error().message(), pre + "array into value of type object");
  EXPECT_EQ(requireObject(obj["list"], "list").error().message(),
            pre + R"(array into field "list" of type object)");
}

TEST_F(JsonGet, ReaderKeepsTheFirstFailure) {
  std::string s;
  int64_t i = 0;
  Reader r(obj);
  // "s" would read well as a string, but the failure on "str12" comes first and turns the second
  // call into a no-op.
  r.get("str12", i).get("s", s);
  ASSERT_FALSE(r.status().has_value());
  EXPECT_EQ(r.status().error().message(),
            R"(json: cannot unmarshal string into field "str12" of type int64)");
  EXPECT_EQ(s, "");  // reading stops at the failure
}

TEST_F(JsonGet, GetArrayGivesTheListOrNothing) {
  // Two levels to check: the Result tells whether the kind was acceptable, the pointer inside it
  // whether there is an array at all.
  auto list = getArray(obj, "list");
  ASSERT_TRUE(list.has_value());
  ASSERT_NE(*list, nullptr);
  EXPECT_EQ((*list)->size(), 2u);
  for (const char* key : {"absent", "n"}) {
    auto none = getArray(obj, key);
    ASSERT_TRUE(none.has_value()) << key;
    EXPECT_EQ(*none, nullptr) << key;
  }
  auto wrong = getArray(obj, "o");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            R"(json: cannot unmarshal object into field "o" of type array)");
}

TEST(JSONCompact, RefusesWhatIsNotOneJSONValue) {
  // Rows such as "[1] [2]" fail only after a whole value has been read, so the check that out
  // still equals "kept" catches a writer that appends as it goes. The zero byte is built by
  // length, as a literal would give an empty string.
  const std::vector<std::string> invalid = {
      "",           " ",          "{",           "[1,]",
      "{\"a\" 1}",  "{\"a\":1,}", "01",          "1.",
      "-",          ".5",         "1e",          "nul",
      "truex",      "\"a\tb\"",   "\"\\x\"",     "\"\\u12G4\"",
      "\"open",     "[1] [2]",    "{1:2}",       "{\"a\"}",
      "[,1]",       "]",          "1 2",         "{\"a\":1]",
      "\"a\"\"b\"", "[\"a\":1]",  "{\"a\":1,,}", std::string(1, '\0'),
  };
  for (const std::string& text : invalid) {
    std::string out = "kept";
    EXPECT_FALSE(appendCompact(out, text)) << text;
    EXPECT_EQ(out, "kept");
  }
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"0", "0"},
      {" -0.5E+10 ", "-0.5E+10"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[[],{}, [ {\"k\" :[]}]]", "[[],{},[{\"k\":[]}]]"},
      {"\"\\u00e9\\\"\\\\\\/\"", "\"\\u00e9\\\"\\\\\\/\""},
  };
  for (const auto& [text, want] : valid) {
    std::string out;
    EXPECT_TRUE(appendCompact(out, text)) << text;
    EXPECT_EQ(out, want);
  }
  // Nesting as deep as the JSON reader allows, and no deeper.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  std::string out;
  EXPECT_TRUE(appendCompact(out, deep));
  out.clear();
  // The extra pair makes 10001 levels. The 10000 written above must equal kMaxDepth: a higher
  // limit would break this check, a lower one the check before it.
  EXPECT_FALSE(appendCompact(out, "[" + deep + "]"));
}

}  // namespace
}  // namespace korvo::json
