/*
 * Creates, fills and removes a test's private folder, and builds a log4cplus configuration whose
 * output a test can read back. The folder exists from construction to destruction, so a path from
 * file() or write() must not be used after that.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace murvo::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the real
  // name.
  std::string pattern = (std::filesystem::temp_directory_path() / "murvo-test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string full = file(name);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string logging_conf_to_file(const std::string& file) {
  // additivity=false keeps the records of "main" away from the root logger, and ImmediateFlush
  // makes each readable at once. %-5p pads the level to five characters: "INFO  started", but
  // "ERROR started".
  return "log4cplus.rootLogger=ERROR, NULL\n"
         "log4cplus.appender.NULL=log4cplus::NullAppender\n"
         "log4cplus.logger.main=DEBUG, FILE\n"
         "log4cplus.additivity.main=false\n"
         "log4cplus.appender.FILE=log4cplus::FileAppender\n"
         "log4cplus.appender.FILE.File=" + file + "\n"
         "log4cplus.appender.FILE.ImmediateFlush=true\n"
         "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
         "log4cplus.appender.FILE.layout.ConversionPattern=%-5p %m%n\n";
}

}  // namespace murvo::testing
