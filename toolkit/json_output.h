// `--json [fields]` of the read commands, one mechanism for all of them: `--json` alone
// writes every field of the command's record, `--json=a,b` only those (the list comes only
// after "=", so a following positional argument is never taken for it). An unknown field is
// an error that names the valid ones, checked before any request. Standard output then holds
// one JSON document and nothing else: a listing is one array of objects, a single item one
// object; keys are lower case with underscores, values keep the forge's meaning.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cli.h"
#include "platform/error.h"
#include "platform/gotext.h"

namespace korvo {

// The fields of one kind of record, in the order they are written.
template <class T>
class jsonRecord {
 public:
  using Getter = std::function<nlohmann::ordered_json(const T&)>;

  jsonRecord& field(std::string name, Getter get) {
    fields_.emplace_back(std::move(name), std::move(get));
    return *this;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& f : fields_) out.push_back(f.first);
    return out;
  }
  // Every field of each item, as a record nested in another is written.
  nlohmann::ordered_json all(const std::vector<T>& items) const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    const std::vector<std::string> every = names();
    for (const T& item : items) list.push_back(object(item, every));
    return list;
  }
  // The selected fields of item, in this record's order.
  nlohmann::ordered_json object(const T& item, const std::vector<std::string>& selected) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, get] : fields_) {
      for (const std::string& s : selected) {
        if (s == name) {
          out[name] = get(item);
          break;
        }
      }
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, Getter>> fields_;
};

// The --json flag of one command and, once checked, the fields it selected.
class jsonOutput {
 public:
  // Adds --json[=fields] to command, with the valid field names for help, the check and
  // completion.
  static std::shared_ptr<jsonOutput> addFlag(cli::Command& command, std::vector<std::string> valid);

  // The first step of the action, before any request: whether --json was given, and its
  // list checked: `unknown JSON field "x"; valid fields: a, b, c`.
  Status check(const cli::Invocation& invocation) { return check(invocation, valid_); }
  // The same against the fields of the one record a command writes in this mode (for a
  // command that writes one of several records).
  Status check(const cli::Invocation& invocation, const std::vector<std::string>& valid);
  bool on() const { return on_; }
  // Whether the output holds field (false without --json), so that a command fetches what
  // only that field needs (a comment thread) only when it is asked for.
  bool wants(std::string_view field) const;
  const std::vector<std::string>& selected() const { return selected_; }

  // One object, or one array of objects, and a newline.
  template <class T>
  void write(std::ostream& out, const jsonRecord<T>& record, const T& item) const {
    writeDocument(out, record.object(item, selected_));
  }
  template <class T>
  void writeList(std::ostream& out, const jsonRecord<T>& record,
                 const std::vector<T>& items) const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const T& item : items) list.push_back(record.object(item, selected_));
    writeDocument(out, list);
  }

 private:
  static void writeDocument(std::ostream& out, const nlohmann::ordered_json& doc);

  std::string value_;
  std::vector<std::string> valid_;
  std::vector<std::string> selected_;
  bool on_ = false;
};

// Field values shared by the records: a forge timestamp in RFC 3339 as written (null for
// the zero time, as the forge writes an absent one), and a list of texts.
nlohmann::ordered_json jsonTime(const gotext::Time& t);
nlohmann::ordered_json jsonTexts(const std::vector<std::string>& texts);

}  // namespace korvo
