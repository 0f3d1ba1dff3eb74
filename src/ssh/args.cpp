/*
 * Builds argument lists for the OpenSSH client around one shared connection: MasterArgs opens it
 * in the background, BaseArgs runs a command through it and ExitArgs ends it. The three meet
 * through the control path, so one value from NewControlPath must be handed to all of them. They
 * place user and host in the list unchecked, so ValidateDestinationPart has to pass on both first.
 */
#include "ssh/args.h"

#include <sys/un.h>

#include "core/env.h"
#include "core/fs.h"
#include "core/gofmt.h"
#include "core/random.h"

namespace vorl::ssh {

std::vector<std::string> MasterArgs(const std::string& controlPath, const std::string& knownHosts, int port,
                                    const std::string& user, const std::string& host,
                                    const ConnectOptions& opts) {
  std::vector<std::string> args = {
      "-o", "ControlPath=" + controlPath,  //
      "-o", "ControlMaster=yes",           //
      "-o", "ConnectTimeout=15",           //
      "-o", "ServerAliveInterval=15",      //
      "-o", "ServerAliveCountMax=3",
  };
  if (port > 0) {
    args.push_back("-p");
    args.push_back(std::to_string(port));
  }
  // -N runs no remote command, and -f goes to the background only after authentication, so an
  // interactive login can still prompt.
  args.push_back("-fN");
  args.insert(args.end(),
              {"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + knownHosts});
  if (!opts.interactive) args.insert(args.end(), {"-o", "BatchMode=yes"});
  if (opts.identitiesOnly) args.insert(args.end(), {"-o", "IdentitiesOnly=yes"});
  if (opts.forwardAgent) args.push_back("-A");
  args.push_back(user + "@" + host);
  return args;
}

std::vector<std::string> BaseArgs(const std::string& controlPath, const std::string& knownHosts, int port,
                                  const std::vector<std::string>& extra, const std::string& user,
                                  const std::string& host) {
  std::vector<std::string> args = {"-o", "ControlPath=" + controlPath};
  // ssh keeps the first value it gets for an option, so these come before extra, which then cannot
  // override them.
  const auto& only = CommandOnlyOptions();
  args.insert(args.end(), only.begin(), only.end());
  args.insert(args.end(),
              {"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + knownHosts});
  if (port > 0) {
    args.push_back("-p");
    args.push_back(std::to_string(port));
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(user + "@" + host);
  return args;
}

// If the control socket is gone, ssh would go on to connect by itself; ProxyCommand=false makes
// that attempt fail at once, so a command runs over the master or not at all.
const std::vector<std::string>& CommandOnlyOptions() {
  static const std::vector<std::string> options = {
      "-o", "ControlMaster=no",  //
      "-o", "BatchMode=yes",     //
      "-o", "ProxyCommand=false",
  };
  return options;
}

// No port is needed, since -O exit speaks to the master over the local socket.
std::vector<std::string> ExitArgs(const std::string& controlPath, const std::string& knownHosts,
                                  const std::string& user, const std::string& host) {
  return {"-o",
          "ControlPath=" + controlPath,
          "-o",
          "UserKnownHostsFile=" + knownHosts,
          "-O",
          "exit",
          user + "@" + host};
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point (or the byte
// itself for malformed input) and advances i.
char32_t nextRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // Malformed or cut-off input uses up one byte, so the caller's loop always advances.
  if (len == 1 || i + len > s.size()) {
    ++i;
    return c;
  }
  // For the bytes C2 A0 the mask 0x1F leaves 2, and 2 << 6 | 0x20 gives 0xA0, the no-break space.
  char32_t r = c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  i += len;
  return r;
}

bool isSpaceOrControl(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) return true;  // C0, DEL, C1
  switch (r) {
    case ' ':
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

core::Status ValidateDestinationPart(std::string_view what, std::string_view value) {
  bool bad = !value.empty() && value.front() == '-';
  for (size_t i = 0; !bad && i < value.size();) bad = isSpaceOrControl(nextRune(value, i));
  if (bad)
    return core::Fail(core::NewError(
        "invalid SSH {} {}: must not begin with \"-\" or contain white space or control characters", what,
        core::Quote(value)));
  return core::Ok();
}

size_t MaxControlPathLength() {
  // With the 108-byte sun_path of Linux the result is 108 - 1 - 17 = 90, the 1 being the
  // terminating NUL.
  constexpr size_t kSunPath = sizeof(sockaddr_un{}.sun_path);
  constexpr size_t kOpenSSHSuffix = 17;  // "." + 16 random characters while binding
  return kSunPath - 1 - kOpenSSHSuffix;
}

std::string ControlPathIn(std::string_view tempDir, std::string_view hex) {
  std::string name = "vorl-ssh-" + std::string(hex);
  // Binding a socket fails when its path does not fit, so an empty or over-long temporary
  // directory gives way to /tmp.
  if (!tempDir.empty()) {
    std::string path = core::JoinPath({tempDir, name});
    if (path.size() <= MaxControlPathLength()) return path;
  }
  return "/tmp/" + name;
}

core::Result<std::string> NewControlPath() {
  std::string hex = VORL_TRY(core::RandomHex(8));
  return ControlPathIn(core::TempDir(), hex);
}

}  // namespace vorl::ssh
