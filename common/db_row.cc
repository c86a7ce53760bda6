/*
 * Stores a row's columns in a vector searched from the front, which keeps statement order; to_rows
 * builds such rows through set().
 */
#include "common/db_row.h"

#include <stdexcept>

namespace murvo::db {

void Row::set(std::string name, Value value) {
  for (Member& m : members_) {
    if (m.first == name) {
      m.second = std::move(value);
      return;
    }
  }
  members_.emplace_back(std::move(name), std::move(value));
}

// The pointer goes stale when a later set() makes the vector grow.
const Value* Row::find(std::string_view name) const {
  for (const Member& m : members_) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

const Value& Row::at(std::string_view name) const {
  if (const Value* v = find(name)) return *v;
  throw std::out_of_range("row has no column '" + std::string(name) + "'");
}

Rows to_rows(const Result& result) {
  Rows rows;
  rows.reserve(result.rows.size());
  for (const auto& positional : result.rows) {
    Row& row = rows.emplace_back();
    for (std::size_t i = 0; i < positional.size() && i < result.columns.size(); ++i) {
      // Columns sharing a name collapse into one, holding the last value at the first position.
      row.set(result.columns[i], positional[i]);
    }
  }
  return rows;
}

}  // namespace murvo::db
