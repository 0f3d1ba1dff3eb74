/*
 * Maintains a known-hosts file of its own: makes sure it exists, hands ssh the options that point
 * to it, and drops, pins or restores key lines. The edits share one path: partPins reads the file
 * and parts it into lines naming the given hosts and the rest, the caller keeps or extends the
 * rest, and core::AtomicWriteFile puts that back with mode 0600. PinHostKey returns the lines it
 * displaced, and a caller that wants to undo the pin passes them to RestoreHostKeys with the same
 * hosts.
 */
#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "core/fs.h"
#include "core/strings.h"

namespace vorl::ssh {

core::Result<std::string> KnownHostsPath() {
  auto dir = VORL_TRY_CTX(config::Dir(), "resolving Vorl config directory");
  VORL_CHECK_CTX(core::MkdirAll(dir, 0700), "creating Vorl config directory");
  std::string path = core::JoinPath({dir, "ssh_known_hosts"});

  // O_CREAT without O_TRUNC makes a missing file but leaves the pins in an existing one alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return core::Fail(core::Wrap("creating SSH known_hosts file", core::OsErr("open", path, errno)));
  if (::close(fd) != 0)
    return core::Fail(core::Wrap("closing SSH known_hosts file", core::OsErr("close", path, errno)));
  // The mode passed to open counts only when the file is created, so a file that was already there
  // needs chmod to get 0600.
  if (::chmod(path.c_str(), 0600) != 0)
    return core::Fail(
        core::Wrap("setting permissions on SSH known_hosts file", core::OsErr("chmod", path, errno)));
  return path;
}

core::Result<std::vector<std::string>> KnownHostsOptions() {
  std::string path = VORL_TRY(KnownHostsPath());
  return std::vector<std::string>{"-o", "StrictHostKeyChecking=accept-new", "-o",
                                  "UserKnownHostsFile=" + path};
}

namespace {

// Standard base64 with padding; nullopt when `text` is not that.
std::optional<std::string> decodeBase64(std::string_view text) {
  // Each group of four characters decodes to three bytes, so 28 characters need room for 21.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // For 28 characters ending in a single "=", n is 21 and one byte is cut, which leaves the 20
  // real ones.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  // The extra byte takes the NUL that EVP_EncodeBlock appends but does not count: 20 bytes give 28
  // characters in a buffer of 29.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Whether a hashed host field "|1|<salt>|<hash>" stands for `host`: the hash
// is HMAC-SHA1 of the host name keyed with the salt.
bool hashedNameIs(std::string_view field, const std::string& host) {
  // Precondition: the caller has already seen the "|1|" prefix.
  field.remove_prefix(3);  // "|1|"
  auto bar = field.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = decodeBase64(field.substr(0, bar));
  if (!salt) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac, &macLen))
    return false;
  // The fresh hash is encoded rather than the stored one decoded, so a malformed stored hash
  // simply compares unequal.
  return encodeBase64(std::string_view(reinterpret_cast<const char*>(mac), macLen)) == field.substr(bar + 1);
}

// Whether a known-hosts line pins a key for one of `hosts` (lower-cased).
bool pinsOneOf(std::string_view line, const std::vector<std::string>& hosts) {
  line = core::TrimSpace(line);
  // Comments, blank lines, and marker lines (a CA or a revocation is not a
  // pinned key of one host) are never dropped.
  if (line.empty() || line.front() == '#' || line.front() == '@') return false;
  // Without a blank, find_first_of returns npos and the whole line is the field.
  std::string_view field = line.substr(0, line.find_first_of(" \t"));
  if (field.starts_with("|1|")) {
    // The salt is part of the field, so the hash has to be computed again for each candidate host.
    for (const auto& h : hosts)
      if (hashedNameIs(field, h)) return true;
    return false;
  }
  // A plain field can list several names, as in "a,b". One match makes the whole line count as a
  // pin, and names are compared literally, without expanding wildcards.
  for (const auto& name : core::Split(field, ",")) {
    std::string n = core::ToLower(name);
    for (const auto& h : hosts)
      if (n == h) return true;
  }
  return false;
}

}  // namespace

namespace {

// The known-hosts file at `path` parted into the lines that pin a key for
// one of `hosts` and all the others; a missing file has neither.
struct pinParts {
  std::string pins, others;
};
core::Result<pinParts> partPins(const std::string& path, const std::vector<std::string>& hosts) {
  auto text = core::ReadFile(path);
  if (!text) {
    if (text.error().Is(core::ErrNotExist())) return pinParts{};
    return std::unexpected(text.error());
  }
  // OpenSSH records host names in lower case.
  std::vector<std::string> wanted;
  for (const auto& h : hosts)
    if (!h.empty()) wanted.push_back(core::ToLower(h));
  pinParts parts;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    // `end` lies past the newline, so each line keeps its terminator: "a\nb" is cut into "a\n" and
    // "b".
    end = end == std::string::npos ? text->size() : end + 1;
    std::string_view line(text->data() + start, end - start);
    (pinsOneOf(line, wanted) ? parts.pins : parts.others).append(line);
    start = end;
  }
  // PinHostKey and RestoreHostKeys append to `others`; without this newline their text would run
  // into an unterminated last line.
  if (!parts.others.empty() && parts.others.back() != '\n') parts.others.push_back('\n');
  return parts;
}

}  // namespace

core::Status ForgetHostKeysIn(const std::string& path, const std::vector<std::string>& hosts) {
  const pinParts parts = VORL_TRY(partPins(path, hosts));
  // Also the way out for a missing file, for which partPins returns two empty parts; nothing is
  // created then.
  if (parts.pins.empty()) return core::Ok();
  return core::AtomicWriteFile(path, parts.others, 0600);
}

core::Status ForgetHostKeys(const std::vector<std::string>& hosts) {
  auto dir = VORL_TRY_CTX(config::Dir(), "resolving Vorl config directory");
  return ForgetHostKeysIn(core::JoinPath({dir, "ssh_known_hosts"}), hosts);
}

core::Result<std::string> PinHostKey(const std::vector<std::string>& hosts, std::string_view publicKey) {
  const auto fields = core::Fields(publicKey);
  if (fields.size() < 2 || hosts.empty())
    return core::Fail(core::NewError("not a public key: {:?}", std::string(publicKey)));
  // The names become the first field of a line: a blank would end that field, a comma would add
  // another name and a newline would start another line.
  for (const auto& h : hosts)
    if (h.empty() || h.find_first_of(" \t\n,") != std::string::npos)
      return core::Fail(core::NewError("not a host name: {:?}", h));
  const std::string path = VORL_TRY(KnownHostsPath());
  pinParts parts = VORL_TRY(partPins(path, hosts));
  // Only the type and the base64 text are written, so "ssh-ed25519 AAAA me" for hosts a and b
  // becomes "a,b ssh-ed25519 AAAA".
  parts.others += core::Join(hosts, ",") + " " + std::string(fields[0]) + " " + std::string(fields[1]) + "\n";
  VORL_CHECK(core::AtomicWriteFile(path, parts.others, 0600));
  return parts.pins;
}

core::Status RestoreHostKeys(const std::vector<std::string>& hosts, std::string_view pins) {
  const std::string path = VORL_TRY(KnownHostsPath());
  // The pins found now are discarded, and the saved ones take their place. With empty `pins` the
  // hosts end up with no key.
  pinParts parts = VORL_TRY(partPins(path, hosts));
  parts.others += pins;
  return core::AtomicWriteFile(path, parts.others, 0600);
}

}  // namespace vorl::ssh
