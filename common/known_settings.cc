#include "common/known_settings.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

namespace murvo {
namespace {

constexpr std::size_t kMostEditsSuggested = 2;
constexpr std::string_view kItemBlanks = " \t";

const KnownSection* known_section(std::string_view name) {
  for (const KnownSection& section : kKnownSections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

// The first of the closest names, when it lies within kMostEditsSuggested edits.
std::optional<std::string_view> closest(std::string_view written, std::span<const std::string_view> names) {
  std::optional<std::string_view> best;
  // Starting at 3, one past the limit, lets the strict comparison below accept distances 0 to 2
  // only, and on a tie it keeps the earlier name. For 'nun', 'num' is one edit away and wins.
  std::size_t best_distance = kMostEditsSuggested + 1;
  for (const std::string_view name : names) {
    const std::size_t distance = edit_distance(written, name);
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

std::string at(const SettingsFile& file, int line) { return file.name() + ":" + std::to_string(line) + ": "; }

void warn_of_blank_items(const SettingsFile& file, const SettingsFile::Setting& setting,
                         std::vector<std::pair<int, std::string>>& found) {
  for (const std::string& item : split_at_commas(setting.value)) {
    // front() and back() are undefined on an empty string, so empty items must be left out first.
    // An item that is a single blank counts as both beginning and ending with one.
    if (item.empty()) continue;
    const bool front = kItemBlanks.find(item.front()) != std::string_view::npos;
    const bool back = kItemBlanks.find(item.back()) != std::string_view::npos;
    if (!front && !back) continue;
    const char* where = front && back ? "begins and ends" : front ? "begins" : "ends";
    found.emplace_back(setting.line, at(file, setting.line) + "[" + setting.section + "] " + setting.key + ": item '" +
                                         item + "' " + where + " with a blank; list items are taken as written");
  }
}

}  // namespace

std::int64_t read_node_num(const SettingsFile& file) { return file.number_in("main", "node_num", 1, kMaxNodeNum); }

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the optimal-string-alignment table: two back, one back, and the one being filled.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  // Turning an empty prefix into the first j letters of b takes j additions. When a is empty the
  // loop never runs and this row gives the answer, b.size().
  std::iota(previous.begin(), previous.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change});
      // Swapped neighbours cost one edit, counted from the row two back; the i and j guards keep
      // the indexes from going below zero. 'redsi' against 'redis': at i = j = 5 the crossed
      // letters match, before[3] is 0 for 'red' and 'red', so the cell is 1 rather than 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows without copying: the order of the two swaps leaves the oldest row in
    // current, to be overwritten. The row just filled ends up in previous, which is why the result
    // is read from there.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::vector<std::string> settings_warnings(const SettingsFile& file) {
  std::vector<std::pair<int, std::string>> found;
  for (const SettingsFile::Section& section : file.sections()) {
    if (known_section(section.name) != nullptr) continue;
    std::vector<std::string_view> names;
    for (const KnownSection& known : kKnownSections) names.push_back(known.name);
    std::string text = at(file, section.line) + "unknown section [" + section.name + "]";
    if (const auto guess = closest(section.name, names)) text += "; did you mean [" + std::string(*guess) + "]?";
    found.emplace_back(section.line, std::move(text));
  }
  for (const SettingsFile::Setting& setting : file.settings()) {
    const KnownSection* section = known_section(setting.section);
    if (section == nullptr) continue;
    if (std::find(section->keys.begin(), section->keys.end(), setting.key) == section->keys.end()) {
      std::string text = at(file, setting.line) + "unknown key '" + setting.key + "' in [" + setting.section + "]";
      if (const auto guess = closest(setting.key, section->keys)) text += "; did you mean '" + std::string(*guess) + "'?";
      found.emplace_back(setting.line, std::move(text));
    } else if (setting.section == "main" &&
               std::find(std::begin(kListKeys), std::end(kListKeys), setting.key) != std::end(kListKeys)) {
      warn_of_blank_items(file, setting, found);
    }
  }
  // Brings the findings of both passes into file order. Stability matters for a list with several
  // blank items: they share a line number and must stay in list order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> warnings;
  warnings.reserve(found.size());
  for (auto& [line, text] : found) warnings.push_back(std::move(text));
  return warnings;
}

}  // namespace murvo
