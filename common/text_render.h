#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/db_row.h"

namespace murvo {

// How lists and maps are written into log records and alert texts, so that operators and the
// tools that read those texts see one form everywhere:
//   a list  is [item, item]            ([] when empty)
//   a map   is {key: value, key: value} in its own order ({} when empty)
//   a text  is between single quotes, keys included: 'it\'s'
//   a whole number is decimal; true, false and null are True, False and None (SQL NULL too);
//   a fraction is written as nlohmann::json dump()s it.
// Inside a text a single quote and a backslash get a backslash before them; a control character
// (below 0x20, and 0x7f) becomes \n, \t or \xNN with two lower-case hex digits (\x0d for CR).
// Every other byte, UTF-8 included, is kept as it is. None of these throws.

std::string render(const db::Value& value);                  // 12 / 'text' / None
std::string render(const db::Row& row);                      // {'channel_id': 12, 'project': 'alpha'}
std::string render(const db::Rows& rows);                    // [{'channel_id': 12}, {'channel_id': 15}]
std::string render(const std::vector<std::string>& texts);   // ['东京', 'a b']
std::string render(const nlohmann::ordered_json& json);      // objects as maps in document order, arrays as lists
std::string render_text(std::string_view text);              // 'it\'s'

// `text` with each byte that is not part of a well-formed UTF-8 sequence written as \xNN (two
// lower-case hex digits); well-formed text comes back unchanged. For outside text bound for a log
// record, which must stay UTF-8.
std::string escape_malformed_utf8(std::string_view text);

// The length in bytes of the well-formed UTF-8 sequence that `text` begins with; 0 when it begins
// with none (or is empty).
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace murvo
