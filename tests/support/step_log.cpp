/*
 * Opens a fresh scratch log for a test and reads it back from disk on each call, so lines written
 * between two calls show up in the second.
 */
#include "support/step_log.h"

#include <fcntl.h>

#include <regex>

#include "core/strings.h"

namespace vorl::test {

// Members initialise in declaration order (dir, path, log): path needs the directory, and open
// needs path.
StepLog::StepLog(const std::string& prefix)
    : dir(prefix),
      path(dir.file("install.log")),
      log(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600), path, false) {}

std::string StepLog::Text() const { return sshtest::ReadText(path).value_or(""); }

std::vector<std::string> StepLog::Lines(bool dropDurations) const {
  static const std::regex stamp("^[0-9]{2}:[0-9]{2}:[0-9]{2} ");
  static const std::regex duration(" \\(([0-9]+ms|[0-9.]+s|[0-9]+m[0-9]+s)\\)");
  std::vector<std::string> lines;
  for (const auto& l : core::Lines(Text())) {
    std::string line = std::regex_replace(l, stamp, "");
    if (dropDurations) line = std::regex_replace(line, duration, "");
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vorl::test
