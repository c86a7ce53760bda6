#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mysql_client.h"

namespace murvo::db {

// One result row as a map from column name (or alias) to value that keeps the statement's
// column order, so a row renders as its statement lists the columns.
class Row {
 public:
  using Member = std::pair<std::string, Value>;

  Row() = default;
  Row(std::initializer_list<Member> members) : members_(members) {}

  // Adds a column at the end; a name already present is replaced in place, as with a map.
  void set(std::string name, Value value);

  // The value of a column, or nullptr when the row has no such column.
  const Value* find(std::string_view name) const;
  // The value of a column; throws std::out_of_range naming the column when it is missing.
  const Value& at(std::string_view name) const;

  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  bool operator==(const Row&) const = default;

 private:
  std::vector<Member> members_;
};

using Rows = std::vector<Row>;

// Turns a positional result into rows keyed by its column names.
Rows to_rows(const Result& result);

}  // namespace murvo::db
