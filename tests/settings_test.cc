/*
 * Feeds configuration text, mostly string literals, through SettingsFile::parse and checks the
 * result at three levels: single values from the typed getters, the Settings struct that
 * read_settings builds for the scheduler, and the list of warnings from settings_warnings. Many
 * tests are tables whose rows give a text and the value or message expected from it, with
 * SCOPED_TRACE naming the row that failed. The table tests for the scheduler edit a fresh copy of
 * one valid file, kSchedulerFile, so a row shows the effect of its own change. Where a message is
 * checked, its full text is compared, so rewording an error or a warning means changing the rows
 * here too.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <variant>

#include "common/known_settings.h"
#include "murvonode/settings.h"

namespace murvo {
namespace {

using Expected = std::variant<std::string, std::int64_t, std::vector<std::string>>;

// One row: a whole file as text, the setting to read and the value wanted. The type held by
// `expected` also picks the getter, so one text can appear twice with different results: `chat_id
// = 007` is 7 as a std::int64_t and "007" as a std::string.
struct ReadCase {
  const char* label;
  const char* file;
  const char* section;
  const char* key;
  Expected expected;
};

// Looks at which alternative `expected` holds, calls the matching getter and returns the result in
// the same variant type, so the caller can compare the two directly. Text is the fallthrough: a
// further alternative in Expected needs its own branch here, or its rows would be read as text.
Expected read_as(const SettingsFile& f, const ReadCase& c) {
  if (std::holds_alternative<std::int64_t>(c.expected)) return f.whole_number(c.section, c.key);
  if (std::holds_alternative<std::vector<std::string>>(c.expected)) return f.list(c.section, c.key);
  return f.text(c.section, c.key);
}

using List = std::vector<std::string>;

TEST(SettingsFileTest, ReadsValuesInEachOfTheThreeWays) {
  // Blanks are trimmed around the whole value but not around list items, so `200, 301` gives "200"
  // and " 301". A list has one item more than it has commas: `6,7,` gives three items, the last
  // one empty, and an empty value gives one empty item rather than an empty list.
  const ReadCase cases[] = {
      {"list split at commas", "[main]\nhttp_codes = 200,301,302\n", "main", "http_codes", List{"200", "301", "302"}},
      {"blank after comma kept", "[main]\nhttp_codes = 200, 301\n", "main", "http_codes", List{"200", " 301"}},
      {"empty list value is one empty item", "[main]\nbad_nodes =\n", "main", "bad_nodes", List{""}},
      {"trailing comma gives empty last item", "[main]\nbad_nodes = 6,7,\n", "main", "bad_nodes", List{"6", "7", ""}},
      {"no comma gives one item", "[main]\nbad_nodes = 6\n", "main", "bad_nodes", List{"6"}},
      {"blanks around value trimmed", "[main]\n  check_time   =   08,20  \n", "main", "check_time", std::string("08,20")},
      {"empty text value", "[main]\ncheck_time =\n", "main", "check_time", std::string("")},
      {"negative number", "[main]\nchat_id = -1001234567890\n", "main", "chat_id", std::int64_t{-1001234567890}},
      {"plus sign", "[main]\nchat_id = +42\n", "main", "chat_id", std::int64_t{42}},
      {"leading zero", "[main]\nchat_id = 007\n", "main", "chat_id", std::int64_t{7}},
      {"most negative 64-bit", "[main]\nnum = -9223372036854775808\n", "main", "num", std::int64_t{INT64_MIN}},
      {"leading zero kept as text", "[main]\nchat_id = 007\n", "main", "chat_id", std::string("007")},
      {"debug written as true stays as written", "[main]\ndebug = true\n", "main", "debug", std::string("true")},
      {"password with ; # % taken as written", "[mysql]\npasswd = a;b#c%d\n", "mysql", "passwd", std::string("a;b#c%d")},
      {"blank before ; is no inline comment", "[mysql]\npasswd = pa ;ss\n", "mysql", "passwd", std::string("pa ;ss")},
      {"quotes are ordinary", "[mysql]\npasswd = \"q ; v\"\n", "mysql", "passwd", std::string("\"q ; v\"")},
      {"equals sign inside value", "[mysql]\npasswd = a=b=c\n", "mysql", "passwd", std::string("a=b=c")},
      {"comment lines skipped", "# top\n[main]\n; note\n# num = 1\nnum = 5\n", "main", "num", std::int64_t{5}},
      {"key names are not case-sensitive", "[main]\nThread_NUM = 4\n", "main", "thread_num", std::int64_t{4}},
      {"byte-order mark skipped", "\xEF\xBB\xBF[main]\nnum = 3\n", "main", "num", std::int64_t{3}},
      {"CRLF line ends", "[main]\r\nnum = 3\r\ncheck_time = 08\r\n", "main", "check_time", std::string("08")},
      {"UTF-8 value", "[main]\ncheck_time = 节点 ; 注释\n", "main", "check_time", std::string("节点 ; 注释")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The second argument is only a name for messages here; the text comes from memory and no file
    // of that name is needed.
    const SettingsFile f = SettingsFile::parse(c.file, "config.conf");
    // Variants are equal only when they hold the same alternative and equal values, so the number
    // 7 would not pass for the text "007".
    EXPECT_EQ(read_as(f, c), c.expected);
  }
}

// One row that must end in a SettingsError, either from the parse or from reading one value of a
// file that parsed.
struct ErrorCase {
  const char* label;
  const char* file;
  const char* section;  // nullptr: the parse itself fails
  const char* key;
  // Chooses whole_number over text for the read. It has no effect in rows with a null section,
  // which should not get as far as a read.
  bool as_number;
  const char* message;
};

TEST(SettingsFileTest, ReportsBadFilesAndValuesWithFileSectionKeyAndLine) {
  // Messages come in two shapes. An error found by the parse gives the line, as in
  // `config.conf:3:`, while one found by a getter gives section and key. Lines count from 1 and
  // blank ones count too, so the second [main] after an empty third line is reported at 4. A bad
  // thread_num is quoted, '4.0', but the passwd row expects a message without the value.
  const ErrorCase cases[] = {
      {"4.0 is not a whole number", "[main]\nthread_num = 4.0\n", "main", "thread_num", true,
       "config.conf: [main] thread_num: '4.0' is not a whole number"},
      {"four is not a whole number", "[main]\nthread_num = four\n", "main", "thread_num", true,
       "config.conf: [main] thread_num: 'four' is not a whole number"},
      {"empty is not a whole number", "[main]\nnum =\n", "main", "num", true, "config.conf: [main] num: '' is not a whole number"},
      {"inner blank", "[main]\nnum = 1 2\n", "main", "num", true, "config.conf: [main] num: '1 2' is not a whole number"},
      {"beyond 64 bits", "[main]\nchat_id = 9223372036854775808\n", "main", "chat_id", true,
       "config.conf: [main] chat_id: '9223372036854775808' is outside the 64-bit whole-number range"},
      {"missing section", "[main]\nnum = 1\n", "redis", "host", false, "config.conf: [redis] host: missing section [redis]"},
      {"section names are case-sensitive", "[Main]\nnum = 1\n", "main", "num", false, "config.conf: [main] num: missing section [main]"},
      {"missing key", "[main]\nnum = 1\n", "main", "chat_id", false, "config.conf: [main] chat_id: missing key"},
      {"duplicate key", "[main]\nnum = 1\nnum = 2\n", nullptr, nullptr, false, "config.conf:3: duplicate key 'num' in [main]"},
      {"duplicate key in other case", "[main]\nnum = 1\nNUM = 2\n", nullptr, nullptr, false,
       "config.conf:3: duplicate key 'num' in [main]"},
      {"duplicate section", "[main]\nnum = 1\n\n[main]\n", nullptr, nullptr, false, "config.conf:4: duplicate section [main]"},
      {"line that is no setting", "[main]\nnum = 1\nhunter2\n", nullptr, nullptr, false,
       "config.conf:3: not a section, a setting or a comment"},
      {"continued value", "[mysql]\npasswd = first\n  second\n", nullptr, nullptr, false,
       "config.conf:3: a value cannot continue on the next line"},
      {"setting before any section", "num = 1\n[main]\n", nullptr, nullptr, false,
       "config.conf:1: setting 'num' outside any section"},
      {"unclosed section header", "[main\n", nullptr, nullptr, false, "config.conf:1: malformed section header"},
      {"setting without key", "[main]\n= 5\n", nullptr, nullptr, false, "config.conf:2: setting without a key"},
      {"secret never echoed", "[mysql]\npasswd = s3cr3t\n", "mysql", "passwd", true,
       "config.conf: [mysql] passwd: value is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The parse and the read share one try block, so both kinds of row end in the same catch and
    // the same comparison.
    try {
      const SettingsFile f = SettingsFile::parse(c.file, "config.conf");
      // Reached with a null section only if the parse wrongly succeeded. ASSERT_NE then returns
      // from the test, before the null pointers are handed to a getter.
      ASSERT_NE(c.section, nullptr) << "parse should have failed";
      if (c.as_number) {
        (void)f.whole_number(c.section, c.key);
      } else {
        (void)f.text(c.section, c.key);
      }
      // Reached when neither the parse nor the getter threw; without it a row whose error has
      // disappeared would pass unnoticed.
      FAIL() << "no error";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(SettingsFileTest, MissingFileNamesTheFile) {
  try {
    (void)SettingsFile::load("/nonexistent/config.conf");
    FAIL() << "no error";
  } catch (const SettingsError& e) {
    // The last part is the system's text for ENOENT, so this expectation depends on the platform's
    // wording.
    EXPECT_EQ(std::string(e.what()), "/nonexistent/config.conf: cannot open: No such file or directory");
  }
}

// A complete scheduler configuration that the tests below copy and edit. They find their place by
// searching for exact text such as `debug = True` or `[mysql]`; if that text is changed here, find
// returns npos and the replace, erase or insert that uses it throws std::out_of_range. [mysql]
// comes last and ends with a newline, so another section can simply be appended.
constexpr const char* kSchedulerFile =
    "[main]\n"
    "chat_id = +0042\n"
    "num = 5\n"
    "http_codes = 200,301\n"
    "check_time = 08,20\n"
    "debug = True\n"
    "bad_nodes =\n"
    "thread_num = 4\n"
    "probe_key = 0123456789abcdef0123456789abcdef\n"
    "bot_token = 1:abc\n"
    "probe_api = http://127.0.0.1:8080/\n"
    "[mysql]\n"
    "host = 127.0.0.1\n"
    "port = 3306\n"
    "user = u\n"
    "passwd = p;w#d\n"
    "dbname = inv\n";

TEST(SchedulerSettingsTest, ReadsEveryValueAndNeedsNoNodeManagerKeys) {
  const murvonode::Settings s = murvonode::read_settings(SettingsFile::parse(kSchedulerFile, "config.conf"));
  // Written as `+0042`: the sign and the leading zeros do not survive the conversion to a number.
  EXPECT_EQ(s.chat_id, 42);
  EXPECT_EQ(s.num, 5);
  EXPECT_EQ(s.http_codes, (List{"200", "301"}));
  EXPECT_EQ(s.check_time, "08,20");
  EXPECT_TRUE(s.is_debug);
  // `bad_nodes =` yields one empty item, not an empty list, so code that uses the list has to
  // expect an empty string in it.
  EXPECT_EQ(s.bad_nodes, List{""});
  EXPECT_EQ(s.db_host, "127.0.0.1");
  EXPECT_EQ(s.db_port, 3306);
  EXPECT_EQ(s.db_user, "u");
  EXPECT_EQ(s.thread_num, 4);
  EXPECT_EQ(s.db_passwd, "p;w#d");
  EXPECT_EQ(s.db_name, "inv");
  EXPECT_EQ(s.key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(s.bot_token, "1:abc");
  // The file has a slash after the port; read_settings drops it.
  EXPECT_EQ(s.probe_api, "http://127.0.0.1:8080");
  // The file sets no telegram_api, so this is the default.
  EXPECT_EQ(s.telegram_api, "https://api.telegram.org");
}

TEST(SchedulerSettingsTest, DebugModeOnlyForExactlyTrue) {
  // Five spellings, of which only the last two turn debug mode on: "True " and " True" become
  // "True" once trimmed, while "true", "TRUE" and "1" leave it off without an error. The dry_run
  // flag tested further down is stricter and rejects `true` and `1`.
  for (const char* written : {"true", "TRUE", "1", "True ", " True"}) {
    SCOPED_TRACE(written);
    std::string file = kSchedulerFile;
    // 12 is the length of `debug = True`, so the old value goes along with the key and nothing of
    // it is left behind the new one.
    file.replace(file.find("debug = True"), 12, std::string("debug = ") + written);
    const auto s = murvonode::read_settings(SettingsFile::parse(file, "config.conf"));
    // Blanks around the value are trimmed, so only the letter case decides.
    EXPECT_EQ(s.is_debug, std::string(written).find("True") != std::string::npos);
  }
}

TEST(SchedulerSettingsTest, ReportsTheFirstMissingKeyInReadingOrder) {
  // Each row removes one line from the valid file and expects the error to name exactly that key,
  // with its section.
  struct Case {
    const char* drop;
    const char* message;
  } cases[] = {
      {"chat_id = +0042\n", "config.conf: [main] chat_id: missing key"},
      {"host = 127.0.0.1\n", "config.conf: [mysql] host: missing key"},
      {"thread_num = 4\n", "config.conf: [main] thread_num: missing key"},
      {"bot_token = 1:abc\n", "config.conf: [main] bot_token: missing key"},
      {"probe_api = http://127.0.0.1:8080/\n", "config.conf: [main] probe_api: missing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop);
    std::string file = kSchedulerFile;
    // The dropped text includes its newline, so the whole line disappears. find takes the first
    // match, so a text added to `cases` must not also occur earlier in the file, for instance as
    // the tail of a longer line.
    file.erase(file.find(c.drop), std::string(c.drop).size());
    try {
      (void)murvonode::read_settings(SettingsFile::parse(file, "config.conf"));
      FAIL() << "no error";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(SchedulerSettingsTest, RejectsABaseAddressWithoutSchemeOrHost) {
  struct Case {
    const char* written;
    const char* shown;
  } cases[] = {
      {"probe.example.net", "'probe.example.net'"},
      {"https://", "'https:'"},
      {"http:///", "'http:'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string file = kSchedulerFile;
    // 22 is the length of the address being replaced, including its final slash.
    file.replace(file.find("http://127.0.0.1:8080/"), 22, c.written);
    try {
      (void)murvonode::read_settings(SettingsFile::parse(file, "config.conf"));
      FAIL() << "no error";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("config.conf: [main] probe_api: ") + c.shown +
                                           " is not a base address such as https://host[:port]");
    }
  }
}

// The scheduler runs without [redis]; one that is there must be usable, or every swap would fail.
TEST(SchedulerSettingsTest, ChecksARedisSectionOnlyWhenPresent) {
  // Ports must be plain digits from 1 to 65535. The bounds are tried from both sides: 65535 is
  // accepted, 0 and 65536 are not. `+6379` is refused here although whole_number accepts a plus
  // sign for chat_id. Once the section exists, a missing port or an empty host is an error as
  // well.
  struct Case {
    const char* section;
    const char* error;  // nothing: accepted
  } cases[] = {
      {"", nullptr},
      {"[redis]\nhost = 127.0.0.1\nport = 6379\n", nullptr},
      {"[redis]\nhost = 127.0.0.1\nport = 65535\n", nullptr},
      {"[redis]\nhost = 127.0.0.1\nport = 6379x\n", "config.conf: [redis] port: '6379x' is not a port number from 1 to 65535"},
      {"[redis]\nhost = 127.0.0.1\nport = 0\n", "config.conf: [redis] port: '0' is not a port number from 1 to 65535"},
      {"[redis]\nhost = 127.0.0.1\nport = 65536\n", "config.conf: [redis] port: '65536' is not a port number from 1 to 65535"},
      {"[redis]\nhost = 127.0.0.1\nport = +6379\n", "config.conf: [redis] port: '+6379' is not a port number from 1 to 65535"},
      {"[redis]\nhost =\nport = 6379\n", "config.conf: [redis] host: empty"},
      {"[redis]\nhost = 127.0.0.1\n", "config.conf: [redis] port: missing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    // Appending works because the base text ends with a newline, so the header starts a line of
    // its own. The first row appends nothing and covers a file without [redis].
    const std::string file = std::string(kSchedulerFile) + c.section;
    try {
      (void)murvonode::read_settings(SettingsFile::parse(file, "config.conf"));
      EXPECT_EQ(c.error, nullptr) << "accepted";
    } catch (const SettingsError& e) {
      // If a row that should be accepted throws, this stops the test and prints the message. It
      // has to come before the comparison, since comparing a std::string with a null pointer is
      // undefined.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(SchedulerSettingsTest, SafetyRailsAreOptionalAndStrict) {
  // `max_swap_share` and `dry_run` are compared only in accepted rows; the 0 and false in rows
  // with an error are never looked at. The empty row gives the defaults, 50 and false. For
  // verify_spares only acceptance or refusal is checked, not the value that was read.
  struct Case {
    const char* lines;
    std::int64_t max_swap_share;
    bool dry_run;
    const char* error;  // nothing: accepted
  } cases[] = {
      {"", 50, false, nullptr},
      {"max_swap_share = 25\ndry_run = True\n", 25, true, nullptr},
      {"max_swap_share = 1\ndry_run = False\n", 1, false, nullptr},
      {"max_swap_share = 100\n", 100, false, nullptr},
      {"max_swap_share = 0\n", 0, false, "config.conf: [main] max_swap_share: '0' is not a whole number from 1 to 100"},
      {"max_swap_share = 101\n", 0, false, "config.conf: [main] max_swap_share: '101' is not a whole number from 1 to 100"},
      {"max_swap_share = 50%\n", 0, false, "config.conf: [main] max_swap_share: '50%' is not a whole number from 1 to 100"},
      {"max_swap_share =\n", 0, false, "config.conf: [main] max_swap_share: '' is not a whole number from 1 to 100"},
      {"dry_run = true\n", 0, false, "config.conf: [main] dry_run: 'true' is neither True nor False"},
      {"dry_run = 1\n", 0, false, "config.conf: [main] dry_run: '1' is neither True nor False"},
      {"dry_run =\n", 0, false, "config.conf: [main] dry_run: '' is neither True nor False"},
      // Read by the scheduler's swaps only when a node fails: checked at start all the same.
      {"verify_spares = True\n", 50, false, nullptr},
      {"verify_spares = False\n", 50, false, nullptr},
      {"verify_spares = true\n", 0, false, "config.conf: [main] verify_spares: 'true' is neither True nor False"},
      {"verify_spares = 1\n", 0, false, "config.conf: [main] verify_spares: '1' is neither True nor False"},
      {"verify_spares =\n", 0, false, "config.conf: [main] verify_spares: '' is neither True nor False"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string file = kSchedulerFile;
    // Inserting just before the [mysql] header puts the lines at the end of [main], the section
    // these keys belong to.
    file.insert(file.find("[mysql]"), c.lines);
    try {
      const auto s = murvonode::read_settings(SettingsFile::parse(file, "config.conf"));
      // Stops the test when a bad value was accepted, before its unused expected numbers are
      // compared.
      ASSERT_EQ(c.error, nullptr) << "accepted";
      EXPECT_EQ(s.max_swap_share, c.max_swap_share);
      EXPECT_EQ(s.dry_run, c.dry_run);
    } catch (const SettingsError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(SettingsFileTest, StrictFlagsAndBoundedNumbers) {
  // The last argument of flag and number_in is the default for an absent key. In the calls that
  // read a present key successfully, it differs from the written value, so a getter that ignored
  // the file and returned its default would fail: `off` is read with default true, and n = 7 with
  // default 3.
  const SettingsFile f = SettingsFile::parse("[main]\non = True\noff = False\nlower = true\nn = 7\nbig = 11\nneg = -1\n",
                                             "config.conf");
  EXPECT_TRUE(f.flag("main", "on", false));
  EXPECT_FALSE(f.flag("main", "off", true));
  EXPECT_TRUE(f.flag("main", "absent", true));
  EXPECT_THROW((void)f.flag("main", "lower", false), SettingsError);
  EXPECT_EQ(f.number_in("main", "n", 1, 10, 3), 7);
  EXPECT_EQ(f.number_in("main", "absent", 1, 10, 3), 3);
  // A present value outside the bounds throws; it is neither clamped nor replaced by the default.
  // Here 11 is above the maximum of 10, and below -1 is under the minimum of 0.
  EXPECT_THROW((void)f.number_in("main", "big", 1, 10, 3), SettingsError);
  EXPECT_THROW((void)f.number_in("main", "neg", 0, 10, 3), SettingsError);
}

// One file serves every program: a key is flagged only when none of them reads it, and the
// program still starts, so the warning is all that tells the operator of a typo.
TEST(SettingsWarningsTest, NameFileLineAndTheClosestKnownName) {
  using Lines = std::vector<std::string>;
  // `warnings` is the complete list in file order, and an empty one means the file passes without
  // remarks. A close name is suggested for up to two edits in these rows ('paswod' to 'passwd'),
  // and only from the same section: passwd under [main] gets no hint. An unknown section gives one
  // warning for its header and none for the keys inside it.
  struct Case {
    const char* label;
    const char* file;
    Lines warnings;
  } cases[] = {
      {"a typo one letter off", "[main]\nchat_id = 1\nbot_token = t\nnun = 3\n",
       {"config.conf:4: unknown key 'nun' in [main]; did you mean 'num'?"}},
      {"two letters swapped", "[main]\nnmu = 3\n", {"config.conf:2: unknown key 'nmu' in [main]; did you mean 'num'?"}},
      {"two edits off", "[mysql]\npaswod = x\n", {"config.conf:2: unknown key 'paswod' in [mysql]; did you mean 'passwd'?"}},
      {"a key far from any", "[redis]\ncolour_scheme = dark\n", {"config.conf:2: unknown key 'colour_scheme' in [redis]"}},
      {"key written in capitals", "[main]\nNun = 3\n", {"config.conf:2: unknown key 'nun' in [main]; did you mean 'num'?"}},
      {"a known key of another section", "[main]\npasswd = hunter2\n", {"config.conf:2: unknown key 'passwd' in [main]"}},
      {"a section typo", "[main]\nnum = 3\n\n[redsi]\nhost = h\nport = 1\n",
       {"config.conf:4: unknown section [redsi]; did you mean [redis]?"}},
      {"section names are case-sensitive", "[Main]\nnum = 3\n", {"config.conf:1: unknown section [Main]; did you mean [main]?"}},
      {"a section far from any", "# metrics\n[exposition]\nlisten = x\n", {"config.conf:2: unknown section [exposition]"}},
      {"a list item with a blank after the comma", "[main]\nhttp_codes = 200, 301\n",
       {"config.conf:2: [main] http_codes: item ' 301' begins with a blank; list items are taken as written"}},
      {"blanks before commas and on both ends", "[main]\nbad_nodes = 6 ,7\ncheck_time = 08, 20 ,21\n",
       {"config.conf:2: [main] bad_nodes: item '6 ' ends with a blank; list items are taken as written",
        "config.conf:3: [main] check_time: item ' 20 ' begins and ends with a blank; list items are taken as written"}},
      {"reference_urls is a list too", "[main]\nreference_urls = http://a, http://b\n",
       {"config.conf:2: [main] reference_urls: item ' http://b' begins with a blank; list items are taken as written"}},
      {"a blank inside a text key is no list item", "[main]\nbot_token = a, b\n[mysql]\npasswd = p, w\n", {}},
      {"empty items are meant", "[main]\nbad_nodes =\nhttp_codes = 200,301,\n", {}},
      {"in the order of the file", "[redsi]\n[main]\nnun = 1\nhttp_codes = 200, 301\nthread_nun = 4\n",
       {"config.conf:1: unknown section [redsi]; did you mean [redis]?",
        "config.conf:3: unknown key 'nun' in [main]; did you mean 'num'?",
        "config.conf:4: [main] http_codes: item ' 301' begins with a blank; list items are taken as written",
        "config.conf:5: unknown key 'thread_nun' in [main]; did you mean 'thread_num'?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Compares whole vectors, so an extra, missing or reordered warning fails the row.
    EXPECT_EQ(settings_warnings(SettingsFile::parse(c.file, "config.conf")), c.warnings);
  }
}

TEST(SettingsWarningsTest, EveryKeyAProgramReadsIsKnown) {
  std::string file;
  // Builds a file from the known-names table itself, so a name added there is covered without a
  // change here. The value 1 contains no comma or blank, so keys that hold lists cause no item
  // warning either.
  for (const KnownSection& section : kKnownSections) {
    file += "[" + std::string(section.name) + "]\n";
    for (const std::string_view key : section.keys) file += std::string(key) + " = 1\n";
  }
  EXPECT_EQ(settings_warnings(SettingsFile::parse(file, "config.conf")), std::vector<std::string>{});
  // The example file shipped with the programs is clean.
  EXPECT_EQ(settings_warnings(SettingsFile::load(std::string(MURVO_SOURCE_DIR) + "/config.conf.example")),
            std::vector<std::string>{});
}

TEST(SettingsWarningsTest, WarningsNeverShowAValue) {
  const SettingsFile f = SettingsFile::parse("[mysql]\npasswrd = hunter2\n[redis]\npasword = s3cr3t\n", "config.conf");
  const std::vector<std::string> warnings = settings_warnings(f);
  // Must be an ASSERT: the two lines below index the vector.
  ASSERT_EQ(warnings.size(), 2u);
  // The exact comparison is what shows that the value hunter2 is absent. The hint comes from the
  // section's own names: [mysql] offers 'passwd', while [redis] below offers 'password'.
  EXPECT_EQ(warnings[0], "config.conf:2: unknown key 'passwrd' in [mysql]; did you mean 'passwd'?");
  EXPECT_EQ(warnings[1], "config.conf:4: unknown key 'pasword' in [redis]; did you mean 'password'?");
}

// An insertion, a deletion, a substitution and a swap of two neighbouring letters cost one each,
// so "nmu" is 1 from "num". The pair "abc" and "ca" pins down a finer point: the distance is 3,
// not 2, because letters that were swapped may not be edited again, which rules out going from
// "ca" over "ac" to "abc".
TEST(SettingsWarningsTest, EditDistanceCountsEachKindOfEdit) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t distance;
  } cases[] = {
      {"num", "num", 0}, {"nun", "num", 1},       {"nu", "num", 1},       {"numm", "num", 1}, {"nmu", "num", 1},
      {"", "num", 3},    {"paswod", "passwd", 2}, {"redsi", "redis", 1},  {"ab", "ba", 1},    {"abc", "ca", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " -> " + c.b);
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance);
    // The distance must be the same in both directions.
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance);
  }
}

TEST(SettingsFileTest, KeepsTheLineOfEachSectionAndSetting) {
  const SettingsFile f = SettingsFile::parse("# top\n[main]\nNum = 3\n\n[mysql]\n; note\nhost = h\n", "config.conf");
  ASSERT_EQ(f.sections().size(), 2u);
  EXPECT_EQ(f.sections()[0].name, "main");
  EXPECT_EQ(f.sections()[0].line, 2);
  EXPECT_EQ(f.sections()[1].line, 5);
  ASSERT_EQ(f.settings().size(), 2u);
  EXPECT_EQ(f.settings()[0].section, "main");
  // Written as `Num` in the file: keys are stored in lower case, which is also how warnings print
  // them.
  EXPECT_EQ(f.settings()[0].key, "num");
  // The parse keeps values as text; conversion to a number happens only in the getters.
  EXPECT_EQ(f.settings()[0].value, "3");
  EXPECT_EQ(f.settings()[0].line, 3);
  EXPECT_EQ(f.settings()[1].line, 7);
}

}  // namespace
}  // namespace murvo
