/*
 * Moves the process into its own network namespace once and remembers the outcome. The first call
 * picks the root or the user-namespace route, then brings up loopback; later calls only repeat the
 * stored result. An empty error text stands for success throughout.
 */
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorl::netns {

namespace {

// Function-local: EnterPrivateNetwork runs during static initialisation of
// other translation units.
std::string& errorText() {
  static std::string text = "EnterPrivateNetwork was not called";
  return text;
}
bool g_done = false;  // constant-initialised

// Succeeds only if one write takes the whole text, as the kernel accepts an id map in a single
// write.
bool writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool loopbackUp(std::string* why) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return *why = std::string("socket: ") + std::strerror(errno), false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting the new ones keeps the rest.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) *why = std::string("bringing up lo: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

bool EnterPrivateNetwork(std::string* why) {
  if (g_done) {
    if (why) *why = errorText();
    return errorText().empty();
  }
  g_done = true;
  std::string err;
  bool ok = false;
  // Root without the right to unshare, as in some containers, falls through to the user namespace.
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) {
    ok = true;
  } else {
    // Read before unshare, since inside an unmapped user namespace both would show the overflow
    // id.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      err = std::string("unshare: ") + std::strerror(errno);
    } else if (!writeFile("/proc/self/setgroups", "deny") ||
               !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
               !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
      err = std::string("writing the id maps: ") + std::strerror(errno);
    } else if (!writeFile("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0")) {
      err = std::string("allowing low ports: ") + std::strerror(errno);
    } else {
      ok = true;
    }
  }
  if (ok) ok = loopbackUp(&err);
  errorText() = ok ? "" : err;
  if (why) *why = errorText();
  return ok;
}

const std::string& PrivateNetworkError() { return errorText(); }

}  // namespace vorl::netns
