// Small fixtures for tests that touch SSH files: a temporary directory, a
// scoped environment override, and a private HOME with XDG directories, so
// no test ever reads or writes the real user's files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorl::sshtest {

/// A fresh directory under $TMPDIR (or /tmp), removed recursively on
/// destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vorl-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path() + "/" + rel
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

/// Sets (or, with nullopt, unsets) environment variables and restores the
/// previous values on destruction. Not thread-safe: use it in set-up code.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// A private home: HOME, XDG_CONFIG_HOME and XDG_STATE_HOME point into a
/// temporary directory for the object's lifetime.
class TempHome {
 public:
  TempHome();
  const std::string& home() const { return dir_.path(); }
  std::string configDir() const { return dir_.path() + "/.config/vorl"; }  // config::Dir()
  std::string sshDir() const { return dir_.path() + "/.ssh"; }
  /// Extra variables, restored with the rest.
  void Set(const std::string& name, const std::optional<std::string>& value) { env_.Set(name, value); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

/// Reads a whole file; nullopt when it cannot be opened.
std::optional<std::string> ReadText(const std::string& path);
/// Writes a whole file (truncating), creating it with `mode`.
void WriteText(const std::string& path, const std::string& text, unsigned mode = 0600);
/// The permission bits of a file, or -1.
int FileMode(const std::string& path);

}  // namespace vorl::sshtest
