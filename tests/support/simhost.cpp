/*
 * Builds a simulated Ubuntu or Debian machine out of the real one and lets tests act on it.
 * Start() writes an image layer, stub programs and state files into a temporary directory, then
 * runs an init script in new namespaces, where an overlay shows that image above the real root.
 * Tests reach the running host over ssh, through nsenter, or by files under /proc/PID/root, so
 * nearly everything depends on the PID of its init, which Stop() clears. What the host did is read
 * back from the overlay's upper layer and the stubs' call log. Separately, a fingerprint of the
 * real machine, taken before and after the tests, shows whether anything leaked out.
 */
#include "simhost.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

namespace vorl::simhost {

namespace fs = std::filesystem;

namespace {

// The stub programs and the host's init script live in the source tree.
const std::string kStubDir = std::string(VORL_SOURCE_DIR) + "/tests/support/simhost-stubs";

// Ubuntu's PATH (/etc/environment); sessions and Exec() get it.
constexpr const char* kHostPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games:/snap/bin";

// Capabilities no process of the host may have: they reach past the
// namespaces (kernel modules, reboot, the clock, device nodes, raw I/O, file
// handles of the real file system, the kernel log, accounting, MAC policy).
constexpr const char* kBoundingSet =
    "-sys_module,-sys_boot,-sys_time,-mknod,-sys_rawio,-dac_read_search,-syslog,-sys_pacct,"
    "-mac_admin,-mac_override,-wake_alarm,-block_suspend,-bpf,-perfmon,-checkpoint_restore";

// Stubs present from the start, each in place of the real program wherever
// the real machine has it (else in /usr/bin). Those in kPassThrough keep a
// copy of the real program for the calls they let through.
const std::vector<std::string> kAlwaysStubbed = {
    "systemctl", "hostnamectl", "loginctl", "reboot", "poweroff", "shutdown", "halt", "modprobe",
    "apt-get",   "apt",         "dpkg",     "curl",   "wget",     "snap",     "pro"};
const std::set<std::string> kPassThrough = {"curl", "wget", "dpkg"};
// realProgram() searches these in order and stops at the first hit, while buildImage() puts a stub
// into each of them that has the tool.
const std::vector<std::string> kBinDirs = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin"};

// Files the host's logins and sudo write for their own bookkeeping.
bool isBookkeeping(const std::string& path) {
  static const std::vector<std::string> exact = {"/var/log/wtmp", "/var/log/btmp", "/var/log/lastlog",
                                                 "/root/.bash_history"};
  if (std::find(exact.begin(), exact.end(), path) != exact.end()) return true;
  // The slash in the prefix matters: without it a sibling such as /var/lib/sudoers-x would be
  // taken for bookkeeping as well.
  return path == "/var/lib/sudo" || path.starts_with("/var/lib/sudo/") ||
         (path.starts_with("/home/") && path.ends_with("/.bash_history")) ||
         (path.starts_with("/home/") && path.ends_with("/.sudo_as_admin_successful"));
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text
// becomes '', still a word.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Replaces the file instead of writing into it: the old name is unlinked first, so a symlink or
// hard link at `path` does not carry the text to another file. The new file starts as 0600 and
// gets `mode` by fchmod() after the last byte, which keeps private text closed meanwhile and makes
// the mode independent of the umask. A directory that cannot be created shows up as the open()
// error.
core::Status writeFile(const std::string& path, const std::string& text, unsigned mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::NewError("creating {}: {}", path, std::strerror(errno)));
  size_t off = 0;
  // write() may take only part of the text, so the rest is offered again from `off`.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      return core::Fail(core::NewError("writing {}: {}", path, std::strerror(errno)));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return core::Ok();
}

// A file that is missing or unreadable looks the same as an empty one; use sshtest::ReadText where
// the difference matters.
std::string readText(const std::string& path) { return sshtest::ReadText(path).value_or(""); }

// Blank lines in the middle are kept, but a final newline adds no extra line. Together with
// joinLines() this also completes an unfinished last line: "a\nb" becomes {a, b} and then
// "a\nb\n".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty fields are kept, since the account files depend on position: "sudo:x:27:" gives four
// fields, the last one empty. An empty line gives one empty field.
std::vector<std::string> splitFields(const std::string& line, char sep) {
  std::vector<std::string> f;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The text after the last separator, empty or not, is a field too.
  f.push_back(cur);
  return f;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// A whiteout in an overlay layer: the path is absent from the merged view.
core::Status whiteout(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // mknod() replaces nothing, so the layer must not hold anything at this path yet. Overlayfs
  // recognises a whiteout by its device number 0/0.
  if (::mknod(path.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0)
    return core::Fail(core::NewError("whiteout {}: {}", path, std::strerror(errno)));
  return core::Ok();
}

// An opaque directory in an overlay layer: nothing of the layers below shows.
core::Status opaqueDir(const std::string& path, unsigned mode) {
  // Only lower layers are hidden. Files put into the same directory of this layer still show,
  // which is how buildImage() fills /root and /home after marking them.
  std::error_code ec;
  fs::create_directories(path, ec);
  ::chmod(path.c_str(), mode);
  // Attributes in the trusted namespace can only be set with CAP_SYS_ADMIN, one of the reasons why
  // a host needs root.
  if (::setxattr(path.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0)
    return core::Fail(core::NewError("marking {} opaque: {}", path, std::strerror(errno)));
  return core::Ok();
}

// The real machine's path of a program, or "".
std::string realProgram(const std::string& name) {
  for (const auto& dir : kBinDirs) {
    struct stat st {};
    // lstat() also finds a symlink whose target is missing, so a link counts as the program being
    // there.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) return dir + "/" + name;
  }
  return "";
}

// One entry of simhost-stubs/packages.
struct Package {
  std::string name;
  std::vector<std::pair<std::string, std::string>> bins;  // (path, stub)
  // `real` holds paths of genuine programs the package brings; buildImage() uses it to tell which
  // packages are gone when a program is hidden. Groups and units are created when the package is
  // installed from the start.
  std::vector<std::string> real, groups, units;
};

// Each line is a package name followed by blank-separated key=value items; a key may occur several
// times and its values add up. For example "foo bin=/usr/bin/foo:foo group=foo" gives one stub
// link and one group.
std::map<std::string, Package> loadPackages() {
  std::map<std::string, Package> table;
  for (const auto& line : splitLines(readText(kStubDir + "/packages"))) {
    std::istringstream in(line);
    Package p;
    // Reading the name fails on a blank line, so blank lines and comments are both skipped here.
    if (!(in >> p.name) || p.name.starts_with("#")) continue;
    for (std::string item; in >> item;) {
      auto eq = item.find('=');
      // Items without "=" and, further down, unknown keys are ignored without an error.
      if (eq == std::string::npos) continue;
      std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      if (key == "bin") {
        auto colon = value.find(':');
        p.bins.emplace_back(value.substr(0, colon), value.substr(colon + 1));
      } else if (key == "real") {
        p.real.push_back(value);
      } else if (key == "group") {
        p.groups.push_back(value);
      } else if (key == "unit") {
        p.units.push_back(value);
      }
    }
    // A second line for the same package replaces the first one entirely.
    table[p.name] = p;
  }
  return table;
}

struct OsPreset {
  std::string id, versionId, version, codename, prettyName, name;
};

// Beyond the text of os-release, `id` steers the image: "ubuntu" brings /etc/lsb-release and the
// snap and pro stubs.
OsPreset preset(Os os) {
  switch (os) {
    case Os::kUbuntu2404:
      return {"ubuntu", "24.04", "24.04.1 LTS (Noble Numbat)", "noble", "Ubuntu 24.04.1 LTS", "Ubuntu"};
    case Os::kUbuntu2204:
      return {"ubuntu", "22.04", "22.04.5 LTS (Jammy Jellyfish)", "jammy", "Ubuntu 22.04.5 LTS", "Ubuntu"};
    case Os::kUbuntu2110:
      return {"ubuntu", "21.10", "21.10 (Impish Indri)", "impish", "Ubuntu 21.10", "Ubuntu"};
    case Os::kDebian12:
      return {"debian",          "12", "12 (bookworm)", "bookworm", "Debian GNU/Linux 12 (bookworm)",
              "Debian GNU/Linux"};
  }
  // Reached only with a value outside the enumeration; every field is then empty.
  return {};
}

// The lines of the real /etc/passwd etc. with the test's users appended:
// what useradd would have written, without running it for every host.
struct Account {
  std::string name;
  // Also serves as the id of the user's own group, so it has to be free in both /etc/passwd and
  // /etc/group, as freeId() ensures.
  int uid;
  std::string shadowHash;  // "!" (locked: keys only) or a crypt hash
};

// Reads the real machine's files, changes the copies in memory and writes them to the image only.
// The six files have to agree with each other, so a new account needs its line in each of them.
// Each account given here also joins group sudo.
core::Status addAccounts(const std::string& image, const std::vector<Account>& accounts) {
  auto passwd = splitLines(readText("/etc/passwd"));
  auto group = splitLines(readText("/etc/group"));
  auto shadow = splitLines(readText("/etc/shadow"));
  auto gshadow = splitLines(readText("/etc/gshadow"));
  std::string subuid, subgid;
  // Each user gets 65536 subordinate ids of their own: the first starts at 100000, the second at
  // 165536.
  int sub = 100000;
  std::vector<std::string> sudoMembers;
  for (const auto& a : accounts) {
    const std::string home = "/home/" + a.name;
    passwd.push_back(fmt::format("{0}:x:{1}:{1}::{2}:/bin/bash", a.name, a.uid, home));
    group.push_back(fmt::format("{}:x:{}:", a.name, a.uid));
    // The day of the last change is a fixed, non-zero number, because 0 would demand a new
    // password at the first login; the maximum age of 99999 days keeps the password from expiring.
    shadow.push_back(fmt::format("{}:{}:19800:0:99999:7:::", a.name, a.shadowHash));
    gshadow.push_back(fmt::format("{}:!::", a.name));
    subuid += fmt::format("{}:{}:65536\n", a.name, sub);
    subgid += fmt::format("{}:{}:65536\n", a.name, sub);
    sub += 65536;
    sudoMembers.push_back(a.name);
  }
  // Appends the users to the member list of the "sudo" line. With users a and b, "sudo:x:27:"
  // becomes "sudo:x:27:a,b", and "sudo:x:27:c" becomes "sudo:x:27:c,a,b".
  auto addMembers = [&](std::vector<std::string>& lines, size_t field) {
    for (auto& line : lines) {
      auto f = splitFields(line, ':');
      // Malformed lines and other groups stay as they are; a machine without a sudo group gets no
      // members.
      if (f.size() <= field || f[0] != "sudo") continue;
      for (const auto& m : sudoMembers) f[field] += (f[field].empty() ? "" : ",") + m;
      line.clear();
      for (size_t i = 0; i < f.size(); ++i) line += (i ? ":" : "") + f[i];
    }
  };
  // The member list is the fourth field in both files, index 3.
  addMembers(group, 3);
  addMembers(gshadow, 3);
  VORL_CHECK(writeFile(image + "/etc/passwd", joinLines(passwd), 0644));
  VORL_CHECK(writeFile(image + "/etc/group", joinLines(group), 0644));
  VORL_CHECK(writeFile(image + "/etc/shadow", joinLines(shadow), 0640));
  VORL_CHECK(writeFile(image + "/etc/gshadow", joinLines(gshadow), 0640));
  VORL_CHECK(writeFile(image + "/etc/subuid", readText("/etc/subuid") + subuid, 0644));
  VORL_CHECK(writeFile(image + "/etc/subgid", readText("/etc/subgid") + subgid, 0644));
  // shadow files belong to group shadow on Debian.
  for (const char* f : {"/etc/shadow", "/etc/gshadow"}) {
    // writeFile() creates a new file with the caller's group, so the group is set afterwards. Its
    // id comes from the real file, whose group table the image has copied.
    struct stat st {};
    if (::stat(f, &st) == 0) (void)::chown((image + f).c_str(), 0, st.st_gid);
  }
  return core::Ok();
}

// Adds system groups (from packages) to the image's group files.
core::Status addGroups(const std::string& image, const std::vector<std::string>& names) {
  if (names.empty()) return core::Ok();
  // Works on the image's own files, so addAccounts() must have written them before. Otherwise the
  // text read here would be empty, and the result would hide the real groups.
  auto group = splitLines(readText(image + "/etc/group"));
  auto gshadow = splitLines(readText(image + "/etc/gshadow"));
  std::set<int> used;
  std::set<std::string> have;
  for (const auto& line : group) {
    auto f = splitFields(line, ':');
    if (f.size() >= 3) {
      have.insert(f[0]);
      used.insert(std::atoi(f[2].c_str()));
    }
  }
  // System groups are numbered downwards from 999, as Debian does. With 999 and 998 taken, the
  // first new group gets 997 and the next one searches on from there.
  int gid = 999;
  for (const auto& n : names) {
    // Groups the image already has, and names given twice, need no second line.
    if (have.count(n)) continue;
    while (used.count(gid)) --gid;
    used.insert(gid);
    have.insert(n);
    group.push_back(fmt::format("{}:x:{}:", n, gid));
    gshadow.push_back(fmt::format("{}:!::", n));
  }
  VORL_CHECK(writeFile(image + "/etc/group", joinLines(group), 0644));
  VORL_CHECK(writeFile(image + "/etc/gshadow", joinLines(gshadow), 0640));
  return core::Ok();
}

// The first free id at or above 1000 in the real passwd and group files.
int freeId(const std::set<int>& taken) {
  // The third field is the uid in passwd and the gid in group, so the result is free for both
  // uses. With 1000 in one of the files and 1001 in `taken`, the answer is 1002.
  std::set<int> used = taken;
  for (const char* f : {"/etc/passwd", "/etc/group"})
    for (const auto& line : splitLines(readText(f))) {
      auto fields = splitFields(line, ':');
      // Lines with fewer than three fields carry no id.
      if (fields.size() >= 3) used.insert(std::atoi(fields[2].c_str()));
    }
  int id = 1000;
  while (used.count(id)) ++id;
  return id;
}

// Fills the home directory first and hands it over last: everything is created as root, and only
// the walk at the end gives it to the user. A file added after that walk would stay root's.
core::Status makeHome(const std::string& image, const std::string& home, int uid, int gid,
                      const std::string& authorizedKeys, unsigned mode) {
  const std::string dir = image + home;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (fs::exists("/etc/skel"))
    fs::copy("/etc/skel", dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  // By default sshd ignores authorized_keys when the file, ~/.ssh or the home can be written by
  // group or others, hence the tight modes here and below.
  VORL_CHECK(writeFile(dir + "/.ssh/authorized_keys", authorizedKeys, 0600));
  ::chmod((dir + "/.ssh").c_str(), 0700);
  // The walk does not include `dir` itself, which is therefore changed separately. lchown()
  // changes a symlink from the skeleton and not the file it points to.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    (void)::lchown(it->path().c_str(), uid, gid);
  (void)::chown(dir.c_str(), uid, gid);
  ::chmod(dir.c_str(), mode);
  return core::Ok();
}

core::Status copyFile(const std::string& from, const std::string& to, unsigned mode) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  // Follows a symlink at `from`, so the copy is the program itself even when the real path is only
  // a link to it.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::Fail(core::NewError("copying {} to {}: {}", from, to, ec.message()));
  ::chmod(to.c_str(), mode);
  return core::Ok();
}

// `target` is stored as text and not checked, so it may name a path that exists only inside the
// host, such as a stub. An old file or link at `path` is replaced; a directory there makes the
// call fail.
core::Status symlinkAt(const std::string& target, const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  ::unlink(path.c_str());
  if (::symlink(target.c_str(), path.c_str()) != 0)
    return core::Fail(core::NewError("symlink {}: {}", path, std::strerror(errno)));
  return core::Ok();
}

// The ports the host's sshd listens on: 22 first, then the test's own.
std::vector<int> sshPorts(const Options& opts) {
  // sshdConfig() and the init script's configuration both take their ports from here, so the two
  // lists agree.
  std::vector<int> ports = {Host::kSshPort};
  ports.insert(ports.end(), opts.extraSshPorts.begin(), opts.extraSshPorts.end());
  return ports;
}

// For most keywords sshd keeps the first value it reads. With the Include line on top, a drop-in
// that is added later therefore overrides the settings below it. Port is different: each line adds
// one, so ports 22 and 2222 give two lines.
std::string sshdConfig(const Options& opts) {
  std::string ports;
  for (int p : sshPorts(opts)) ports += fmt::format("Port {}\n", p);
  // Ubuntu's defaults that matter, plus PATH for every session: sshd's own
  // default for non-root users would leave out /usr/local/sbin and /usr/sbin.
  return fmt::format(
      "Include /etc/ssh/sshd_config.d/*.conf\n"
      "{}"
      "HostKey /etc/ssh/ssh_host_ed25519_key\n"
      "PermitRootLogin prohibit-password\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "UsePAM yes\n"
      "X11Forwarding no\n"
      "PrintMotd no\n"
      "AcceptEnv LANG LC_*\n"
      "SetEnv PATH={}\n"
      "MaxStartups 100\n"
      "MaxSessions 100\n"
      "LogLevel VERBOSE\n"
      "Subsystem sftp /usr/lib/openssh/sftp-server\n",
      ports, kHostPath);
}

// A password hash for kPlainPassword (SHA-512 crypt, fixed salt), so that
// starting a host does not pay for a slow hash.
constexpr const char* kPlainPasswordHash =
    "$6$simhost$6Wxg5iNf1BLN228EoSZufg1onoU3KNoaJUDcdO4MZKOjgc1GBdn4zSbeOUfcDFLpYi5Bo7TvSxi9I5V381wI71";

// Writes the overlay layer that lies directly above the real root: whatever is not written, whited
// out or made opaque here shows the real machine's file. Accounts come before the homes that use
// their ids and before addGroups(), which extends the group files. The state files that describe
// the simulated machine go below `sim` and not into the image.
core::Status buildImage(const std::string& image, const Options& opts, const std::string& clientPub,
                        const std::string& sim) {
  const OsPreset os = preset(opts.os);
  std::string osRelease = opts.osReleaseText.empty() ? OsReleaseText(opts.os) : opts.osReleaseText;
  // /etc/os-release is a link to /usr/lib/os-release on Debian: both are set.
  VORL_CHECK(writeFile(image + "/etc/os-release", osRelease, 0644));
  VORL_CHECK(writeFile(image + "/usr/lib/os-release", osRelease, 0644));
  // A custom os-release text offers no preset fields to fill this file from, so it is written for
  // the presets only.
  if (opts.osReleaseText.empty() && os.id == "ubuntu")
    VORL_CHECK(writeFile(image + "/etc/lsb-release",
                         fmt::format("DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE={}\nDISTRIB_CODENAME={}\n"
                                     "DISTRIB_DESCRIPTION=\"{}\"\n",
                                     os.versionId, os.codename, os.prettyName),
                         0644));
  VORL_CHECK(writeFile(image + "/etc/hostname", opts.hostname + "\n", 0644));
  // The host's own name resolves without DNS, in Debian's usual way; sudo, for one, complains
  // about a host name it cannot resolve.
  VORL_CHECK(
      writeFile(image + "/etc/hosts",
                fmt::format("127.0.0.1 localhost\n127.0.1.1 {}\n\n"
                            "::1 ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n",
                            opts.hostname),
                0644));
  // pam_env reads this at login. It is the same PATH that sshd's SetEnv and Exec() hand out, so a
  // command finds the same program on each way in.
  VORL_CHECK(writeFile(image + "/etc/environment", fmt::format("PATH=\"{}\"\n", kHostPath), 0644));

  // SSH: our own host key and configuration; nothing of the real machine's
  // keys, drop-ins or authorised keys shows through.
  VORL_CHECK(writeFile(image + "/etc/ssh/sshd_config", sshdConfig(opts), 0644));
  VORL_CHECK(opaqueDir(image + "/etc/ssh/sshd_config.d", 0755));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/etc/ssh", ec)) {
    const std::string name = e.path().filename();
    // The ed25519 key is left out because Start() puts the host's own key pair at that path later,
    // where a whiteout would be in the way. The prefix test covers the .pub file too.
    if (name.starts_with("ssh_host_") && !name.starts_with("ssh_host_ed25519_key"))
      VORL_CHECK(whiteout(image + "/etc/ssh/" + name));
  }
  // Homes as on a fresh host: nothing of the real machine's /root (tool
  // settings, credentials, a PATH of its own) or /home shows through.
  VORL_CHECK(opaqueDir(image + "/root", 0700));
  // /root is opaque by now, so the stock shell files are put back from the distribution's
  // templates, where these exist.
  for (const char* f : {"bashrc", "profile"}) {
    const std::string from = std::string("/usr/share/base-files/dot.") + f;
    if (fs::exists(from)) VORL_CHECK(copyFile(from, image + "/root/." + f, 0644));
  }
  VORL_CHECK(writeFile(image + "/root/.ssh/authorized_keys", clientPub + "\n", 0600));
  ::chmod((image + "/root/.ssh").c_str(), 0700);
  VORL_CHECK(opaqueDir(image + "/home", 0755));

  // Users: kSudoUser with password-less sudo (as a cloud image's default
  // user), kPlainUser in group sudo with a password.
  const int sudoUid = freeId({});
  // The first user is not in the real account files, so its id has to be passed along, or both
  // users would get the same one.
  const int plainUid = freeId({sudoUid});
  VORL_CHECK(addAccounts(
      image, {{Host::kSudoUser, sudoUid, "!"}, {Host::kPlainUser, plainUid, kPlainPasswordHash}}));
  VORL_CHECK(
      makeHome(image, std::string("/home/") + Host::kSudoUser, sudoUid, sudoUid, clientPub + "\n", 0750));
  VORL_CHECK(
      makeHome(image, std::string("/home/") + Host::kPlainUser, plainUid, plainUid, clientPub + "\n", 0750));
  // sudo skips files in this directory whose name contains a dot or ends in "~", so keep the name
  // free of both.
  VORL_CHECK(writeFile(image + "/etc/sudoers.d/90-cloud-init-users",
                       fmt::format("{} ALL=(ALL) NOPASSWD:ALL\n", Host::kSudoUser), 0440));

  // Stubs and the package table.
  const std::string stubs = image + "/usr/lib/simhost/stubs";
  // Each stub is copied into the host, and the package table with them because it lies in the same
  // directory. Links are recreated as links with their original text.
  fs::create_directories(stubs, ec);
  for (const auto& e : fs::directory_iterator(kStubDir, ec)) {
    const std::string name = e.path().filename();
    // The init script is started straight from the source tree by Start(), so the host needs no
    // copy.
    if (name == "host-init") continue;
    if (e.is_symlink()) {
      VORL_CHECK(symlinkAt(fs::read_symlink(e.path()).string(), stubs + "/" + name));
    } else {
      VORL_CHECK(copyFile(e.path(), stubs + "/" + name, 0755));
    }
  }
  for (const auto& tool : kAlwaysStubbed) {
    if ((tool == "snap" || tool == "pro") && os.id != "ubuntu") continue;
    bool placed = false;
    for (const auto& dir : kBinDirs) {
      const std::string real = dir + "/" + tool;
      struct stat st {};
      if (::lstat(real.c_str(), &st) != 0) continue;
      // One copy is enough: the first directory with a working program provides it. fs::exists()
      // follows links, so a dangling one is passed over, although it still gets replaced by the
      // stub below.
      if (kPassThrough.count(tool) && !fs::exists(image + "/usr/lib/simhost/real/" + tool) &&
          fs::exists(real))
        VORL_CHECK(copyFile(real, image + "/usr/lib/simhost/real/" + tool, 0755));
      // Each place where the real machine has the tool gets the link, so the order of PATH does
      // not decide between stub and real program. For curl in /usr/bin, the copy goes to
      // /usr/lib/simhost/real/curl and /usr/bin/curl leads to the stub.
      VORL_CHECK(symlinkAt("/usr/lib/simhost/stubs/" + tool, image + real));
      placed = true;
    }
    if (!placed) VORL_CHECK(symlinkAt("/usr/lib/simhost/stubs/" + tool, image + "/usr/bin/" + tool));
  }

  // Absent programs: hidden, with a copy kept for a simulated install.
  auto packages = loadPackages();
  std::vector<std::string> removed;
  for (const auto& name : opts.absent) {
    const std::string real = realProgram(name);
    // A program the real machine lacks is absent already and needs no whiteout.
    if (real.empty()) continue;
    VORL_CHECK(copyFile(real, image + "/usr/lib/simhost/real/" + name, 0755));
    VORL_CHECK(whiteout(image + real));
    // Compares file names only, so a package that lists the program under /usr/sbin still matches
    // one found in /usr/bin. Each package that matches is recorded as removed.
    for (const auto& [pname, p] : packages)
      for (const auto& path : p.real)
        if (fs::path(path).filename() == name) removed.push_back(pname);
  }
  VORL_CHECK(writeFile(sim + "/state/packages-removed", joinLines(removed), 0666));

  // Packages installed from the start: their stub programs, groups and
  // units, as the simulated apt-get would leave them.
  std::vector<std::string> installed, groups, units;
  for (const auto& name : opts.packages) {
    // A name the table does not know is still recorded as installed; it just brings no stubs,
    // groups or units.
    auto it = packages.find(name);
    installed.push_back(name);
    if (it == packages.end()) continue;
    for (const auto& [path, stub] : it->second.bins)
      VORL_CHECK(symlinkAt("/usr/lib/simhost/stubs/" + stub, image + path));
    groups.insert(groups.end(), it->second.groups.begin(), it->second.groups.end());
    units.insert(units.end(), it->second.units.begin(), it->second.units.end());
  }
  VORL_CHECK(addGroups(image, groups));
  VORL_CHECK(writeFile(sim + "/state/packages", joinLines(installed), 0666));
  // The ssh service counts as enabled and running on each host. Units of preinstalled packages
  // join it in both lists, while unit-files names the packages' units alone.
  std::vector<std::string> active = {"ssh.service"};
  active.insert(active.end(), units.begin(), units.end());
  VORL_CHECK(writeFile(sim + "/state/systemd/system/unit-files", joinLines(units), 0666));
  VORL_CHECK(writeFile(sim + "/state/systemd/system/enabled", joinLines(active), 0666));
  VORL_CHECK(writeFile(sim + "/state/systemd/system/active", joinLines(active), 0666));

  // Without socket activation the unit file must not show at all. On a merged /usr, /lib is a
  // link, and fs::canonical() tells the two apart: writing below the image's /lib would create a
  // directory there that hides the link, and with it the libraries.
  if (!opts.sshSocket) {
    for (const char* dir : {"/usr/lib/systemd/system", "/lib/systemd/system"})
      if (fs::exists(std::string(dir) + "/ssh.socket") && fs::canonical(dir) == dir)
        VORL_CHECK(whiteout(image + dir + "/ssh.socket"));
  }
  VORL_CHECK(writeFile(sim + "/state/upgradable", std::to_string(opts.upgradable) + "\n", 0666));
  if (opts.livepatch) {
    VORL_CHECK(writeFile(sim + "/state/snaps", "canonical-livepatch\n", 0666));
    VORL_CHECK(writeFile(sim + "/state/pro-livepatch", "enabled\n", 0666));
  }
  VORL_CHECK(writeFile(sim + "/state/hostname", opts.hostname + "\n", 0666));
  return core::Ok();
}

// The mounts below mnt/root, in order (mount --all --fstab).
std::string fstab(const std::string& m) {
  // The order counts: the overlay comes first, and the other file systems are mounted on
  // directories inside it. The directories named below `m` are those that buildSeed() lays out.
  const std::string r = m + "/root";
  std::string t;
  auto line = [&](const std::string& what, const std::string& where, const std::string& type,
                  const std::string& o) { t += what + " " + where + " " + type + " " + o + " 0 0\n"; };
  // Of the lower layers the leftmost is on top, so the image covers the real root. Writes go to
  // `upper` and leave both layers alone, which is what lets ChangedFiles() find them. Overlayfs
  // needs `work` on the same file system as `upper`.
  line("simhost", r, "overlay", "lowerdir=" + m + "/image:/,upperdir=" + m + "/upper,workdir=" + m + "/work");
  line("proc", r + "/proc", "proc", "nosuid,nodev,noexec");
  // Many settings outside /proc/sys/net belong to the one shared kernel, so a write from the host
  // would change the real machine.
  line(r + "/proc/sys", r + "/proc/sys", "none", "bind,ro");
  line(r + "/proc/sys/net", r + "/proc/sys/net", "none", "bind");
  // Files of /proc that reach the real machine's memory, kernel log or keys.
  for (const char* f : {"kcore", "kmsg", "keys", "timer_list", "sysrq-trigger"})
    if (fs::exists(std::string("/proc/") + f)) line("/dev/null", r + "/proc/" + f, "none", "bind");
  // Read-only because it shows the devices and the kernel of the real machine.
  line("sysfs", r + "/sys", "sysfs", "ro,nosuid,nodev,noexec");
  // A directory of the host's own instead of the real /dev, so the real machine's disks and other
  // devices have no nodes in it.
  line(m + "/dev", r + "/dev", "none", "bind");
  // A separate instance, so terminals of the real machine do not appear. ptmxmode opens the
  // instance's own ptmx, to which the /dev/ptmx link from buildSeed() leads.
  line("devpts", r + "/dev/pts", "devpts", "newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec");
  line("shm", r + "/dev/shm", "tmpfs", "mode=1777,nosuid,nodev");
  line("run", r + "/run", "tmpfs", "mode=0755,nosuid,nodev,size=64m");
  line("tmp", r + "/tmp", "tmpfs", "mode=1777,nosuid,nodev");
  // Has to follow the tmpfs on /run, which would cover it otherwise. That tmpfs starts empty, so
  // the option creates the mount point.
  line(m + "/sim", r + "/run/simhost", "none", "bind,X-mount.mkdir");
  // Lets ChangedFiles() look at the raw layer. It is read-only because the upper directory of a
  // mounted overlay must not be changed behind its back.
  line(m + "/upper", r + "/run/simhost/upper", "none", "bind,ro");
  return t;
}

core::Status buildSeed(const std::string& seed) {
  // Creates the directories that fstab() names, including mount points such as dev/pts and
  // sim/upper, which must exist before something is mounted on them.
  for (const char* d : {"upper", "work", "root", "image", "sim/upper", "sim/state/systemd/system", "sim/fail",
                        "sim/web", "sim/hooks", "dev/pts", "dev/shm"}) {
    std::error_code ec;
    fs::create_directories(seed + "/" + d, ec);
  }
  // The stubs run as whichever user calls them, so these directories are open to all. chmod() is
  // needed because the umask trims the mode of newly created ones.
  for (const char* d : {"sim", "sim/state", "sim/state/systemd", "sim/state/systemd/system", "sim/fail",
                        "sim/web", "sim/hooks"})
    ::chmod((seed + "/" + d).c_str(), 0777);
  VORL_CHECK(writeFile(seed + "/sim/calls.log", "", 0666));
  VORL_CHECK(symlinkAt("pts/ptmx", seed + "/dev/ptmx"));
  VORL_CHECK(symlinkAt("/proc/self/fd", seed + "/dev/fd"));
  VORL_CHECK(symlinkAt("/proc/self/fd/0", seed + "/dev/stdin"));
  VORL_CHECK(symlinkAt("/proc/self/fd/1", seed + "/dev/stdout"));
  VORL_CHECK(symlinkAt("/proc/self/fd/2", seed + "/dev/stderr"));
  return core::Ok();
}

// A command that ran and failed is not an error here: the result then holds a value with a
// non-zero status, so callers check both. Without `env` the command's environment setting stays
// unset, and `limit` bounds the running time.
core::Result<core::RunResult> run(const std::vector<std::string>& argv,
                                  std::optional<std::string> input = std::nullopt,
                                  std::optional<std::vector<std::string>> env = std::nullopt,
                                  std::chrono::seconds limit = std::chrono::seconds(120)) {
  core::Command cmd;
  cmd.argv = argv;
  cmd.env = std::move(env);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
  auto r = core::Run(ctx, cmd, std::move(input));
  cancel();
  return r;
}

// For setup steps that have to succeed: a failed start and a non-zero exit both become an error,
// the latter with the whole command line and its stderr. `argv` must not be empty.
core::Status runOk(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (!r) return core::Fail(core::Wrap(argv[0], r.error()));
  if (!r->status.Success()) {
    std::string all;
    for (const auto& a : argv) all += a + " ";
    return core::Fail(core::NewError("{}: {}: {}", all, r->status.String(), r->err));
  }
  return core::Ok();
}

Result toResult(const core::RunResult& r) {
  Result out;
  // A negative code means there was no normal exit; the signal is then reported as a shell does,
  // so SIGKILL (9) gives 137.
  out.exitCode = r.status.code >= 0 ? r.status.code : 128 + r.status.signal;
  out.out = r.out;
  out.err = r.err;
  return out;
}

pid_t firstChild(pid_t pid) {
  // The kernel lists the children of each thread; this is the list of the main one. With no child,
  // or no such process, nothing is read and the result stays -1.
  std::istringstream in(readText(fmt::format("/proc/{}/task/{}/children", pid, pid)));
  pid_t child = -1;
  in >> child;
  return child;
}

// The process whose namespaces are this machine's own: init when we may
// look at it, else the kernel's thread creator (always in the first
// namespaces), else this process.
std::string machineProc() {
  // Worked out once per process, since the answer does not change while the tests run.
  static const std::string proc = [] {
    std::error_code ec;
    if (!fs::read_symlink("/proc/1/ns/net", ec).empty()) return std::string("/proc/1");
    // The name is checked because inside a PID namespace number 2 can be any process.
    if (readText("/proc/2/comm") == "kthreadd\n" && !fs::read_symlink("/proc/2/ns/net", ec).empty())
      return std::string("/proc/2");
    return std::string("/proc/self");
  }();
  return proc;
}

// An exited child that nobody has reaped still accepts signal 0, so its state is checked too. In
// /proc/PID/stat the state letter follows the name in parentheses, and Z means zombie. Without
// this, Start() would wait out its deadline for an init that has already failed.
bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0 &&
         readText(fmt::format("/proc/{}/stat", pid)).find(") Z ") == std::string::npos;
}

}  // namespace

// Values that may contain spaces are quoted, because shell scripts source this file; the code name
// and the id are single words.
std::string OsReleaseText(Os os) {
  const OsPreset p = preset(os);
  std::string t = fmt::format(
      "PRETTY_NAME=\"{}\"\nNAME=\"{}\"\nVERSION_ID=\"{}\"\nVERSION=\"{}\"\nVERSION_CODENAME={}\nID={}\n",
      p.prettyName, p.name, p.versionId, p.version, p.codename, p.id);
  if (p.id == "ubuntu")
    t +=
        fmt::format("ID_LIKE=debian\nHOME_URL=\"https://www.ubuntu.com/\"\nUBUNTU_CODENAME={}\n", p.codename);
  else
    t += "HOME_URL=\"https://www.debian.org/\"\n";
  return t;
}

// Arguments are joined without quoting, so one argument "a b" and two arguments a and b look
// alike. Compare `args` where that matters.
std::string StubCall::Line() const {
  std::string s = tool;
  for (const auto& a : args) s += " " + a;
  return s;
}

// ---- Host -------------------------------------------------------------------------

std::string Host::Unavailable() {
  // The checks run once per process and later calls get the same answer; empty text means that
  // hosts can be started. The cheap checks come first and the trial run of unshare last.
  static const std::string why = [] {
    if (::geteuid() != 0)
      return std::string("the simulated host needs root (namespaces, overlay mounts, sshd)");
    for (const char* prog : {"unshare", "setpriv", "nsenter", "ip", "ss", "ssh", "ssh-keygen"})
      if (!core::LookPath(prog)) return fmt::format("the simulated host needs {}", prog);
    if (!fs::exists("/usr/sbin/sshd"))
      return std::string("the simulated host needs /usr/sbin/sshd (openssh-server)");
    // Lines read "nodev", a tab and the name, so the tab and the newline make sure that the whole
    // name matches.
    if (readText("/proc/filesystems").find("\toverlay\n") == std::string::npos)
      return std::string("the kernel has no overlay file system");
    // No network namespace here: freeing one takes the kernel a while, and
    // the first host would wait for it.
    auto r =
        run({"unshare", "--mount", "--uts", "--ipc", "--pid", "--fork", "--propagation", "private", "true"});
    if (!r || !r->status.Success())
      return fmt::format("cannot create namespaces: {}", r ? r->err : r.error().message());
    return std::string();
  }();
  return why;
}

core::Result<std::unique_ptr<Host>> Host::Start(const Options& opts) {
  if (auto why = Unavailable(); !why.empty()) return core::Fail(why);
  // Owned by the pointer from the beginning: on any early return below, the destructor runs
  // Stop(), which ends whatever was started and drops the temporary directory.
  std::unique_ptr<Host> h(new Host());
  h->network_ = opts.network;
  h->bounding_ = kBoundingSet;
  h->dir_ = std::make_unique<sshtest::TempDir>("vorl-simhost-");
  const std::string cfg = h->dir_->path();
  const std::string seed = cfg + "/seed";
  const std::string image = seed + "/image";

  VORL_CHECK(buildSeed(seed));
  // The client key comes before the image, which takes its public half into each authorized_keys
  // file.
  const std::string clientPub = VORL_TRY(sshtest::GenerateKey(cfg + "/client_ed25519", "vorl-test"));
  VORL_CHECK(buildImage(image, opts, clientPub, seed + "/sim"));
  // Follows buildImage(), which has created the image's /etc/ssh by now.
  h->hostPub_ =
      VORL_TRY(sshtest::GenerateKey(image + "/etc/ssh/ssh_host_ed25519_key", "root@" + opts.hostname));
  VORL_CHECK(writeFile(cfg + "/fstab", fstab(cfg + "/mnt"), 0644));
  // The host name and the port list are quoted as single shell words; two ports stay one value
  // that way. The capability list is the same one Exec() applies.
  VORL_CHECK(writeFile(
      cfg + "/config",
      fmt::format("SIMHOST_HOSTNAME={}\nSIMHOST_SSH_PORTS={}\nSIMHOST_BOUNDING={}\n",
                  shellQuote(opts.hostname), shellQuote(fmt::format("{}", fmt::join(sshPorts(opts), " "))),
                  shellQuote(kBoundingSet)),
      0644));
  std::error_code ec;
  fs::create_directories(cfg + "/mnt", ec);

  // The host dies with this process: setpriv gives unshare a parent-death
  // signal, and unshare kills the host's PID 1 when it ends.
  int logFd = ::open((cfg + "/init.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  core::Command cmd;
  // --pid affects only children of unshare, hence --fork: the first child becomes PID 1 of the
  // host. Private propagation keeps the host's mounts from appearing on the real machine.
  cmd.argv = {"setpriv",
              "--pdeathsig",
              "KILL",
              "--",
              "unshare",
              "--mount",
              "--uts",
              "--ipc",
              "--net",
              "--pid",
              "--fork",
              "--kill-child",
              "--propagation",
              "private",
              "--",
              "bash",
              kStubDir + "/host-init",
              cfg};
  // Both streams share one log, which is quoted in the error when the host does not come up.
  cmd.out = core::Stdio::Fd(logFd);
  cmd.err = core::Stdio::Fd(logFd);
  // Keeps a Ctrl+C meant for the test program from reaching the host directly, so Stop() can end
  // it in order.
  cmd.new_process_group = true;
  auto proc = core::Process::Start(cmd);
  ::close(logFd);
  if (!proc) return core::Fail(core::Wrap("starting the host", proc.error()));
  // Handed to the Host before the wait below, so a failed start is cleaned up as well.
  h->unshare_.emplace(std::move(*proc));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string status;
  while (true) {
    status = readText(cfg + "/status");
    // Readiness is looked at before the failure cases, so a host that became ready at the last
    // moment still counts.
    if (status.find("ready") != std::string::npos) break;
    // Besides a reported failure, the end of unshare and the deadline stop the wait; the first of
    // these spares a broken start the full 30 seconds.
    if (status.find("failed") != std::string::npos || !alive(h->unshare_->Pid()) ||
        std::chrono::steady_clock::now() > deadline)
      return core::Fail(core::NewError("the host did not start: {}{}", status, readText(cfg + "/init.log")));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The number under which the real machine sees the host's PID 1. nsenter, hostPath() and Stop()
  // all work with it.
  h->initPid_ = firstChild(h->unshare_->Pid());
  if (h->initPid_ <= 0) return core::Fail("the host started but its PID 1 is gone");
  // /var/run is /run, a tmpfs of the host: written now that it exists.
  if (opts.rebootRequired)
    VORL_CHECK(h->WriteFile("/run/reboot-required", "*** System restart required ***\n"));

  if (opts.network == Network::kVeth) {
    // This process only keeps the client's network namespace in existence. Its PID is the handle
    // by which InClient() enters that namespace.
    core::Command holder;
    holder.argv = {"setpriv", "--pdeathsig", "KILL", "--", "unshare", "--net", "--", "sleep", "infinity"};
    holder.new_process_group = true;
    h->clientHolder_.emplace(VORL_TRY(core::Process::Start(holder)));
    // unshare has switched namespaces once it has become sleep.
    for (int i = 0; i < 1000 && readText(fmt::format("/proc/{}/comm", h->clientHolder_->Pid())) != "sleep\n";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string clientNs = fmt::format("--net=/proc/{}/ns/net", h->clientHolder_->Pid());
    const std::string hostNs = fmt::format("--net=/proc/{}/ns/net", h->initPid_);
    // Both ends are created inside the namespaces: the real machine's
    // network never holds an interface of the host, even for a moment.
    VORL_CHECK(runOk({"nsenter", clientNs, "ip", "link", "add", "eth0", "type", "veth", "peer", "name",
                      "eth0", "netns", std::to_string(h->initPid_)}));
    // Both ends take an address from a range reserved for documentation, in the same subnet, so no
    // route has to be added.
    VORL_CHECK(runOk({"nsenter", clientNs, "sh", "-c",
                      "ip link set lo up && ip addr add 203.0.113.1/24 dev eth0 && ip link set eth0 up"}));
    VORL_CHECK(runOk(
        {"nsenter", hostNs, "sh", "-c", "ip addr add 203.0.113.10/24 dev eth0 && ip link set eth0 up"}));
  }
  return h;
}

Host::~Host() { Stop(); }

// May be called more than once, and the destructor does call it again: each part is skipped once
// it has been reset. After it, the host's files can no longer be read.
void Host::Stop() {
  // Killing PID 1 makes the kernel kill every process of the host's PID
  // namespace; the namespaces, mounts and interfaces go with the last one.
  // unshare, its parent, reaps it and then exits: it is not killed first, or
  // PID 1 would be left to this machine's init to reap.
  if (initPid_ > 0) ::kill(initPid_, SIGKILL);
  if (unshare_) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    (void)unshare_->Wait(ctx);  // SIGKILL when it takes longer
    cancel();
    unshare_.reset();
  }
  // Here the process is killed directly: setpriv and unshare have replaced themselves with sleep,
  // so there is no child to look after.
  if (clientHolder_) {
    (void)clientHolder_->Signal(SIGKILL);
    (void)clientHolder_->Wait();
    clientHolder_.reset();
  }
  initPid_ = -1;
  // Goes last, because the host's mounts use this directory until its last process has ended.
  dir_.reset();
}

std::string Host::address() const { return network_ == Network::kVeth ? "203.0.113.10" : "127.0.0.1"; }

// The key lies in the temporary directory, so this must not be called after Stop().
std::string Host::clientKey() const { return dir_->file("client_ed25519"); }

std::vector<std::string> Host::SshArgs(const std::string& user) const {
  return sshtest::TestClientArgs(clientKey(), kSshPort, user + "@" + address());
}

// Prefixes a command so that it runs where the host's address is reachable. Only the network
// namespace changes; program and files, such as the client key, are still the real machine's.
std::vector<std::string> Host::InClient(const std::vector<std::string>& argv) const {
  // Without a veth pair the client shares the host's own namespace, where the loopback address
  // leads to the host's sshd and not to one of the real machine.
  pid_t ns = network_ == Network::kVeth && clientHolder_ ? clientHolder_->Pid() : initPid_;
  std::vector<std::string> out = {"nsenter", fmt::format("--net=/proc/{}/ns/net", ns), "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

core::Result<Result> Host::Ssh(const std::string& user, const std::string& command,
                               std::optional<std::string> input) const {
  // Comes first so that a stale PID cannot send the connection to the real machine's sshd.
  VORL_CHECK(checkIsolated());
  auto argv = SshArgs(user);
  argv.insert(argv.begin(), "ssh");
  argv.push_back(command);
  auto r = VORL_TRY(run(InClient(argv), std::move(input)));
  // A failing remote command is an ordinary result with its exit code. ssh reports its own
  // failures, such as a refused login, as 255.
  return toResult(r);
}

core::Status Host::checkIsolated() const {
  // Rejects 1 as well as the unset values, since that number is the init of the machine itself.
  if (initPid_ <= 1) return core::Fail("the host is not running");
  // A PID 1 that died and whose number was reused would lead into this
  // machine's own namespaces: refuse unless all of them differ from init's.
  for (const char* ns : {"mnt", "net", "pid", "uts"}) {
    // The link text names the namespace by type and inode, so equal texts mean the same namespace.
    // A link that cannot be read counts as not isolated. This process is compared too, because it
    // may itself live in namespaces other than the machine's.
    std::error_code e1, e2, e3;
    auto host = fs::read_symlink(fmt::format("/proc/{}/ns/{}", initPid_, ns), e1);
    auto machine = fs::read_symlink(fmt::format("{}/ns/{}", machineProc(), ns), e2);
    auto self = fs::read_symlink(fmt::format("/proc/self/ns/{}", ns), e3);
    if (e1 || e2 || e3 || host == machine || host == self)
      return core::Fail(
          core::NewError("process {} is not the simulated host (its {} namespace)", initPid_, ns));
  }
  return core::Ok();
}

core::Result<Result> Host::Exec(const std::string& command, std::optional<std::string> input) const {
  VORL_CHECK(checkIsolated());
  // Entering the namespaces does not reduce privileges: the command would keep the capabilities of
  // the test process, so setpriv takes the forbidden ones out of the bounding set first. -r and -w
  // move to the host's root, hence setpriv and sh are already looked up there.
  std::vector<std::string> argv = {
      "nsenter", "-t",      std::to_string(initPid_), "-m",      "-u", "-i",      "-n", "-p",   "-r", "-w",
      "--",      "setpriv", "--bounding-set",         bounding_, "--", "/bin/sh", "-c", command};
  // A fixed environment, so that nothing of the test process's own variables reaches the command.
  std::vector<std::string> env = {std::string("PATH=") + kHostPath,
                                  "HOME=/root",
                                  "USER=root",
                                  "LOGNAME=root",
                                  "LANG=C.UTF-8",
                                  "TERM=dumb",
                                  "SHELL=/bin/bash"};
  auto r = VORL_TRY(run(argv, std::move(input), env));
  return toResult(r);
}

// The kernel resolves this link in the mount namespace of the host's PID 1, so the overlay and the
// tmpfs mounts show as the host sees them. `path` must start with a slash. Absolute symlinks on
// the way resolve against the caller's root, so name the real location: /run, not /var/run.
std::string Host::hostPath(const std::string& path) const {
  return fmt::format("/proc/{}/root{}", initPid_, path);
}

std::optional<std::string> Host::ReadFile(const std::string& path) const {
  // No value is returned both for a stopped host and for a file that cannot be read.
  if (initPid_ <= 0) return std::nullopt;
  return sshtest::ReadText(hostPath(path));
}

core::Status Host::WriteFile(const std::string& path, const std::string& content, unsigned mode) const {
  if (initPid_ <= 0) return core::Fail("the host is not running");
  // The write goes through the merged view, so a file in /etc turns up in ChangedFiles(), while
  // one in /run, a tmpfs, does not. An existing file is replaced by a new one that belongs to the
  // test's user.
  return writeFile(hostPath(path), content, mode);
}

// Walks the upper layer, where overlayfs keeps whatever differs from the layers below, and
// compares each entry with those layers to tell added from modified. Contents are not compared: a
// file rewritten with the same text, or with only its mode changed, counts as modified.
std::vector<Change> Host::ChangedFiles() const {
  std::vector<Change> out;
  if (initPid_ <= 0) return out;
  const std::string upper = hostPath("/run/simhost/upper");
  const std::string image = dir_->file("seed/image");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(upper, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Cutting off the prefix leaves the path as the host knows it, with its leading slash.
    const std::string rel = it->path().string().substr(upper.size());
    if (isBookkeeping(rel)) {
      // Without this the walk would go on into the directory and test each entry below it.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    // The host keeps running during the walk, so an entry may be gone by now.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    struct stat below {};
    // The two lower layers are the image and the real root, so a path found in either was there
    // before the host started.
    const bool existed = ::lstat((image + rel).c_str(), &below) == 0 || ::lstat(rel.c_str(), &below) == 0;
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) {
      out.push_back({rel, Change::Kind::kDeleted});
    } else if (S_ISDIR(st.st_mode)) {
      // A directory that existed is in the upper layer merely because something below it changed,
      // so it is not reported. Creating /etc/new/a lists /etc/new and /etc/new/a, but not /etc.
      if (!existed) out.push_back({rel, Change::Kind::kAdded});
    } else {
      out.push_back({rel, existed ? Change::Kind::kModified : Change::Kind::kAdded});
    }
  }
  std::sort(out.begin(), out.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
  return out;
}

// Reads the log the stubs append to, one JSON object per line, and returns the calls in the order
// of the log. A missing log gives an empty list.
std::vector<StubCall> Host::StubCalls() const {
  std::vector<StubCall> calls;
  for (const auto& line : splitLines(ReadFile("/run/simhost/calls.log").value_or(""))) {
    if (line.empty()) continue;
    StubCall c;
    // With exceptions switched off, a malformed line yields a discarded value.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      // The raw line is kept under the tool name "?", so a damaged entry is visible to the test
      // and not lost.
      c.tool = "?";
      c.args = {line};
    } else {
      c.tool = j.value("tool", "");
      c.user = j.value("user", "");
      c.failed = j.value("failed", false);
      for (const auto& a : j.value("args", nlohmann::json::array())) c.args.push_back(a.get<std::string>());
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

std::vector<std::string> Host::StubLines(const std::string& tool) const {
  std::vector<std::string> lines;
  for (const auto& c : StubCalls())
    if (c.tool == tool) lines.push_back(c.Line());
  return lines;
}

// Empties the file in place. Replacing it would lose the open mode that lets stubs of any user
// write to it.
void Host::ClearStubCalls() const { (void)::truncate(hostPath("/run/simhost/calls.log").c_str(), 0); }

std::string Host::SshdLog() const { return ReadFile("/run/simhost/sshd.log").value_or(""); }

core::Status Host::FailNext(const std::string& tool, const Failure& f) const {
  // The name becomes a file name below the fail directory, so it must be a single path component.
  if (tool.empty() || tool.find('/') != std::string::npos)
    return core::Fail(core::NewError("bad tool name {:?}", tool));
  // A newline in argsContain would shift what follows it, while stderrText is last and may have
  // several lines. A second call for the same tool overwrites the first.
  return WriteFile("/run/simhost/fail/" + tool,
                   fmt::format("{}\n{}\n{}", f.exitCode, f.argsContain, f.stderrText), 0666);
}

// Maps a URL to a file below the web directory by host and path. The scheme is dropped, so http
// and https share one body, and a query string stays part of the file name.
core::Status Host::ServeUrl(const std::string& url, const std::string& body) const {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return core::Fail(core::NewError("not a URL: {}", url));
  std::string rest = url.substr(scheme + 3);
  auto slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  // A path that ends in a slash cannot be a file name: host h with path /a/ is stored as
  // h/a/index, and host h without a path as h/index.
  if (path.ends_with("/")) path += "index";
  if (host.empty() || host.find("..") != std::string::npos || path.find("/../") != std::string::npos)
    return core::Fail(core::NewError("unsupported URL: {}", url));
  return WriteFile("/run/simhost/web/" + host + path, body, 0644);
}

core::Status Host::OnUnitStart(const std::string& unit, const std::string& script) const {
  // The file name consists of unit and event, so each unit has one start hook and a later call
  // replaces it. The interpreter line and the mode make it executable by itself.
  return WriteFile("/run/simhost/hooks/" + unit + ".start", "#!/bin/sh\n" + script + "\n", 0755);
}

core::Status Host::OnUnitStop(const std::string& unit, const std::string& script) const {
  return WriteFile("/run/simhost/hooks/" + unit + ".stop", "#!/bin/sh\n" + script + "\n", 0755);
}

// ---- MachineFingerprint ---------------------------------------------------------

namespace {
// Take() and Diff() recognise the item by this text, and saved fingerprints contain it, so
// changing it makes older files differ.
constexpr const char* kClockItem = "wall clock minus time since boot (s)";
}  // namespace

// Collects named texts, to be compared name by name in Diff(). Nothing here stops on an error: an
// unreadable file becomes empty text and a failed command becomes its message, so a condition that
// stays the same before and after the tests shows no difference.
MachineFingerprint MachineFingerprint::Take() {
  MachineFingerprint fp;
  auto add = [&](const std::string& what, const std::string& value) { fp.items.emplace_back(what, value); };
  for (const char* f :
       {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/subuid", "/etc/subgid",
        "/etc/hostname", "/etc/hosts", "/etc/sudoers", "/etc/ssh/sshd_config", "/etc/nsswitch.conf",
        "/etc/sysctl.conf", "/etc/ufw/ufw.conf", "/etc/ufw/before.rules"})
    add(f, readText(f));
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  // The array starts out zeroed and its last byte is not offered to gethostname(), so even a name
  // that was cut is terminated.
  add("hostname", name);
  // Directory listings (names and link targets) of places that decide what
  // runs at boot or who may use sudo.
  for (const char* dir : {"/etc/sudoers.d", "/etc/systemd/system", "/etc/sysctl.d", "/etc/modules-load.d",
                          "/etc/rc2.d", "/etc/rc3.d", "/etc/rcS.d", "/var/lib/systemd/linger", "/home"}) {
    std::string listing;
    std::error_code ec;
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string e = it->path().string();
      // The target is part of the entry, so a link that is pointed elsewhere shows as a change.
      if (it->is_symlink(ec)) e += " -> " + fs::read_symlink(it->path(), ec).string();
      entries.push_back(e);
      // Entries at depth 0, 1 and 2 are listed and nothing deeper; below /home that is a user's
      // directory and two levels inside it.
      if (it.depth() >= 2) it.disable_recursion_pending();
    }
    // The order of a directory walk is unspecified, and unsorted lists could differ without any
    // change.
    std::sort(entries.begin(), entries.end());
    add(std::string("listing of ") + dir, joinLines(entries));
  }
  // Firewall rules and interfaces of the machine's own network namespace,
  // whatever namespace this process is in.
  auto inRealNet = [&](const std::vector<std::string>& argv) {
    std::vector<std::string> a = {"nsenter", "--net=" + machineProc() + "/ns/net", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    auto r = run(a);
    // The failure text becomes the value, so a tool that cannot run here does not abort the
    // fingerprint.
    if (!r) return "failed: " + r.error().message();
    if (!r->status.Success()) return "failed: " + r->status.String() + ": " + r->err;
    std::string out;
    for (const auto& l : splitLines(r->out))
      if (!l.starts_with("#")) out += l + "\n";  // iptables-save's time-stamped comments
    return out + r->err;
  };
  if (core::LookPath("iptables-save")) {
    add("iptables rules", inRealNet({"iptables-save"}));
    add("ip6tables rules", inRealNet({"ip6tables-save"}));
  }
  add("network interfaces", inRealNet({"ip", "-o", "link", "show"}));
  add("net.ipv4.ip_forward", readText("/proc/sys/net/ipv4/ip_forward"));
  // The wall clock against the time since boot: setting the clock moves it.
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  add(kClockItem, std::to_string(real.tv_sec - boot.tv_sec));
  // Service daemons the provisioning steps start on a host, run by this
  // machine itself: processes of simulated hosts (other PID namespaces) do
  // not count.
  std::vector<std::string> daemons;
  std::error_code ec;
  const std::string machinePidNs = fs::read_symlink(machineProc() + "/ns/pid", ec).string();
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    // Only the numeric entries of /proc are processes.
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::error_code nsErr;
    // A process that has ended meanwhile has no link to read; its empty text does not match, so it
    // is skipped.
    if (fs::read_symlink(e.path() / "ns" / "pid", nsErr).string() != machinePidNs) continue;
    std::string comm = readText(e.path().string() + "/comm");
    if (!comm.empty()) comm.pop_back();
    // The kernel cuts these names to 15 characters, which is exactly the length of
    // "fail2ban-server". A longer name would have to be entered in its shortened form.
    static const std::set<std::string> watched = {"fail2ban-server", "caddy", "tailscaled", "incusd"};
    if (watched.count(comm)) daemons.push_back(comm);
  }
  // Names are not merged, so a second instance of a daemon that already ran is noticed too.
  std::sort(daemons.begin(), daemons.end());
  add("service daemons", joinLines(daemons));
  return fp;
}

std::vector<std::string> MachineFingerprint::Diff(const MachineFingerprint& later) const {
  std::vector<std::string> diffs;
  // Only for looking items up by name. The loop below follows this fingerprint's own items, so one
  // that exists in `later` alone is not reported.
  std::map<std::string, std::string> now(later.items.begin(), later.items.end());
  for (const auto& [what, value] : items) {
    // The clock item is compared as a number with five seconds of tolerance: 1000 against 1005
    // passes, 1000 against 1006 is reported.
    auto it = now.find(what);
    // The clock's offset drifts by a second now and then.
    if (what == kClockItem && it != now.end() &&
        std::abs(std::atoll(value.c_str()) - std::atoll(it->second.c_str())) <= 5)
      continue;
    if (it == now.end() || it->second != value)
      diffs.push_back(fmt::format("{} changed:\n--- before\n{}\n--- after\n{}", what, value,
                                  it == now.end() ? "(missing)" : it->second));
  }
  return diffs;
}

core::Status MachineFingerprint::Save(const std::string& path) const {
  nlohmann::json j = nlohmann::json::array();
  // Each item becomes an array of two strings, the form that Load() insists on. An array keeps the
  // order of the items.
  for (const auto& [what, value] : items) j.push_back({what, value});
  // Readable by the owner only, because the values include the contents of /etc/shadow.
  return writeFile(path, j.dump(1) + "\n", 0600);
}

core::Result<MachineFingerprint> MachineFingerprint::Load(const std::string& path) {
  auto text = sshtest::ReadText(path);
  if (!text) return core::Fail(core::NewError("reading {}: cannot open", path));
  auto j = nlohmann::json::parse(*text, nullptr, false);
  // Covers malformed JSON as well, since the discarded value that parse() then returns is no
  // array.
  if (!j.is_array()) return core::Fail(core::NewError("reading {}: not a fingerprint", path));
  MachineFingerprint fp;
  for (const auto& item : j) {
    // One wrong entry rejects the whole file: a partly loaded fingerprint would leave out items
    // from the comparison unnoticed.
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string())
      return core::Fail(core::NewError("reading {}: not a fingerprint", path));
    fp.items.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return fp;
}

void MachineGuard::SetUp() { before_ = MachineFingerprint::Take(); }

void MachineGuard::TearDown() {
  // Without a SetUp() there is nothing to compare with.
  if (!before_) return;
  // Takes the second fingerprint once and reports each difference as a separate, non-fatal
  // failure, so a single run shows them all.
  for (const auto& d : before_->Diff(MachineFingerprint::Take()))
    ADD_FAILURE() << "the real machine was changed: " << d;
}

}  // namespace vorl::simhost
