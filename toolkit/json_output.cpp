/*
 * Turns the text given to --json into a list of fields and writes the finished JSON. addFlag ties
 * the flag to a shared object, check splits the text into selected_, and wants and the write
 * templates read that list, so check has to run first. After a failed check on_ is still set, so
 * the caller must stop there.
 */
#include "toolkit/json_output.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/json.h"

namespace korvo {

std::shared_ptr<jsonOutput> jsonOutput::addFlag(cli::Command& command,
                                                std::vector<std::string> valid) {
  auto out = std::make_shared<jsonOutput>();
  // The names are moved out of valid here, so the lines below have to read them from valid_.
  out->valid_ = std::move(valid);
  command
      .optionalStringFlag("json", &out->value_, "", "fields",
                          fmt::format("print JSON: every field, or those listed after \"=\" ({})",
                                      fmt::join(out->valid_, ",")))
      .setChoices("json", out->valid_, true);
  return out;
}

Status jsonOutput::check(const cli::Invocation& invocation, const std::vector<std::string>& valid) {
  on_ = invocation.changed("json");
  selected_.clear();
  if (!on_) return {};
  if (value_.empty()) {
    selected_ = valid;
    return {};
  }
  std::string_view rest = value_;
  while (true) {
    // Nothing is trimmed: "a," yields "a" and then an empty name, which is looked up like any
    // other.
    const size_t comma = rest.find(',');
    const std::string name(rest.substr(0, comma));
    if (std::find(valid.begin(), valid.end(), name) == valid.end()) {
      std::vector<std::string> sorted = valid;
      std::sort(sorted.begin(), sorted.end());
      return fail(fmt::format("unknown JSON field {}; valid fields: {}", gotext::quote(name),
                              fmt::join(sorted, ", ")));
    }
    if (std::find(selected_.begin(), selected_.end(), name) == selected_.end())
      selected_.push_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

bool jsonOutput::wants(std::string_view field) const {
  return on_ && std::find(selected_.begin(), selected_.end(), field) != selected_.end();
}

void jsonOutput::writeDocument(std::ostream& out, const nlohmann::ordered_json& doc) {
  out << json::encode(doc) << "\n";
}

nlohmann::ordered_json jsonTime(const gotext::Time& t) {
  if (gotext::isZero(t)) return nullptr;
  return gotext::formatRFC3339Nano(t);
}

nlohmann::ordered_json jsonTexts(const std::vector<std::string>& texts) {
  // Without the explicit array, an empty list would be written as null instead of [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& t : texts) list.push_back(t);
  return list;
}

}  // namespace korvo
