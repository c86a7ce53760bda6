/*
 * Checks the exact text that render, render_text and escape_malformed_utf8 produce, with literal
 * tables of input and expected output. Rendered lists, rows and JSON values share one notation:
 * single-quoted texts, None for null, True and False. The two tests split the work on bytes:
 * quoting and control characters belong to the rendering functions, while escape_malformed_utf8
 * changes just the bytes that do not form valid UTF-8. The functions are called directly, so no
 * state passes between cases.
 */
#include "common/text_render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace murvo {
namespace {

using db::Row;
using db::Rows;
using db::Value;
using nlohmann::ordered_json;

// The two helpers fix the C++ type before it becomes a Value: a literal arrives as std::string,
// and 12 as std::int64_t.
Value text(const char* s) { return std::string(s); }
Value number(std::int64_t n) { return n; }

TEST(TextRenderTest, WritesListsMapsAndTextsInTheLogForm) {
  using namespace std::string_literals;
  // The rendered text is computed while the table is built, so an exception from render or parse
  // ends the test before a label is traced. The NUL is appended as a char because it would end a C
  // string literal early.
  struct Case {
    const char* label;
    std::string rendered;
    std::string expected;
  } cases[] = {
      {"empty list of rows", render(Rows{}), "[]"},
      {"empty list of texts", render(std::vector<std::string>{}), "[]"},
      {"empty row", render(Row{}), "{}"},
      {"swap log example", render(Rows{{{"channel_id", number(12)}}, {{"channel_id", number(15)}}}),
       "[{'channel_id': 12}, {'channel_id': 15}]"},
      {"list of rows keeps column order",
       render(Rows{{{"project", text("alpha")}, {"channel_id", number(12)}}, {{"node_ip", text("10.0.0.1")}}}),
       "[{'project': 'alpha', 'channel_id': 12}, {'node_ip': '10.0.0.1'}]"},
      {"SQL NULL in a row", render(Row{{"channel_id", number(-3)}, {"domain", Value{}}}),
       "{'channel_id': -3, 'domain': None}"},
      {"single values", render(number(12)) + " " + render(text("text")) + " " + render(Value{}), "12 'text' None"},
      {"texts, Chinese kept", render(std::vector<std::string>{"东京", "a b"}), "['东京', 'a b']"},
      {"error code from a JSON object", render(ordered_json::parse(R"({"error_code": 1})")), "{'error_code': 1}"},
      {"nested objects and arrays in document order",
       render(ordered_json::parse(R"({"zeta": [1, {"y": "节点", "x": []}], "alpha": {}, "mid": [[]]})")),
       "{'zeta': [1, {'y': '节点', 'x': []}], 'alpha': {}, 'mid': [[]]}"},
      {"True, False and None", render(ordered_json::parse("[true, false, null]")), "[True, False, None]"},
      {"fractions as the JSON library writes them", render(ordered_json::parse("[0.5, -2.25, 1e100, 3.0]")),
       "[0.5, -2.25, 1e+100, 3.0]"},
      {"whole numbers beyond int64", render(ordered_json::parse("[18446744073709551615, -9223372036854775808]")),
       "[18446744073709551615, -9223372036854775808]"},
      {"JSON keys are texts too", render(ordered_json::parse(R"({"it's": "a\\b"})")), R"({'it\'s': 'a\\b'})"},
      {"quote and backslash", render_text(R"(it's C:\dir)"), R"('it\'s C:\\dir')"},
      {"newline and tab", render_text("a\nb\tc"), R"('a\nb\tc')"},
      {"other control characters in hex", render_text("cr\r nul"s + '\0' + " esc\x1b us\x1f del\x7f"),
       R"('cr\x0d nul\x00 esc\x1b us\x1f del\x7f')"},
      {"double quote and space kept", render_text(R"(say "hi")"), R"('say "hi"')"},
      {"Chinese and other UTF-8 kept", render_text("更换节点 café"), "'更换节点 café'"},
      {"empty text", render_text(""), "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.rendered, c.expected);
  }
}

TEST(TextRenderTest, MalformedUtf8IsEscapedAndWellFormedTextKept) {
  using namespace std::string_literals;
  // Literals such as "a\x80" "b\xff" are split because b and c are hex digits and would be
  // swallowed by the escape before them. Each rejected byte becomes its own \xNN: in
  // "\xe4\xba(\xe4" the parenthesis survives and the three bytes around it are escaped.
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
  } cases[] = {
      {"ASCII, Chinese and emoji kept", "ok 东京 \xf0\x9f\x98\x80", "ok 东京 \xf0\x9f\x98\x80"},
      {"control bytes are no concern here", "a\nb"s + '\0', "a\nb"s + '\0'},
      {"stray continuation and invalid lead bytes", "a\x80" "b\xff" "c\xc0\xaf", R"(a\x80b\xffc\xc0\xaf)"},
      {"sequence cut short, also at the end", "\xe4\xba(\xe4", R"(\xe4\xba(\xe4)"},
      {"overlong form", "\xe0\x80\xaf", R"(\xe0\x80\xaf)"},
      {"UTF-16 surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"highest code point kept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(escape_malformed_utf8(c.text), c.expected);
  }
}

}  // namespace
}  // namespace murvo
