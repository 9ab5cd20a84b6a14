/*
 * Writes nlohmann values as JSON text and reads JSON text, following the output format and error
 * messages of Go's encoding/json. Reading goes through one scanner with two drivers: one builds a
 * document, the other walks the same grammar and keeps just the values at requested member paths.
 * A separate scanner copies a text without its white space and builds nothing. Nesting is tracked
 * on explicit stacks instead of by recursion, and the readers stop at kMaxDepth. The typed getters
 * look a member up in a parsed object, and a value of the wrong kind becomes an error worded like
 * Go's.
 */
#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/ascii.h"
#include "platform/base64.h"

namespace korvo::json {

using nlohmann::json;

namespace {

// ---- Writing ---------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (const char e = gotext::controlEscape(b)) {
        out += '\\';
        out += e;
      } else {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const gotext::Rune r = gotext::decodeRune(s.substr(i));
    // A negative rune marks bytes that are not valid UTF-8. One byte is replaced and skipped, so
    // decoding resumes at the very next byte and the loop always advances.
    if (r.rune < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(r.size);
      start = i;
      continue;
    }
    // A valid character joins the pending run: start stays where it is, and the bytes go out
    // unchanged with the next flush.
    i += static_cast<size_t>(r.size);
  }
  out.append(s.substr(start));
  out += '"';
}

void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // Go refuses these; JSON has no form for them
    return;
  }
  const double abs = std::fabs(f);
  // Go switches to exponent form below 1e-6 and from 1e21 on. Zero is kept out of the first range,
  // or it would be written as 0e+00.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[128];
  if (!exp && abs >= 0x1p53) {
    // Above 2^53 every double is an integer; Go writes its shortest digits padded with
    // zeros (12345678901234567000), where fixed to_chars writes the exact value.
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = text.find('e');
    int exponent = 0;
    std::string_view expText = text.substr(e + 1);
    // from_chars accepts a minus sign but no plus, and to_chars writes exponents such as e+19.
    if (expText.starts_with('+')) expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
    int digits = 0;
    for (char c : text.substr(0, e)) {
      if (c == '-') {
        out += c;
      } else if (c != '.') {
        out += c;
        ++digits;
      }
    }
    // The exponent plus one is the number of digits before the point. For 1.2345678901234567e+19
    // that is 20, of which 17 are written, so 3 zeros follow. The count cannot be negative,
    // because the shortest form has no more digits than the integer itself.
    out.append(static_cast<size_t>(exponent + 1 - digits), '0');
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out.append(text);
  // Go trims "e-07" to "e-7".
  const size_t n = out.size();
  if (exp && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    // Moves the last digit over the zero, so 1e-07 becomes 1e-7. An exponent such as e-10 has no
    // leading zero and is left alone.
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
}

void writeBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out += '"';
  out +=
      base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  out += '"';
}

template <class J>
void writeScalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      writeString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      writeFloat(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::binary:
      writeBase64(out, v.get_binary());
      break;
    // Objects and arrays do not arrive here, since write() handles them before it calls this.
    default:
      out += "null";
      break;  // null, discarded
  }
}

// Walks the value with a stack of open containers, one frame each, and writes one member or
// element per turn of the loop. With an indent of 2, {"a":[1]} puts "a" after 2 spaces, 1 after 4,
// then ] after 2 and } after none. An indent of zero or less gives the compact form. J is json or
// ordered_json, and members come out in the order in which that type iterates.
template <class J>
std::string write(const J& root, int indent) {
  struct Frame {
    typename J::const_iterator it, end;
    bool object;
    bool first = true;
  };
  std::string out;
  std::vector<Frame> stack;  // explicit, so depth costs heap and never stack
  const auto newline = [&] {
    if (indent <= 0) return;
    out += '\n';
    out.append(stack.size() * static_cast<size_t>(indent), ' ');
  };
  // Writes a scalar or an empty container whole, or opens a container.
  const auto begin = [&](const J& v) {
    if (!v.is_object() && !v.is_array()) {
      writeScalar(out, v);
    } else if (v.empty()) {
      // An empty container is never pushed, so it stays on one line even when indenting.
      out += v.is_object() ? "{}" : "[]";
    } else {
      out += v.is_object() ? '{' : '[';
      stack.push_back(Frame{v.cbegin(), v.cend(), v.is_object()});
    }
  };

  begin(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.end) {
      // Copied out because the pop destroys the frame. The pop comes before the newline, so that
      // the closing bracket is indented like the line that opened the container.
      const bool object = f.object;
      stack.pop_back();
      newline();
      out += object ? '}' : ']';
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    newline();
    if (f.object) {
      writeString(out, f.it.key());
      out += indent > 0 ? ": " : ":";
    }
    // The reference points into the document and not into the frame, so it outlives a reallocation
    // of the stack.
    const J& child = *f.it;
    ++f.it;
    begin(child);  // may push, which invalidates f
  }
  return out;
}

// ---- Reading ---------------------------------------------------------------------------

// A byte in Go's syntax errors: 'x', '\'', '"', '\n', '\u0080'.
std::string quoteChar(unsigned char c) {
  // Quotes are handled apart because gotext::quote() escapes for double quotes: between single
  // quotes it is ' that needs the backslash and " that does not.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  gotext::appendRune(rune, c);  // Go quotes the byte as the rune of the same value
  const std::string q = gotext::quote(rune);
  // Exchanges the surrounding double quotes for single ones.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// With whole, nothing but white space may follow the value. With first, reading stops right after
// the value, and input that ends too early is reported as EOF or unexpected EOF.
enum class Mode { whole, first };

// The member paths of pick() as a tree: node 0 is the root value; a node's children are the
// member names that lead on from it, and leaf the index of the path that ends there.
struct pickTree {
  struct node {
    // A view of the caller's path, which must therefore outlive the tree.
    std::string_view name;
    int leaf = -1;
    std::vector<int> children;
    std::vector<int> leavesBelow;  // every path that ends here or further down
  };
  // Starts with one default node, the root. Nodes refer to each other by index, because growing
  // the vector moves them.
  std::vector<node> nodes{1};

  // Paths with a common beginning share nodes. For a.b and a.c there are four: the root and a,
  // both with paths 0 and 1 in leavesBelow, then b as leaf 0 and c as leaf 1. An empty path ends
  // at the root and picks the whole value.
  explicit pickTree(std::span<const memberPath> paths) {
    for (size_t p = 0; p < paths.size(); ++p) {
      int at = 0;
      nodes[0].leavesBelow.push_back(static_cast<int>(p));
      for (std::string_view name : paths[p]) {
        int next = child(at, name);
        if (next < 0) {
          next = static_cast<int>(nodes.size());
          nodes.push_back({name, -1, {}, {}});
          // The parent is looked up again by index, since the push_back above may have moved it.
          nodes[static_cast<size_t>(at)].children.push_back(next);
        }
        at = next;
        nodes[static_cast<size_t>(at)].leavesBelow.push_back(static_cast<int>(p));
      }
      nodes[static_cast<size_t>(at)].leaf = static_cast<int>(p);
    }
  }
  int child(int at, std::string_view name) const {
    for (int c : nodes[static_cast<size_t>(at)].children) {
      if (nodes[static_cast<size_t>(c)].name == name) return c;
    }
    return -1;
  }
};

class Parser {
 public:
  Parser(std::string_view s, Mode mode) : s_(s), mode_(mode) {}

  // The values at the tree's paths, checking the whole text as run() does.
  Status pick(const pickTree& tree, std::vector<picked>& out) {
    // Each path passes through the root, so its list is as long as the list of paths, and out[p]
    // belongs to path p. A path that meets no value keeps its default entry.
    out.assign(tree.nodes[0].leavesBelow.size(), picked{});
    if (!pickValue(tree, out)) return fail(std::move(err_));
    skipSpace();
    if (i_ < s_.size()) {
      syntax(static_cast<unsigned char>(s_[i_]), "after top-level value");
      return fail(std::move(err_));
    }
    return {};
  }

  Result<json> run() {
    json root;
    if (mode_ == Mode::first) {
      // Input with nothing but white space is a plain EOF here, told apart from a value that
      // starts and breaks off.
      skipSpace();
      if (i_ == s_.size()) return fail(ErrorKind::badInput, "EOF");
    }
    if (!parseValue(root)) return fail(ErrorKind::badInput, std::move(err_));
    if (mode_ == Mode::whole) {
      skipSpace();
      if (i_ < s_.size()) {
        syntax(static_cast<unsigned char>(s_[i_]), "after top-level value");
        return fail(ErrorKind::badInput, std::move(err_));
      }
    }
    return root;
  }

 private:
  struct Frame {
    // Points into the document being built. It stays valid because values are added to the
    // innermost container alone: an outer array cannot grow, and so move its elements, while one
    // of them is still open.
    json* container;
    std::string key;  // of the member being read, for objects
  };

  // Returns false so that a caller can record the message and give up in one statement.
  bool syntax(unsigned char c, std::string_view context) {
    err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
    return false;
  }
  // The input ended inside a value. Go's Unmarshal reports it by feeding one space to the
  // scanner, so where a space is invalid the message names the space.
  bool eof(std::string_view spaceContext = {}) {
    if (mode_ == Mode::first) {
      err_ = "unexpected EOF";
    } else if (!spaceContext.empty()) {
      syntax(' ', spaceContext);
    } else {
      err_ = "unexpected end of JSON input";
    }
    return false;
  }
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  unsigned char cur() const { return static_cast<unsigned char>(s_[i_]); }

  // Places v in the innermost container (or root) and returns where it now lives.
  json* place(json& root, json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    // An array appends. An object stores under the key that the key state left in the frame, so a
    // key must have been read before its value is placed.
    if (f.container->is_array()) {
      f.container->push_back(std::move(v));
      return &f.container->back();
    }
    json& slot = (*f.container)[f.key];
    slot = std::move(v);  // a repeated key: the last one wins, as in Go
    return &slot;
  }

  // A loop over three states in place of recursion. For {"a":[1]} the brace pushes a frame, the
  // key state reads a, the bracket pushes a second frame and 1 is placed in it. After that, ] and
  // } pop one frame each, and the empty stack ends the parse with whatever follows still unread.
  bool parseValue(json& root) {
    enum class Next { value, key, afterValue };
    Next next = Next::value;
    for (;;) {
      switch (next) {
        case Next::value: {
          skipSpace();
          if (atEnd()) return eof();
          const unsigned char c = cur();
          if (c == '{' || c == '[') {
            // Checked before anything is placed or pushed, so exactly kMaxDepth open containers
            // are allowed.
            if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
              return syntax(c, "exceeded max depth");
            }
            ++i_;
            json* made = place(root, c == '{' ? json::object() : json::array());
            stack_.push_back(Frame{made, {}});
            skipSpace();
            if (atEnd()) return eof();
            // Only right after the opening bracket may a container close without a value. After a
            // comma the next state insists on a value or a key, which is why [1,] and {"a":1,} are
            // refused.
            if (cur() == (c == '{' ? '}' : ']')) {
              ++i_;
              stack_.pop_back();
              next = Next::afterValue;
            } else {
              next = c == '{' ? Next::key : Next::value;
            }
            break;
          }
          json v;
          if (c == '"') {
            std::string text;
            if (!parseString(&text)) return false;
            v = std::move(text);
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!parseNumber(&v)) return false;
          } else if (c == 't') {
            if (!parseLiteral("true")) return false;
            v = true;
          } else if (c == 'f') {
            if (!parseLiteral("false")) return false;
            v = false;
          } else if (c == 'n') {
            // A default json is already null, so there is nothing to assign.
            if (!parseLiteral("null")) return false;
          } else {
            return syntax(c, "looking for beginning of value");
          }
          place(root, std::move(v));
          next = Next::afterValue;
          break;
        }
        case Next::key: {
          skipSpace();
          if (atEnd()) return eof();
          if (cur() != '"') return syntax(cur(), "looking for beginning of object key string");
          std::string key;
          if (!parseString(&key)) return false;
          stack_.back().key = std::move(key);
          skipSpace();
          if (atEnd()) return eof();
          if (cur() != ':') return syntax(cur(), "after object key");
          ++i_;
          next = Next::value;
          break;
        }
        case Next::afterValue: {
          if (stack_.empty()) return true;
          skipSpace();
          if (atEnd()) return eof();
          const unsigned char c = cur();
          const bool object = stack_.back().container->is_object();
          if (c == ',') {
            ++i_;
            next = object ? Next::key : Next::value;
          } else if (c == (object ? '}' : ']')) {
            ++i_;
            // The state stays afterValue, because the container just closed is itself a finished
            // value of the one around it.
            stack_.pop_back();
          } else {
            return syntax(c, object ? "after object key:value pair" : "after array element");
          }
          break;
        }
      }
    }
  }

  // parseValue() that builds nothing but the values at the tree's paths.
  bool pickValue(const pickTree& tree, std::vector<picked>& out) {
    struct frame {
      bool object;
      int node;    // of this container in the tree; -1 when no path goes through it
      int member;  // of the member being read, the same way
    };
    std::vector<frame> stack;
    enum class Next { value, key, afterValue };
    Next next = Next::value;
    for (;;) {
      switch (next) {
        case Next::value: {
          skipSpace();
          if (atEnd()) return eof();
          // The root value is node 0, and a member has the node its key led to. Elements of an
          // array have none, so paths do not reach into arrays.
          const int node = stack.empty() ? 0 : stack.back().object ? stack.back().member : -1;
          picked* slot = nullptr;
          if (node >= 0) {
            // A repeated member: the last one counts, so what an earlier one left goes.
            for (int leaf : tree.nodes[static_cast<size_t>(node)].leavesBelow) {
              // With the path a.b, the text {"a":{"b":1},"a":2} first fills the entry with 1. The
              // second a then clears it, and since 2 has no members the entry ends up unset.
              out[static_cast<size_t>(leaf)] = picked{};
            }
            const int leaf = tree.nodes[static_cast<size_t>(node)].leaf;
            if (leaf >= 0) slot = &out[static_cast<size_t>(leaf)];
          }
          const unsigned char c = cur();
          if (c == '{' || c == '[') {
            if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
              return syntax(c, "exceeded max depth");
            }
            ++i_;
            // For a container the kind alone is recorded, not its content.
            if (slot) slot->kind = c == '{' ? picked::Kind::object : picked::Kind::array;
            // Tells whether a path leads further into this object. If not, its members are checked
            // for syntax but their names are neither stored nor looked up.
            const bool through =
                c == '{' && node >= 0 && !tree.nodes[static_cast<size_t>(node)].children.empty();
            stack.push_back({c == '{', through ? node : -1, -1});
            skipSpace();
            if (atEnd()) return eof();
            if (cur() == (c == '{' ? '}' : ']')) {
              ++i_;
              stack.pop_back();
              next = Next::afterValue;
            } else {
              next = c == '{' ? Next::key : Next::value;
            }
            break;
          }
          if (c == '"') {
            // parseString() appends, and the text is empty at this point because the reset above
            // covered this entry as well.
            if (!parseString(slot ? &slot->text : nullptr)) return false;
            if (slot) slot->kind = picked::Kind::string;
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            json v;
            if (!parseNumber(slot ? &v : nullptr)) return false;
            if (slot) {
              // nlohmann counts unsigned values as integers too, hence the second test. Only a
              // number that fits int64_t is kept with its value; a larger one, a fraction or an
              // exponent form is recorded merely as a number.
              if (v.is_number_integer() && !v.is_number_unsigned()) {
                slot->kind = picked::Kind::integer;
                slot->integer = v.get<int64_t>();
              } else {
                slot->kind = picked::Kind::number;
              }
            }
          } else if (c == 't' || c == 'f') {
            if (!parseLiteral(c == 't' ? "true" : "false")) return false;
            if (slot) {
              slot->kind = picked::Kind::boolean;
              slot->boolean = c == 't';
            }
          } else if (c == 'n') {
            if (!parseLiteral("null")) return false;
            if (slot) slot->kind = picked::Kind::null;
          } else {
            return syntax(c, "looking for beginning of value");
          }
          next = Next::afterValue;
          break;
        }
        case Next::key: {
          skipSpace();
          if (atEnd()) return eof();
          if (cur() != '"') return syntax(cur(), "looking for beginning of object key string");
          frame& f = stack.back();
          if (f.node >= 0) {
            // The name goes into a field of the parser so that its buffer is reused from key to
            // key.
            key_.clear();
            if (!parseString(&key_)) return false;
            f.member = tree.child(f.node, key_);
          } else {
            if (!parseString(nullptr)) return false;
            f.member = -1;
          }
          skipSpace();
          if (atEnd()) return eof();
          if (cur() != ':') return syntax(cur(), "after object key");
          ++i_;
          next = Next::value;
          break;
        }
        case Next::afterValue: {
          if (stack.empty()) return true;
          skipSpace();
          if (atEnd()) return eof();
          const unsigned char c = cur();
          const bool object = stack.back().object;
          if (c == ',') {
            ++i_;
            next = object ? Next::key : Next::value;
          } else if (c == (object ? '}' : ']')) {
            ++i_;
            stack.pop_back();
          } else {
            return syntax(c, object ? "after object key:value pair" : "after array element");
          }
          break;
        }
      }
    }
  }

  // At the opening quote. The text goes to out unless it is null (checked all the same).
  bool parseString(std::string* out) {
    // Steps over the opening quote. On success i_ is left just behind the closing one.
    ++i_;
    for (;;) {
      if (atEnd()) return eof();
      const unsigned char c = cur();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (atEnd()) return eof("in string escape code");
        const char e = s_[i_];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            if (out) *out += e;
            ++i_;
            continue;
          case 'b':
            if (out) *out += '\b';
            ++i_;
            continue;
          case 'f':
            if (out) *out += '\f';
            ++i_;
            continue;
          case 'n':
            if (out) *out += '\n';
            ++i_;
            continue;
          case 'r':
            if (out) *out += '\r';
            ++i_;
            continue;
          case 't':
            if (out) *out += '\t';
            ++i_;
            continue;
          case 'u':
            break;
          default:
            return syntax(static_cast<unsigned char>(e), "in string escape code");
        }
        ++i_;
        int32_t r = 0;
        if (!parseHex4(r)) return false;
        // Escapes from D800 to DFFF are halves of a UTF-16 pair and no characters by themselves.
        if (r >= 0xD800 && r < 0xE000) {
          // A valid pair is consumed whole; anything else makes this half U+FFFD.
          int32_t lo = -1;
          if (r < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            lo = 0;
            // Looks ahead without moving i_, and a bad digit turns lo into -1. The second escape
            // is then read again in the next turn of the loop, which reports the bad digit.
            for (size_t k = 2; k < 6 && lo >= 0; ++k) {
              const int h = ascii::hexValue(s_[i_ + k]);
              lo = h < 0 ? -1 : lo * 16 + h;
            }
          }
          if (lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i_ += 6;
          } else {
            r = 0xFFFD;
          }
        }
        if (out) gotext::appendRune(*out, r);
        continue;
      }
      if (c < 0x20) return syntax(c, "in string literal");
      if (c < 0x80) {
        // A run of plain characters at once.
        size_t end = i_ + 1;
        while (end < s_.size()) {
          const unsigned char d = static_cast<unsigned char>(s_[end]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++end;
        }
        if (out) out->append(s_.substr(i_, end - i_));
        i_ = end;
        continue;
      }
      const gotext::Rune r = gotext::decodeRune(s_.substr(i_));
      // Invalid UTF-8 is no error: the byte is replaced by U+FFFD, written here as its three UTF-8
      // bytes, and reading goes on at the next one.
      if (r.rune < 0) {
        if (out) *out += "\xEF\xBF\xBD";
        ++i_;
      } else {
        if (out) out->append(s_.substr(i_, static_cast<size_t>(r.size)));
        i_ += static_cast<size_t>(r.size);
      }
    }
  }

  // Expects r to be 0 on entry and shifts in one digit per turn: 00e9 runs through 0, 0, 14 and
  // 233. On failure i_ stays at the offending character, which the message names.
  bool parseHex4(int32_t& r) {
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) return eof("in \\u hexadecimal character escape");
      const int h = ascii::hexValue(s_[i_]);
      if (h < 0) return syntax(cur(), "in \\u hexadecimal character escape");
      r = r * 16 + h;
      ++i_;
    }
    return true;
  }

  bool digits() {
    const size_t start = i_;
    while (!atEnd() && cur() >= '0' && cur() <= '9') ++i_;
    return i_ > start;
  }

  // The number goes to v unless it is null (checked all the same).
  bool parseNumber(json* v) {
    const size_t start = i_;
    bool integer = true;
    if (cur() == '-') {
      ++i_;
      if (atEnd()) return eof("in numeric literal");
      if (cur() < '0' || cur() > '9') return syntax(cur(), "in numeric literal");
    }
    // A leading zero stands alone. In 01 the number ends after the 0, and the caller then refuses
    // the 1 as a character that cannot follow a value.
    if (cur() == '0') {
      ++i_;
    } else {
      // The result can be ignored, because the callers and the check after the minus sign
      // guarantee a digit here.
      digits();
    }
    if (!atEnd() && cur() == '.') {
      integer = false;
      ++i_;
      if (atEnd()) return eof("after decimal point in numeric literal");
      // The end of input was ruled out one line earlier, so cur() has a character to report.
      if (!digits()) return syntax(cur(), "after decimal point in numeric literal");
    }
    if (!atEnd() && (cur() == 'e' || cur() == 'E')) {
      integer = false;
      ++i_;
      if (!atEnd() && (cur() == '+' || cur() == '-')) ++i_;
      if (atEnd()) return eof("in exponent of numeric literal");
      if (!digits()) return syntax(cur(), "in exponent of numeric literal");
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // Tries the narrowest type first: 9223372036854775807 is kept as int64_t, 9223372036854775808
    // as uint64_t, and 18446744073709551616 fits neither and goes on to become a double.
    if (integer) {
      int64_t n = 0;
      if (std::from_chars(first, last, n).ec == std::errc()) {
        if (v) *v = n;
        return true;
      }
      uint64_t u = 0;
      if (*first != '-' && std::from_chars(first, last, u).ec == std::errc()) {
        if (v) *v = u;
        return true;
      }
    }
    if (!v) return true;
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    // from_chars reports the same error for too large and too small and leaves d unchanged, so the
    // text itself has to tell which it was.
    if (r.ec == std::errc::result_out_of_range) {
      d = overflows(std::string_view(first, static_cast<size_t>(last - first)))
              ? std::numeric_limits<double>::infinity()
              : 0.0;
      if (*first == '-') d = -d;
    }
    *v = d;
    return true;
  }

  // Whether a number that does not fit a double is too large (rather than too small).
  static bool overflows(std::string_view text) {
    int64_t magnitude = 0;  // decimal exponent of the first significant digit, roughly
    bool seenDigit = false, afterPoint = false;
    size_t i = text[0] == '-' ? 1 : 0;
    // Counts digits before the point from the first nonzero one on, or zeros after the point as
    // negative. In 0.001e400 this gives -2, and with the exponent 398, so it is too large. For
    // 1e-400 the sum is 1 - 400, so it is too small.
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      if (text[i] == '.') {
        afterPoint = true;
      } else if (!seenDigit && text[i] == '0') {
        if (afterPoint) --magnitude;
      } else {
        seenDigit = true;
        if (!afterPoint) ++magnitude;
      }
    }
    int64_t exponent = 0;
    if (i < text.size()) {
      std::string_view e = text.substr(i + 1);
      if (!e.empty() && e[0] == '+') e.remove_prefix(1);
      const auto r = std::from_chars(e.data(), e.data() + e.size(), exponent);
      // An exponent beyond int64_t outweighs the digits, so its sign alone decides.
      if (r.ec == std::errc::result_out_of_range) return e[0] != '-';
    }
    // A rough sum is enough, since this is asked only about numbers outside the range of double,
    // whose exponents lie hundreds away from zero on either side.
    return magnitude + exponent > 0;
  }

  bool parseLiteral(std::string_view word) {
    // The caller has already matched the first letter. For trux the message reads: invalid
    // character 'x' in literal true (expecting 'e').
    ++i_;
    for (size_t k = 1; k < word.size(); ++k) {
      const std::string context =
          "in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")";
      if (atEnd()) return eof(context);
      if (s_[i_] != word[k]) return syntax(cur(), context);
      ++i_;
    }
    return true;
  }

  // A view, so the text must outlive the parser.
  std::string_view s_;
  Mode mode_;
  size_t i_ = 0;
  // Used by run(); pick() keeps a lighter stack of its own, as it has no containers to point to.
  std::vector<Frame> stack_;
  std::string key_;  // pick(): the member name being read
  std::string err_;
};

// ---- Typed reading ---------------------------------------------------------------------

std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Go names the literal when a number does not fit an integer type.
std::string numberKind(const json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    std::string text;
    writeFloat(text, d);
    // An integral double came from a fraction or an exponent: show it in exponent form so
    // that it does not read as an integer.
    if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      text.assign(buf, r.ptr);
    }
    return "number " + text;
  }
  return "number " + (v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                             : std::to_string(v.get<int64_t>()));
}

// With a field this reads, for example: json: cannot unmarshal string into field "age" of type
// int64. Without one, the word value takes the field's place.
std::unexpected<Error> typeError(const std::string& kind, std::string_view field,
                                 std::string_view type) {
  std::string msg = "json: cannot unmarshal " + kind + " into ";
  if (field.empty()) {
    msg += "value";
  } else {
    msg += "field " + gotext::quote(field);
  }
  msg += " of type ";
  msg += type;
  return fail(ErrorKind::badInput, std::move(msg));
}

// The member, or nullptr when absent or null.
Result<const json*> member(const json& obj, std::string_view key) {
  if (auto s = requireObject(obj); !s) return std::unexpected(s.error());
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into obj, so it is good only while obj lives and is not changed.
  return &*it;
}

// A scanner for one JSON text that copies it without the white space between tokens. It
// accepts what Go's encoding/json accepts (bytes of strings are not checked as UTF-8).
class Compactor {
 public:
  // Output is appended to out as the scan proceeds, so a failed run leaves part of the text
  // behind. appendCompact() takes that back.
  Compactor(std::string& out, std::string_view in) : out_(out), in_(in) {}

  bool run() {
    std::string open;  // the enclosing '{' and '[', innermost last
    skipSpace();
    for (;;) {
      // A value starts here.
      if (at_ >= in_.size()) return false;
      const char c = in_[at_];
      if (c == '{' || c == '[') {
        if (open.size() >= static_cast<size_t>(kMaxDepth)) return false;
        out_ += c;
        ++at_;
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        // An empty container is closed on the spot and never enters open, then counts as a
        // finished value below.
        if (at_ < in_.size() && in_[at_] == close) {
          out_ += close;
          ++at_;
        } else {
          open += c;
          if (c == '{' && !memberName()) return false;
          // Back to the start of a value: the first element, or the value of the member whose name
          // and colon were just copied.
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == '-' || ascii::isDigit(c)) {
        if (!number()) return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      // After a value: a separator, the end of containers, or the end of the text.
      for (;;) {
        skipSpace();
        // The outermost value is complete, so the text must end here; trailing white space has
        // been skipped already.
        if (open.empty()) return at_ == in_.size();
        if (at_ >= in_.size()) return false;
        const char next = in_[at_];
        if (next == ',') {
          out_ += ',';
          ++at_;
          skipSpace();
          // After a comma an object must have another member name, so a trailing comma fails here.
          // In an array it fails at the start of the next value.
          if (open.back() == '{' && !memberName()) return false;
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) return false;
        out_ += next;
        ++at_;
        open.pop_back();
      }
    }
  }

 private:
  void skipSpace() {
    while (at_ < in_.size() && isSpace(in_[at_])) ++at_;
  }

  // A member's name and its colon; white space after the colon is skipped.
  bool memberName() {
    if (at_ >= in_.size() || in_[at_] != '"' || !string()) return false;
    skipSpace();
    if (at_ >= in_.size() || in_[at_] != ':') return false;
    out_ += ':';
    ++at_;
    skipSpace();
    return true;
  }

  bool string() {
    const size_t start = at_++;
    while (at_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[at_]);
      if (c == '"') {
        out_.append(in_.substr(start, ++at_ - start));
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ >= in_.size()) return false;
        const char e = in_[at_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (at_ + k >= in_.size() || !ascii::isHexDigit(in_[at_ + k])) return false;
          }
          // at_ was on the u and is now on the last hex digit; the increment at the end of the
          // loop steps past it.
          at_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++at_;
    }
    return false;
  }

  // Accepts the same grammar as parseNumber() but copies the digits without converting them, so
  // 1.50 keeps its zero and a very long integer loses nothing.
  bool number() {
    const size_t start = at_;
    if (in_[at_] == '-') ++at_;
    if (at_ >= in_.size() || !ascii::isDigit(in_[at_])) return false;
    if (in_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < in_.size() && ascii::isDigit(in_[at_])) ++at_;
    }
    if (at_ < in_.size() && in_[at_] == '.') {
      ++at_;
      if (at_ >= in_.size() || !ascii::isDigit(in_[at_])) return false;
      while (at_ < in_.size() && ascii::isDigit(in_[at_])) ++at_;
    }
    if (at_ < in_.size() && (in_[at_] == 'e' || in_[at_] == 'E')) {
      ++at_;
      if (at_ < in_.size() && (in_[at_] == '+' || in_[at_] == '-')) ++at_;
      if (at_ >= in_.size() || !ascii::isDigit(in_[at_])) return false;
      while (at_ < in_.size() && ascii::isDigit(in_[at_])) ++at_;
    }
    out_.append(in_.substr(start, at_ - start));
    return true;
  }

  bool literal(std::string_view word) {
    // What follows the word is not looked at here: in truex the x is refused by run(), which
    // expects a separator or an end.
    if (in_.substr(at_, word.size()) != word) return false;
    out_.append(word);
    at_ += word.size();
    return true;
  }

  std::string& out_;
  std::string_view in_;
  size_t at_ = 0;
};

}  // namespace

std::string encode(const nlohmann::json& v) {
  return write(v, 0);
}
std::string encode(const nlohmann::ordered_json& v) {
  return write(v, 0);
}
std::string encodeIndented(const nlohmann::json& v, int indent) {
  return write(v, indent);
}
std::string encodeIndented(const nlohmann::ordered_json& v, int indent) {
  return write(v, indent);
}

Result<json> parse(std::string_view text) {
  return Parser(text, Mode::whole).run();
}

Result<json> parseFirst(std::string_view text) {
  return Parser(text, Mode::first).run();
}

Result<std::vector<picked>> pick(std::string_view text, std::span<const memberPath> paths) {
  // The tree views the names in paths, and both last until this function returns.
  const pickTree tree(paths);
  std::vector<picked> out;
  if (auto s = Parser(text, Mode::whole).pick(tree, out); !s) return fail(s.error());
  return out;
}

Result<json> parseObject(std::string_view text) {
  auto v = parse(text);
  if (!v) return v;
  if (auto s = requireObject(*v); !s) return std::unexpected(s.error());
  return v;
}

Status requireObject(const json& v, std::string_view field) {
  if (v.is_object()) return {};
  // Null is named here because kindOf() would call it just a value.
  return typeError(v.is_null() ? "null" : kindOf(v), field, "object");
}

Status get(const json& obj, std::string_view key, std::string& out) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  // An absent or null member is no error and leaves out as it was, so a caller can put a default
  // there first. The other getters do the same, save for the list of strings, which null empties.
  if (!*m) return {};
  if (!(*m)->is_string()) return typeError(kindOf(**m), key, "string");
  out = (*m)->get<std::string>();
  return {};
}

Status get(const json& obj, std::string_view key, int64_t& out) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return {};
  const json& v = **m;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  // Parsed text yields an unsigned value only above the int64_t range, but a document built in
  // code can hold small ones, and those are accepted.
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return typeError(v.is_number() ? numberKind(v) : kindOf(v), key, "int64");
}

Status get(const json& obj, std::string_view key, bool& out) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return {};
  if (!(*m)->is_boolean()) return typeError(kindOf(**m), key, "bool");
  out = (*m)->get<bool>();
  return {};
}

Status get(const json& obj, std::string_view key, double& out) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return {};
  if (!(*m)->is_number()) return typeError(kindOf(**m), key, "float64");
  // Integers are converted too, and beyond 2^53 they may be rounded.
  out = (*m)->get<double>();
  return {};
}

Status get(const json& obj, std::string_view key, std::vector<std::string>& out) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  if (!*m) {
    if (obj.contains(key)) out.clear();  // Go sets a slice to nil on null
    return {};
  }
  if (!(*m)->is_array()) return typeError(kindOf(**m), key, "[]string");
  // Collected aside and moved at the end, so that a wrong element halfway through leaves out
  // untouched.
  std::vector<std::string> items;
  items.reserve((*m)->size());
  for (const json& item : **m) {
    if (item.is_null()) {
      // A null element becomes an empty string and keeps its place, so positions still match the
      // array.
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return typeError(kindOf(item), key, "string");
    }
  }
  out = std::move(items);
  return {};
}

Status get(const json& obj, std::string_view key, gotext::Time& out) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return {};
  if (!(*m)->is_string()) return typeError(kindOf(**m), key, "time");
  auto t = gotext::parseRFC3339((*m)->get_ref<const std::string&>());
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

Status get(const json& obj, std::string_view key, json& out) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  if (*m) out = **m;
  return {};
}

Result<const json*> getArray(const json& obj, std::string_view key) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  if (*m && !(*m)->is_array()) return typeError(kindOf(**m), key, "array");
  // Null pointer when the member is absent or null; otherwise it points into obj and shares its
  // lifetime.
  return *m;
}

bool appendCompact(std::string& out, std::string_view text) {
  // Remembers the length so that a failure can cut out back to what the caller had in it. The text
  // must not be a view into out, whose buffer may move as it grows.
  const size_t mark = out.size();
  if (Compactor(out, text).run()) return true;
  out.resize(mark);
  return false;
}

}  // namespace korvo::json
