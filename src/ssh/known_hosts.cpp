#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.h"
#include "core/fs.h"

namespace vorl::ssh {

core::Result<std::string> KnownHostsPath() {
  auto dir = config::Dir();
  if (!dir) return core::Fail(core::Wrap("resolving Vorl config directory", dir.error()));
  VORL_CHECK_CTX(core::MkdirAll(*dir, 0700), "creating Vorl config directory");
  std::string path = core::JoinPath({*dir, "ssh_known_hosts"});

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::Wrap("creating SSH known_hosts file", core::OsErr("open", path, errno)));
  if (::close(fd) != 0)
    return core::Fail(core::Wrap("closing SSH known_hosts file", core::OsErr("close", path, errno)));
  if (::chmod(path.c_str(), 0600) != 0)
    return core::Fail(core::Wrap("setting permissions on SSH known_hosts file", core::OsErr("chmod", path, errno)));
  return path;
}

core::Result<std::vector<std::string>> KnownHostsOptions() {
  std::string path = VORL_TRY(KnownHostsPath());
  return std::vector<std::string>{"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + path};
}

}  // namespace vorl::ssh
