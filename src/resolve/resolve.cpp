/*
 * Narrows what the user typed, or a filtered list when nothing was typed, down to one vorl, and
 * can start a stopped one and poll it until it runs. resolveOrPickVorl chooses between the two
 * routes; both fetch under a spinner and ask through askToPick only if several candidates remain,
 * so an unambiguous result needs no terminal. Errors pass back through Result, and nothing is
 * cached between calls. The host parser and the identifier generator at the end take no part in
 * that flow.
 */
#include "resolve/resolve.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "core/gofmt.h"
#include "core/random.h"
#include "core/strings.h"
#include "tui/forms.h"
#include "tui/program.h"
#include "ui/printable.h"
#include "ui/spinner.h"

namespace vorl::resolve {

using core::Result;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Result<api::Vorl> askToPick(const std::vector<api::Vorl>& vorls, std::string_view noTerminalMessage,
                            core::Output& out) {
  // Checked here rather than by the form so that the message can say which
  // argument avoids the question.
  if (!out.CanAsk()) return core::Fail(core::Error(std::string(noTerminalMessage), tui::ErrNoTerminal()));
  // Each option's value is an index into vorls, so two entries with the same label still lead to
  // the one chosen.
  std::vector<tui::Option<size_t>> options;
  options.reserve(vorls.size());
  for (size_t i = 0; i < vorls.size(); ++i) options.push_back({vorlLabel(vorls[i]), i});
  tui::ProgramOptions opts;
  opts.io = &out;
  auto chosen = tui::Select<size_t>().Title("Select a vorl").Options(std::move(options)).RunValue(opts);
  if (!chosen) return std::unexpected(chosen.error());
  return vorls.at(*chosen);
}

Result<api::PaginatedVorls> listUnderSpinner(api::Client& client, std::string_view title, core::Output& out) {
  return ui::RunWithSpinnerResult<api::PaginatedVorls>(
      title, [&] { return client.ListVorls(); }, out);
}

}  // namespace

Result<api::Vorl> resolveOrPickVorl(api::Client& client, const std::vector<std::string>& args,
                                    const std::vector<std::string>& statusFilter, core::Output& out) {
  if (!args.empty()) return resolveWithDisambiguation(client, args.front(), out);
  return pickVorlInteractive(client, statusFilter, out);
}

std::vector<api::Vorl> matchVorls(const std::vector<api::Vorl>& vorls, std::string_view input) {
  const std::string want = core::ToLower(input);
  const std::string prefix = want + "-";
  // A vorl may land in several buckets, but only one bucket is returned, so the overlap causes no
  // duplicates. For input "api", a vorl named "API" wins over "api-x7"; without it the prefix
  // "api-" takes "api-x7" but not "apiary", and a repository called "api" counts only when both
  // name buckets are empty.
  std::vector<api::Vorl> exact, byPrefix, byRepo;
  for (const auto& v : vorls) {
    const std::string name = core::ToLower(v.Name);
    if (name == want) exact.push_back(v);
    if (startsWith(name, prefix)) byPrefix.push_back(v);
    if (core::ToLower(v.GithubRepo) == want) byRepo.push_back(v);
  }
  if (!exact.empty()) return exact;
  if (!byPrefix.empty()) return byPrefix;
  return byRepo;
}

Result<api::Vorl> resolveWithDisambiguation(api::Client& client, const std::string& input,
                                            core::Output& out) {
  // There is no fallback to names: if GetVorl fails for a UUID-shaped input, that error is the
  // answer.
  if (api::LooksLikeUUID(input)) {
    auto detail = ui::RunWithSpinnerResult<api::VorlDetail>(
        "Resolving vorl...", [&] { return client.GetVorl(input); }, out);
    if (!detail) return std::unexpected(detail.error());
    // The cast picks the api::Vorl part of the detail; what VorlDetail adds is dropped from the
    // result.
    return static_cast<const api::Vorl&>(*detail);
  }
  auto list = listUnderSpinner(client, "Resolving vorl...", out);
  if (!list) return std::unexpected(list.error());
  auto matches = matchVorls(list->Data, input);
  if (matches.empty()) return core::Fail(core::NewError("vorl not found: {}", input));
  if (matches.size() == 1) return matches.front();
  return askToPick(
      matches,
      fmt::format("{} matches {} vorls and there is no terminal to pick one: pass the full vorl name or id",
                  core::Quote(input), matches.size()),
      out);
}

Result<api::Vorl> pickVorlInteractive(api::Client& client, const std::vector<std::string>& statusFilter,
                                      core::Output& out) {
  auto list = listUnderSpinner(client, "Loading vorls...", out);
  if (!list) return std::unexpected(list.error());
  std::vector<api::Vorl> vorls;
  for (const auto& v : list->Data) {
    if (statusFilter.empty() ||
        std::find(statusFilter.begin(), statusFilter.end(), v.Status) != statusFilter.end())
      vorls.push_back(v);
  }
  // With a filter set, the message names the wanted statuses even if the list itself was empty;
  // the hint to create a vorl appears only without a filter.
  if (vorls.empty()) {
    if (!statusFilter.empty())
      return core::Fail(core::NewError("no {} vorls found", core::Join(statusFilter, "/")));
    return core::Fail("no vorls found. Create one with: vorl create <owner/repo>");
  }
  if (vorls.size() == 1) return vorls.front();
  return pickVorlFromList(vorls, kNoTerminalToPick, out);
}

Result<api::Vorl> pickVorlFromList(const std::vector<api::Vorl>& vorls, std::string_view noTerminalMessage,
                                   core::Output& out) {
  return askToPick(vorls, noTerminalMessage, out);
}

std::string vorlLabel(const api::Vorl& v) {
  const std::string& name = v.DisplayName && !v.DisplayName->empty() ? *v.DisplayName : v.Name;
  return fmt::format("{}  ({})  {}/{}", ui::Printable(name), ui::Printable(v.Status),
                     ui::Printable(v.GithubRepoOwner), ui::Printable(v.GithubRepo));
}

Result<api::VorlDetail> promptStartVorl(api::Client& client, const api::Vorl& v, core::Output& out) {
  if (!out.CanAsk())
    return core::Fail(core::Error(
        fmt::format("vorl '{}' is stopped and there is no terminal to ask: start it with 'vorl start {}'",
                    v.Name, v.Name),
        tui::ErrNoTerminal()));
  tui::ProgramOptions opts;
  opts.io = &out;
  auto yes = tui::Confirm()
                 .Title(fmt::format("Vorl '{}' is stopped. Start it?", v.Name))
                 .Affirmative("Yes")
                 .Negative("No")
                 .Default(false)
                 .RunValue(opts);
  // The outer Result reports a form that failed or was aborted, the bool inside it the answer;
  // both must pass before anything is started.
  if (!yes) return std::unexpected(yes.error());
  if (!*yes) return core::Fail("cancelled");
  return startVorlAndWait(client, v, out);
}

Result<api::VorlDetail> startVorlAndWait(api::Client& client, const api::Vorl& v, core::Output& out) {
  auto started = ui::RunWithSpinnerResult<api::VorlActionResponse>(
      fmt::format("Starting {}...", v.Name), [&] { return client.VorlAction(v.ID, "start"); }, out);
  if (!started) return std::unexpected(started.error());
  return ui::RunWithSpinnerResult<api::VorlDetail>(
      "Waiting for vorl to be ready...", [&] { return waitForVorlReady(client, v.ID); }, out);
}

Result<api::VorlDetail> waitForVorlReady(api::Client& client, const std::string& id,
                                         std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds interval) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Fetching before the time check guarantees one poll even with a zero timeout.
    auto detail = client.GetVorl(id);
    if (!detail) return std::unexpected(detail.error());
    if (detail->Status == "running") return *detail;
    if (detail->Status == "error") return core::Fail("vorl entered error state");
    // The limit is tested between polls and never cuts a request or a sleep short. With 120 s and
    // a 2 s interval, a check at 119 s still sleeps and polls again after 121 s, so the wait can
    // outlast the limit.
    if (std::chrono::steady_clock::now() - start > timeout) break;
    std::this_thread::sleep_for(interval);
  }
  return core::Fail(core::NewError("timed out waiting for vorl to start ({:.0f}s)",
                                   std::chrono::duration<double>(timeout).count()));
}

namespace {

// A URL scheme as URL parsers accept it: a letter, then letters, digits, "+",
// "-" or ".".
bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// A port after the last ":" of a host (outside IPv6 brackets) must be digits.
bool validHostPort(std::string_view host) {
  auto close = host.rfind(']');
  auto colon = host.rfind(':');
  // A last colon before the closing bracket belongs to the address: "[::1]" has no port, while
  // "[::1]:22" gives "22".
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return true;
  auto port = host.substr(colon + 1);
  // An empty port, as in "host:", passes because all_of is true for an empty range.
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HostAndURL resolveHostFromArg(std::string_view arg) {
  auto sep = arg.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = arg.substr(0, sep);
    std::string_view rest = arg.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if ((scheme.empty() || validScheme(scheme)) && !authority.empty() && validHostPort(authority)) {
      std::string s = scheme.empty() ? std::string("https") : core::ToLower(scheme);
      return {std::string(authority), s + "://" + std::string(authority)};
    }
  }
  return {std::string(arg), "https://" + std::string(arg)};
}

Result<std::string> generateID() {
  auto raw = core::RandomBytes(16);
  if (!raw) return std::unexpected(raw.error());
  std::string b = std::move(*raw);
  // Byte 6 gets the version in its high half and byte 8 the variant in its top two bits, while the
  // other bits stay random: 0xab becomes 0x4b in byte 6, and 0xff becomes 0xbf in byte 8.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string hex;
  hex.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 cut the 32 digits into 8-4-4-4-12, 36 characters in
    // total.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
  }
  return hex;
}

}  // namespace vorl::resolve
