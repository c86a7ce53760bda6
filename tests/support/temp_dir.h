#pragma once

#include <string>

namespace murvo::testing {

// A folder of its own for one test, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` inside the folder and returns the full path.
  std::string write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// A logging.conf that sends every record of logger "main" to `file` (relative to the working
// directory), one message per line as "LEVEL message".
std::string logging_conf_to_file(const std::string& file);

}  // namespace murvo::testing
