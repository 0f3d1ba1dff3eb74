// Finding the agent key that GitHub lists for the user, and writing it out
// as a public-key file that pins which key OpenSSH offers ("IdentitiesOnly").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/env.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/strings.h"
#include "sshconfig/sshconfig.h"

namespace vorl::sshconfig {

namespace {

using core::Fail;

// "type base64" of a public key line; empty when it has fewer than two fields.
std::string keySignature(std::string_view line) {
  // Dropping everything after the second field lets keys match even when their trailing comments
  // differ.
  auto f = core::Fields(line);
  if (f.size() < 2) return "";
  return f[0] + " " + f[1];
}

std::string withNewline(std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// Loops because write may take only part of the data; a call interrupted by a signal is repeated
// from the same offset.
core::Status writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(core::Error(core::ErrnoText(errno)));
    }
    off += static_cast<size_t>(n);
  }
  return core::Ok();
}

}  // namespace

// Lists the agent's public keys with `ssh-add -L` and returns the first, in the agent's order,
// whose type and base64 text also occur in `githubKeys`. A failed start, a non-zero exit and empty
// output all give the same "no keys" error.
Result<std::string> detectMatchingAgentKey(const std::vector<std::string>& githubKeys) {
  core::Command cmd;
  cmd.argv = {"ssh-add", "-L"};
  auto res = core::Run(core::Context::Background(), cmd);
  if (!res || !res->status.Success() || core::TrimSpace(res->out).empty())
    return Fail(
        core::Error("No SSH keys available in agent. Add a key with `ssh-add` or use an SSH key agent."));

  std::set<std::string> wanted;
  for (const auto& k : githubKeys)
    if (auto sig = keySignature(k); !sig.empty()) wanted.insert(sig);
  for (const auto& line : core::Lines(res->out)) {
    auto sig = keySignature(line);
    // The agent's own line is returned, including its comment, and not GitHub's copy.
    if (!sig.empty() && wanted.contains(sig)) return std::string(core::TrimSpace(line));
  }
  return Fail(
      core::Error("None of your GitHub SSH keys are available locally. Add one to your SSH agent or "
                  "`~/.ssh/` directory."));
}

// Writes the matching key to the fixed path that the generated SSH configuration names as
// IdentityFile, replacing the previous one.
Result<std::string> DetectAndWriteIdentity(const std::vector<std::string>& githubKeys) {
  std::string line = VORL_TRY(detectMatchingAgentKey(githubKeys));
  std::string path = VORL_TRY(IdentityPath());
  auto wrote = core::AtomicWriteFile(path, withNewline(line), 0644);
  // An older file keeps its mode through the rewrite; the identity is public.
  if (wrote && ::chmod(path.c_str(), 0644) != 0) wrote = Fail(core::OsErr("chmod", path, errno));
  if (!wrote) return Fail(core::Errorf(wrote.error(), "writing {}: {}", path, wrote.error().message()));
  return path;
}

// Like DetectAndWriteIdentity, but each call makes a new file. On success the file stays, and
// removing it is up to the caller.
Result<std::string> DetectAndWriteTempIdentity(const std::vector<std::string>& githubKeys) {
  std::string line = VORL_TRY(detectMatchingAgentKey(githubKeys));
  std::string tmpl = core::JoinPath({core::TempDir(), "vorl-identity-XXXXXX.pub"});
  // The 4 is the length of the ".pub" suffix that must survive. mkstemps fills in the X's inside
  // `tmpl`, which from here on is the real path.
  int fd = ::mkstemps(tmpl.data(), 4);  // mode 0600
  if (fd < 0) return Fail(core::Wrap("creating temporary identity file", core::OsErr("open", tmpl, errno)));
  auto wrote = writeAll(fd, withNewline(line));
  if (!wrote) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(core::Errorf(wrote.error(), "writing {}: {}", tmpl, wrote.error().message()));
  }
  if (::close(fd) != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(core::Wrap("closing temporary identity file", core::OsErr("close", tmpl, err)));
  }
  return tmpl;
}

}  // namespace vorl::sshconfig
