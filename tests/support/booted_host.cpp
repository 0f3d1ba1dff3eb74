/*
 * Boots systemd in an nspawn container for tests and runs commands on it, from inside or over SSH.
 * Start gets the cached root, writes an image layer for this host, joins two network namespaces
 * with a veth pair, launches the init script and waits for the boot. The host's own files sit in
 * one temporary directory, whose status file shows the waiting code how far the boot has come.
 * Exec enters through the host's init process, and the file and URL helpers build on it, while Ssh
 * comes in from the client namespace. Stop, which the destructor calls too, takes everything down
 * again.
 */
#include "booted_host.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "core/strings.h"

namespace vorl::booted {

namespace fs = std::filesystem;

namespace {

const std::string kRootDir = std::string(VORL_SOURCE_DIR) + "/tests/support/booted-root";
const std::string kStubDir = std::string(VORL_SOURCE_DIR) + "/tests/support/booted-stubs";
const std::string kSimStubDir = std::string(VORL_SOURCE_DIR) + "/tests/support/simhost-stubs";

// A file that is missing or cannot be read gives an empty string. The /proc readers rely on this,
// as a process may go away between two reads.
std::string readText(const std::string& path) { return sshtest::ReadText(path).value_or(""); }

// A quote inside the text closes the quoting, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shellQuote(const std::string& s) { return "'" + core::ReplaceAll(s, "'", "'\\''") + "'"; }

// A command that ran and failed is not an error here: its exit status comes back in the result,
// and callers must look at it. An error means there is no result at all.
core::Result<core::RunResult> run(const std::vector<std::string>& argv,
                                  std::optional<std::string> input = std::nullopt,
                                  std::chrono::seconds limit = std::chrono::seconds(120)) {
  core::Command cmd;
  cmd.argv = argv;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
  auto r = core::Run(ctx, cmd, std::move(input));
  cancel();
  return r;
}

core::Status runOk(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (!r) return core::Fail(core::Wrap(argv[0], r.error()));
  if (!r->status.Success())
    return core::Fail(core::NewError("{}: {}: {}", core::Join(argv, " "), r->status.String(), r->err));
  return core::Ok();
}

core::Status put(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  sshtest::WriteText(path, text, static_cast<unsigned>(mode));
  if (readText(path) != text) return core::Fail(core::NewError("writing {}", path));
  return core::Ok();
}

core::Status link(const std::string& target, const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  fs::create_symlink(target, path, ec);
  if (ec) return core::Fail(core::NewError("linking {}: {}", path, ec.message()));
  return core::Ok();
}

std::vector<pid_t> children(pid_t pid) {
  std::istringstream in(readText(fmt::format("/proc/{}/task/{}/children", pid, pid)));
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// The child of `pid` running `comm`, or -1.
pid_t childNamed(pid_t pid, const std::string& comm) {
  // comm ends in a newline and the kernel cuts it at 15 characters; systemd-nspawn, with 14, still
  // fits.
  for (pid_t c : children(pid))
    if (readText(fmt::format("/proc/{}/comm", c)) == comm + "\n") return c;
  return -1;
}

// A process that holds a fresh network namespace until it is killed (and
// dies with this process).
core::Result<core::Process> netnsHolder() {
  core::Command holder;
  // setpriv and unshare replace themselves with the next program, so one pid runs through the
  // chain and ends up as sleep.
  holder.argv = {"setpriv", "--pdeathsig", "KILL", "--", "unshare", "--net", "--", "sleep", "infinity"};
  holder.new_process_group = true;
  auto p = VORL_TRY(core::Process::Start(holder));
  // The name turns to sleep only after unshare has made the namespace. Before that, the pid's
  // ns/net entry still leads to this machine's network, and the interfaces would be set up there.
  for (int i = 0; i < 2000 && readText(fmt::format("/proc/{}/comm", p.Pid())) != "sleep\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return p;
}

// The image layer of one host: what makes it this test's host rather than
// the cached root.
core::Status buildImage(const std::string& image, const Options& opts, const std::string& clientPub) {
  VORL_CHECK(put(image + "/etc/hostname", opts.hostname + "\n"));
  std::string hosts = "127.0.0.1 localhost\n127.0.1.1 " + opts.hostname + "\n::1 localhost ip6-localhost\n";
  for (const auto& h : opts.hosts) hosts += h + "\n";
  VORL_CHECK(put(image + "/etc/hosts", hosts));
  // /etc/os-release is a link into /usr/lib in the root: the layer's file
  // stands in its place.
  VORL_CHECK(put(image + "/etc/os-release", opts.osRelease));
  VORL_CHECK(put(image + "/usr/lib/os-release", opts.osRelease));
  VORL_CHECK(put(image + "/etc/lsb-release",
                 "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=24.04\nDISTRIB_CODENAME=noble\n"
                 "DISTRIB_DESCRIPTION=\"Ubuntu 24.04.1 LTS\"\n"));
  VORL_CHECK(put(image + "/root/.ssh/authorized_keys", clientPub + "\n", fs::perms(0600)));
  // By default sshd ignores authorized_keys when the file, its directory or the home directory is
  // writable by group or others, so the modes are set rather than left to the umask.
  fs::permissions(image + "/root/.ssh", fs::perms(0700));
  fs::permissions(image + "/root", fs::perms(0700));

  // The simulated host's stubs, whole: incus, zfs and the served-URL curl
  // are used from there; _lib.sh keeps their calls in /run/simhost, which a
  // tmpfiles rule points at /var/lib/simhost so it outlives a reboot.
  std::error_code ec;
  fs::create_directories(image + "/usr/lib/simhost", ec);
  fs::copy(kSimStubDir, image + "/usr/lib/simhost/stubs", fs::copy_options::recursive, ec);
  if (ec) return core::Fail(core::NewError("copying the stubs: {}", ec.message()));
  VORL_CHECK(link("/usr/bin/curl", image + "/usr/lib/simhost/real/curl"));
  for (const char* d : {"state", "web", "fail"}) {
    fs::create_directories(image + "/var/lib/simhost/" + std::string(d), ec);
    fs::permissions(image + "/var/lib/simhost/" + std::string(d), fs::perms(0777));
  }
  fs::permissions(image + "/var/lib/simhost", fs::perms(0777));
  VORL_CHECK(put(image + "/var/lib/simhost/calls.log", "", fs::perms(0666)));
  VORL_CHECK(put(image + "/etc/tmpfiles.d/simhost.conf", readText(kStubDir + "/tmpfiles.conf")));

  // Booted-host stubs; why each is a stub is said in its file.
  fs::create_directories(image + "/usr/lib/booted", ec);
  fs::copy(kStubDir, image + "/usr/lib/booted", fs::copy_options::recursive, ec);
  if (ec) return core::Fail(core::NewError("copying the booted stubs: {}", ec.message()));
  // /usr/local/bin comes before /usr/bin in the PATH that Exec sets, so this stub is found first,
  // while the real curl stays at /usr/bin/curl for the link under simhost/real.
  VORL_CHECK(link("/usr/lib/booted/curl", image + "/usr/local/bin/curl"));
  VORL_CHECK(link("/usr/lib/booted/node", image + "/usr/bin/node"));
  VORL_CHECK(link("/usr/lib/simhost/stubs/incus", image + "/usr/bin/incus"));
  VORL_CHECK(link("/usr/lib/simhost/stubs/zfs", image + "/usr/sbin/zfs"));
  VORL_CHECK(link("/usr/lib/simhost/stubs/zfs", image + "/usr/sbin/zpool"));
  VORL_CHECK(link("/usr/lib/simhost/stubs/npm", image + "/usr/bin/npm"));
  for (const char* unit : {"incus.service", "incus.socket"})
    VORL_CHECK(put(image + "/etc/systemd/system/" + unit, readText(kStubDir + "/" + unit)));
  return core::Ok();
}

}  // namespace

std::string Host::Unavailable() {
  static const std::string why = [] {
    if (::geteuid() != 0) return std::string("the booted host needs root");
    for (const char* prog : {"systemd-nspawn", "debootstrap", "unshare", "setpriv", "nsenter", "ip", "ssh"})
      if (!core::LookPath(prog))
        return fmt::format("the booted host needs {} (scripts/install-deps installs it)", prog);
    // The tab and the newline make this match the whole name and not a part of another one.
    if (readText("/proc/filesystems").find("\toverlay\n") == std::string::npos)
      return std::string("the kernel has no overlay file system");
    return std::string();
  }();
  return why;
}

core::Result<std::string> Host::Root() {
  // The limit is half an hour instead of the usual two minutes because this call may have to build
  // the root. The script prints the root's path as its output.
  auto r = run({kRootDir + "/ensure"}, std::nullopt, std::chrono::seconds(1800));
  if (!r) return core::Fail(core::Wrap("building the booted root", r.error()));
  if (!r->status.Success()) return core::Fail(core::NewError("building the booted root: {}", r->err));
  return std::string(core::TrimSpace(r->out));
}

core::Result<std::unique_ptr<Host>> Host::Start(const Options& opts) {
  if (auto why = Unavailable(); !why.empty()) return core::Fail(why);
  const std::string root = VORL_TRY(Root());
  // From here on a failed step returns and destroys h, whose destructor stops whatever has been
  // started so far.
  std::unique_ptr<Host> h(new Host());
  h->dir_ = std::make_unique<sshtest::TempDir>("vorl-booted-");
  const std::string dir = h->dir_->path();
  const std::string clientPub = VORL_TRY(sshtest::GenerateKey(dir + "/client_ed25519", "vorl-test"));
  VORL_CHECK(buildImage(dir + "/image", opts, clientPub));
  std::error_code ec;
  fs::create_directories(dir + "/image/etc/ssh", ec);
  h->hostPub_ =
      VORL_TRY(sshtest::GenerateKey(dir + "/image/etc/ssh/ssh_host_ed25519_key", "root@" + opts.hostname));

  // The two network namespaces and the veth pair between them, made inside
  // them: this machine's network never holds an interface of the host.
  h->hostNet_.emplace(VORL_TRY(netnsHolder()));
  h->clientNet_.emplace(VORL_TRY(netnsHolder()));
  const std::string hostNs = "--net=" + h->hostNetns(), clientNs = "--net=" + h->clientNetns();
  // Both ends can be called eth0 because the peer is created directly in the host's namespace; in
  // a single one the names would clash.
  VORL_CHECK(runOk({"nsenter", clientNs, "ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0",
                    "netns", std::to_string(h->hostNet_->Pid())}));
  // No routes are added: the two addresses must share their first three numbers for the /24 to
  // connect them.
  VORL_CHECK(runOk({"nsenter", clientNs, "sh", "-c",
                    fmt::format("ip link set lo up && ip addr add {}/24 dev eth0 && ip link set eth0 up",
                                kClientAddress)}));
  VORL_CHECK(runOk(
      {"nsenter", hostNs, "sh", "-c",
       fmt::format("ip link set lo up && ip addr add {}/24 dev eth0 && ip link set eth0 up", kAddress)}));

  // The init script is given only the directory, so this file has to be there before the launch.
  // The quoting lets values with spaces or quotes pass through a shell unchanged.
  sshtest::WriteText(dir + "/config",
                     fmt::format("BOOTED_ROOT={}\nBOOTED_NETNS={}\nBOOTED_HOSTNAME={}\n", shellQuote(root),
                                 shellQuote(h->hostNetns()), shellQuote(opts.hostname)),
                     0644);
  // setpriv gives unshare a parent-death signal; unshare kills the
  // launcher, PID 1 of the namespace, and with it everything the host runs.
  const int logFd = ::open((dir + "/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  core::Command cmd;
  // unshare stays outside as the launcher and forks bash as PID 1 of the new PID namespace;
  // initPid counts on that chain. Private propagation keeps the script's mounts out of this
  // machine's mount table.
  cmd.argv = {"setpriv", "--pdeathsig",  "KILL",          "--",      "unshare", "--mount", "--pid",
              "--fork",  "--kill-child", "--propagation", "private", "--",      "bash",    kRootDir + "/init",
              dir};
  cmd.out = core::Stdio::Fd(logFd);
  cmd.err = core::Stdio::Fd(logFd);
  cmd.new_process_group = true;
  auto proc = core::Process::Start(cmd);
  ::close(logFd);
  if (!proc) return core::Fail(core::Wrap("starting the booted host", proc.error()));
  h->launcher_.emplace(std::move(*proc));
  VORL_CHECK(h->WaitForBoot(0, std::chrono::seconds(120)));
  return h;
}

Host::~Host() { Stop(); }

// The order matters: the host goes before the namespaces it uses, and the directory last, since
// the console log is written there until the host ends. Each member is reset, so a second call,
// such as the destructor's, finds nothing to do.
void Host::Stop() {
  if (launcher_) {
    // The launcher is PID 1 of the host's PID namespace: killing it takes
    // nspawn, the host's init and every process below them along.
    for (pid_t c : children(launcher_->Pid())) ::kill(c, SIGKILL);
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    (void)launcher_->Wait(ctx);
    cancel();
    launcher_.reset();
  }
  for (auto* p : {&hostNet_, &clientNet_}) {
    if (!*p) continue;
    (void)(*p)->Signal(SIGKILL);
    (void)(*p)->Wait();
    p->reset();
  }
  dir_.reset();
}

std::string Host::hostNetns() const { return fmt::format("/proc/{}/ns/net", hostNet_->Pid()); }
std::string Host::clientNetns() const { return fmt::format("/proc/{}/ns/net", clientNet_->Pid()); }

std::vector<std::string> Host::InClient(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"nsenter", "--net=" + clientNetns(), "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Walks down from unshare over bash and systemd-nspawn to the host's systemd. If a link is
// missing, as before the boot, the result is -1.
pid_t Host::initPid() const {
  if (!launcher_) return -1;
  for (pid_t shell : children(launcher_->Pid())) {
    const pid_t nspawn = childNamed(shell, "systemd-nspawn");
    if (nspawn > 0) return childNamed(nspawn, "systemd");
  }
  return -1;
}

int Host::boots() const {
  int n = 0;
  for (const auto& line : core::Split(readText(dir_->file("status")), "\n"))
    if (line.starts_with("boot ")) ++n;
  return n;
}

core::Result<simhost::Result> Host::Exec(const std::string& command, std::optional<std::string> input) const {
  const pid_t pid = initPid();
  if (pid <= 0) return core::Fail("the booted host is not running");
  // Enters the namespaces of init directly, so this needs neither sshd nor the network. env -i
  // drops the test's own environment, and the command sees only the variables given here.
  auto r = VORL_TRY(run({"nsenter", "--target", std::to_string(pid), "--all", "--", "/usr/bin/env", "-i",
                         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                         "USER=root", "LOGNAME=root", "LANG=C.UTF-8", "/bin/sh", "-c", command},
                        std::move(input)));
  simhost::Result out;
  // A command ended by a signal gets the shell's code: SIGKILL, signal 9, gives 137.
  out.exitCode = r.status.code >= 0 ? r.status.code : 128 + r.status.signal;
  out.out = r.out;
  out.err = r.err;
  return out;
}

core::Result<simhost::Result> Host::Ssh(const std::string& user, const std::string& command, int port,
                                        const std::string& key) const {
  std::vector<std::string> argv = {"ssh"};
  for (auto& a : sshtest::TestClientArgs(key.empty() ? clientKey() : key, port, user + "@" + address()))
    argv.push_back(std::move(a));
  argv.push_back(command);
  auto r = VORL_TRY(run(InClient(argv)));
  simhost::Result out;
  out.exitCode = r.status.code >= 0 ? r.status.code : 128 + r.status.signal;
  out.out = r.out;
  out.err = r.err;
  return out;
}

// An empty file gives an empty string; nullopt stands for a failed cat as well as for a host that
// is not running.
std::optional<std::string> Host::ReadFile(const std::string& path) const {
  auto r = Exec("cat -- " + shellQuote(path));
  if (!r || r->exitCode != 0) return std::nullopt;
  return r->out;
}

core::Status Host::WriteFile(const std::string& path, const std::string& content, unsigned mode) const {
  const std::string q = shellQuote(path);
  // The content goes in through standard input, so it needs no quoting and no argument limit
  // applies. {1:o} prints the mode in octal, which chmod expects: 0644 becomes 644.
  auto r = VORL_TRY(
      Exec(fmt::format("mkdir -p \"$(dirname {0})\" && cat > {0} && chmod {1:o} {0}", q, mode), content));
  if (r.exitCode != 0) return core::Fail(core::NewError("writing {} on the host: {}", path, r.err));
  return core::Ok();
}

core::Status Host::ServeUrl(const std::string& url, const std::string& body) const {
  // The url must have a scheme, since the cut is made three characters on from its colon. Host h
  // with path /a/ is stored as web/h/a/index, and h without a path as web/h/index.
  std::string rest = url.substr(url.find("://") + 3);
  std::string hostPart = rest.substr(0, rest.find('/'));
  std::string path = rest.find('/') == std::string::npos ? "/" : rest.substr(rest.find('/'));
  if (path.ends_with("/")) path += "index";
  return WriteFile("/var/lib/simhost/web/" + hostPart + path, body, 0644);
}

core::Status Host::waitUp(std::chrono::steady_clock::time_point deadline, bool sshd) const {
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    // is-system-running --wait returns once start-up is over. The first
    // boot also waits for the system sshd; after an install port 22 may lead
    // elsewhere, which is for the test to check.
    if (auto r = Exec(std::string("systemctl is-system-running --wait 2>&1; ") +
                      (sshd ? "ss -Hltn 'sport = :22' | grep -c LISTEN" : "echo 1"));
        r) {
      last = r->out;
      // Start-up is over in these states (maintenance: a unit the boot
      // needs failed, which the caller sees). Anything else, such as no bus
      // yet right after the init started, is a host still booting.
      const auto lines = core::Split(core::TrimSpace(r->out), "\n");
      const bool up =
          !lines.empty() && (lines[0] == "running" || lines[0] == "degraded" || lines[0] == "maintenance");
      // The first line is the state, the last the number of listeners on port 22: running and 2
      // means up, running and 0 means try again. After a later boot echo 1 fills that place.
      if (up && lines.size() >= 2 && lines.back() != "0") return core::Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return core::Fail(core::NewError("the booted host did not come up: {}\n{}", last, Diagnostics()));
}

// A caller that reboots the host passes the boots() count from before: with 1, the wait lasts
// until the status file has two boot lines and init is there. Otherwise the old boot, not yet
// gone, would pass for the new one.
core::Status Host::WaitForBoot(int after, std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (boots() <= after || initPid() <= 0) {
    // Signal 0 is not delivered and only asks whether the process exists. This or the word failed
    // in the status file ends the wait early instead of at the deadline.
    if (!launcher_ || ::kill(launcher_->Pid(), 0) != 0 ||
        readText(dir_->file("status")).find("failed") != std::string::npos)
      return core::Fail(core::NewError("the booted host ended: {}", Diagnostics()));
    if (std::chrono::steady_clock::now() > deadline)
      return core::Fail(core::NewError("the booted host did not boot again: {}", Diagnostics()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return waitUp(deadline, after == 0);
}

std::string Host::Diagnostics() const {
  std::string out = "--- status\n" + readText(dir_->file("status"));
  std::string console = readText(dir_->file("console.log"));
  if (console.size() > 6000) console = console.substr(console.size() - 6000);
  out += "--- console (end)\n" + console;
  // The host is asked only while its init is there; otherwise, or if the call fails, the report
  // ends with the console.
  if (initPid() > 0)
    if (auto r = Exec(
            "systemctl --failed --no-legend --no-pager; journalctl -b -p warning --no-pager | tail -n 40; "
            "for u in $(systemctl --failed --no-legend --plain | cut -d' ' -f1); do "
            "echo \"--- $u\"; journalctl -b -u \"$u\" --no-pager | tail -n 8; done");
        r)
      out += "--- failed units, warnings\n" + r->out;
  return out;
}

}  // namespace vorl::booted
