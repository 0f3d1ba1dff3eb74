// A provisioning log on a scratch file, for tests of steps that write to a
// remote::Logger: the steps get `log`, the test reads back what they wrote.
#pragma once

#include <string>
#include <vector>

#include "remote/logger.h"
#include "support/sshd.h"

namespace vorl::test {

struct StepLog {
  explicit StepLog(const std::string& prefix = "vorl-step-log-");

  sshtest::TempDir dir;
  std::string path;
  remote::Logger log;

  /// Everything written so far, as it is in the file ("" before the first line).
  std::string Text() const;
  /// The lines written so far without their leading time stamps, and with
  /// `dropDurations` also without the " (12ms)" a finished step carries, so
  /// they compare equal from run to run.
  std::vector<std::string> Lines(bool dropDurations = false) const;
};

}  // namespace vorl::test
