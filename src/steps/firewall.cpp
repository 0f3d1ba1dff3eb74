#include "steps/firewall.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <vector>

#include "core/strings.h"
#include "remote/run_step.h"
#include "ssh/file_commands.h"
#include "steps/common.h"
#include "steps/gateway.h"

namespace vorl::steps {
namespace {

constexpr std::string_view kSubnet = "10.0.4.0/24";

// ---- Lines of a rules file ----------------------------------------------------------

// A text as lines without their terminators, and whether its last line had
// one, so that splitting and joining give back the same bytes.
struct Lines {
  std::vector<std::string> lines;
  bool finalNewline = false;
};

Lines splitLines(std::string_view text) {
  Lines l;
  if (text.empty()) return l;
  l.lines = core::Split(text, "\n");
  if (text.back() == '\n') {
    l.lines.pop_back();
    l.finalNewline = true;
  }
  return l;
}

std::string joinLines(const Lines& l) {
  std::string out = core::Join(l.lines, "\n");
  if (l.finalNewline && !l.lines.empty()) out += '\n';
  return out;
}

bool isLine(std::string_view line, std::string_view what) { return core::TrimSpace(line) == what; }

// The lines of `block` without its trailing newlines.
std::vector<std::string> blockLines(std::string_view block) {
  std::string_view b = core::TrimRight(block, "\n");
  if (b.empty()) return {};
  return core::Split(b, "\n");
}

// `l` without the section between the markers (markers included). With
// `separator`, the empty line that injectSection sets off its section with
// goes too: the one after the end marker, or, for a section at the very
// end, the one before the begin marker.
Lines stripSection(const Lines& l, std::string_view begin, std::string_view end, bool separator) {
  Lines rest;
  rest.finalNewline = l.finalNewline;
  bool skipping = false, dropNextEmpty = false;
  for (size_t i = 0; i < l.lines.size(); ++i) {
    const std::string& line = l.lines[i];
    if (!skipping && isLine(line, begin)) {
      skipping = true;
      continue;
    }
    if (skipping) {
      if (isLine(line, end)) {
        skipping = false;
        dropNextEmpty = separator;
        if (separator && i + 1 == l.lines.size() && !rest.lines.empty() &&
            core::TrimSpace(rest.lines.back()).empty())
          rest.lines.pop_back();
      }
      continue;
    }
    if (dropNextEmpty) {
      dropNextEmpty = false;
      if (core::TrimSpace(line).empty()) continue;
    }
    rest.lines.push_back(line);
  }
  return rest;
}

std::vector<std::string> marked(std::string_view begin, std::string_view end, std::string_view block) {
  std::vector<std::string> out{std::string(begin)};
  for (auto& line : blockLines(block)) out.push_back(std::move(line));
  out.emplace_back(end);
  return out;
}

// The table a "*name" line opens, or empty.
std::string_view tableOf(std::string_view line) {
  line = core::TrimSpace(line);
  if (line.size() < 2 || line[0] != '*') return {};
  return line.substr(1);
}

// "what: exit code N", or "what: <transport error>".
core::Error exitCodeError(std::string_view what, const remote::StepResult& res) {
  if (res.Err) return core::Error(fmt::format("{}: {}", what, res.Err->message()));
  return core::Error(fmt::format("{}: exit code {}", what, res.ExitCode));
}

// ---- Running commands ----------------------------------------------------------------

// The rules of "Firewall rules", in the order they are added.
struct RuleSpec {
  std::string check;    // for checkIptablesRule
  std::string command;  // adds the rule
  std::string name;     // logged name
  std::string what;     // error prefix
};

std::vector<RuleSpec> kernelRules() {
  std::vector<RuleSpec> rules;
  for (auto range : kGitHubSshRanges)
    rules.push_back(
        {fmt::format("-t nat -s {} -d {} -p tcp --dport 22 -j RETURN", kSubnet, range),
         fmt::format("iptables -t nat -I PREROUTING -s {} -d {} -p tcp --dport 22 -j RETURN", kSubnet, range),
         fmt::format("iptables NAT RETURN {}", range), fmt::format("adding NAT RETURN rule for {}", range)});
  const std::string dnat =
      fmt::format("-s {} -d 10.0.4.1 -p tcp --dport 31225 -j DNAT --to-destination 127.0.0.1:31225", kSubnet);
  rules.push_back({"-t nat " + dnat, "iptables -t nat -I PREROUTING " + dnat,
                   "iptables NAT DNAT credential helper", "adding NAT DNAT rule for credential helper"});
  const std::string proxy = fmt::format("-s {} -p tcp -j REDIRECT --to-ports 3128", kSubnet);
  rules.push_back({"-t nat " + proxy, "iptables -t nat -A PREROUTING " + proxy,
                   "iptables NAT redirect to proxy", "adding proxy redirect rule"});
  const std::string established =
      fmt::format("-s {} -m state --state ESTABLISHED,RELATED -j ACCEPT", kSubnet);
  rules.push_back({established, "iptables -A FORWARD " + established, "iptables FORWARD ESTABLISHED",
                   "adding FORWARD ESTABLISHED rule"});
  for (auto range : kGitHubSshRanges) {
    const std::string rule = fmt::format("-s {} -d {} -p tcp --dport 22 -j ACCEPT", kSubnet, range);
    rules.push_back({rule, "iptables -A FORWARD " + rule,
                     fmt::format("iptables FORWARD GitHub SSH {}", range),
                     fmt::format("adding FORWARD rule for {}", range)});
  }
  const std::string drop = fmt::format("-s {} -j DROP", kSubnet);
  rules.push_back({drop, "iptables -A FORWARD " + drop, "iptables FORWARD DROP", "adding FORWARD DROP rule"});
  const std::string dns = fmt::format("-s {} -p udp --dport 53 -j REDIRECT --to-ports 5353", kSubnet);
  rules.push_back({"-t nat " + dns, "iptables -t nat -A PREROUTING " + dns,
                   "iptables NAT redirect DNS to 5353", "adding DNS redirect rule"});
  for (auto range : kGitHubSshRanges) {
    const std::string rule = fmt::format("-s {} -d {} -p tcp --dport 22 -j MASQUERADE", kSubnet, range);
    rules.push_back({"-t nat " + rule, "iptables -t nat -A POSTROUTING " + rule,
                     fmt::format("iptables POSTROUTING MASQUERADE {}", range),
                     fmt::format("adding POSTROUTING MASQUERADE for {}", range)});
  }
  return rules;
}

// Adds the rule unless it is present.
core::Status ensureRule(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                        const RuleSpec& rule) {
  if (checkIptablesRule(ctx, r, rule.check)) return core::Ok();
  const remote::StepResult res = remote::RunStep(ctx, r, rule.name, rule.command, {.sudo = true});
  log.StepResult(res);
  if (!res.Succeeded()) return core::Fail(exitCodeError(rule.what, res));
  return core::Ok();
}

const RuleSpec& sshRedirectRule() {
  static const RuleSpec rule{std::string(kSshRedirectRule),
                             "iptables -t nat -A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200",
                             "iptables NAT redirect SSH gateway to 2200", "adding SSH gateway redirect rule"};
  return rule;
}

// One line out of iptables-restore's error report (which ends with a
// pointer to its own help).
std::string oneLine(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    std::string_view t = core::TrimSpace(line);
    if (!t.empty() && !t.starts_with("Try `")) kept.emplace_back(t);
  }
  return core::Join(kept, " ");
}

// iptables-restore's "Error occurred at line: N" as the line itself: N
// counts lines of the test input, which has more lines than the file.
std::string pointAtLine(const std::string& message, std::string_view input) {
  static const std::regex at("Error occurred at line: ([0-9]+)");
  std::smatch m;
  if (!std::regex_search(message, m, at)) return message;
  const std::vector<std::string> lines = core::Lines(input);
  const size_t n = std::stoul(m[1].str());
  if (n == 0 || n > lines.size()) return message;
  return m.prefix().str() + fmt::format("at line \"{}\"", core::TrimSpace(lines[n - 1])) + m.suffix().str();
}

// Runs a named command as root with `input` on its standard input; its
// output lines are logged and kept for the error, "<what>: exit code N:
// <output on one line>".
core::Status runWithInput(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                          const std::string& name, const std::string& command, const std::string& input,
                          std::string_view what) {
  const remote::StepResult res =
      RunWithInput(ctx, r, name, command, input, [&](std::string_view line) { log.Output(line); });
  log.StepResult(res);
  if (res.Succeeded()) return core::Ok();
  if (res.Err) return core::Fail(core::Wrap(what, *res.Err));
  const std::string out = pointAtLine(oneLine(core::Lines(res.Stderr)), input);
  if (out.empty()) return core::Fail(core::NewError("{}: exit code {}", what, res.ExitCode));
  return core::Fail(core::NewError("{}: exit code {}: {}", what, res.ExitCode, out));
}

// Validates `content` with iptables-restore --test on the host (nothing is
// committed) and, when it differs from `current`, replaces before.rules
// with it: written beside the target and renamed over it, so UFW never
// reads a half-written file and a failure leaves the old one in place.
core::Status installBeforeRules(const core::Context& ctx, const ssh::RemoteRunner& r,
                                const remote::Logger& log, const std::string& current,
                                const std::string& content) {
  if (content == current) {
    log.Info("{} already up to date", kBeforeRulesPath);
    return core::Ok();
  }
  VORL_CHECK(runWithInput(ctx, r, log, "Validate before.rules", "iptables-restore --test",
                          beforeRulesTestInput(content), "validating before.rules"));
  return runWithInput(ctx, r, log, "Install before.rules",
                      ssh::WriteFileCommand(kBeforeRulesPath, content.size(), 0640, "root:root"), content,
                      "installing before.rules");
}

}  // namespace

// ---- Rule texts -----------------------------------------------------------------------

std::string buildNATBlock(Mode mode, bool sshRedirect) {
  std::string b = "*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n";
  for (auto range : kGitHubSshRanges)
    b += fmt::format("-A PREROUTING -s {} -d {} -p tcp --dport 22 -j RETURN\n", kSubnet, range);
  b += fmt::format(
      "-A PREROUTING -s {} -d 10.0.4.1 -p tcp --dport 31225 -j DNAT --to-destination 127.0.0.1:31225\n",
      kSubnet);
  b += fmt::format("-A PREROUTING -s {} -p tcp -j REDIRECT --to-ports 3128\n", kSubnet);
  b += fmt::format("-A PREROUTING -s {} -p udp --dport 53 -j REDIRECT --to-ports 5353\n", kSubnet);
  if (sshRedirect && mode != Mode::CI) b += "-A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200\n";
  for (auto range : kGitHubSshRanges)
    b += fmt::format("-A POSTROUTING -s {} -d {} -p tcp --dport 22 -j MASQUERADE\n", kSubnet, range);
  b += "COMMIT\n";
  return b;
}

std::string buildNAT6Block(bool sshRedirect) {
  std::string b = "*nat\n:PREROUTING ACCEPT [0:0]\n";
  if (sshRedirect) b += "-A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200\n";
  b += "COMMIT\n";
  return b;
}

std::string buildForwardBlock() {
  std::string b =
      fmt::format("-A ufw-before-forward -s {} -m state --state ESTABLISHED,RELATED -j ACCEPT\n", kSubnet);
  for (auto range : kGitHubSshRanges)
    b += fmt::format("-A ufw-before-forward -s {} -d {} -p tcp --dport 22 -j ACCEPT\n", kSubnet, range);
  b += fmt::format("-A ufw-before-forward -s {} -j DROP\n", kSubnet);
  return b;
}

std::string injectSection(std::string_view text, std::string_view begin, std::string_view end,
                          std::string_view block) {
  Lines l = stripSection(splitLines(text), begin, end, true);
  std::vector<std::string> section = marked(begin, end, block);
  for (size_t i = 0; i < l.lines.size(); ++i) {
    if (isLine(l.lines[i], "*filter")) {
      section.emplace_back();
      l.lines.insert(l.lines.begin() + static_cast<long>(i), section.begin(), section.end());
      return joinLines(l);
    }
  }
  l.lines.emplace_back();
  l.lines.insert(l.lines.end(), section.begin(), section.end());
  l.finalNewline = true;
  return joinLines(l);
}

std::string injectForwardRules(std::string_view text, std::string_view begin, std::string_view end,
                               std::string_view block) {
  Lines l = stripSection(splitLines(text), begin, end, false);
  const std::vector<std::string> section = marked(begin, end, block);
  std::optional<size_t> at;
  for (size_t i = 0; i < l.lines.size() && !at; ++i)
    if (l.lines[i].find(":ufw-before-forward") != std::string::npos) at = i + 1;
  if (!at) {
    // The filter table's COMMIT: forward rules anywhere else (the nat block
    // appended to a file without a filter table) would break the file.
    std::string_view table;
    for (size_t i = 0; i < l.lines.size(); ++i) {
      if (auto t = tableOf(l.lines[i]); !t.empty()) table = t;
      if (table == "filter" && isLine(l.lines[i], "COMMIT")) at = i;
    }
  }
  if (!at) return joinLines(l);
  l.lines.insert(l.lines.begin() + static_cast<long>(*at), section.begin(), section.end());
  return joinLines(l);
}

std::string buildBeforeRules(std::string_view current, Mode mode, bool sshRedirect) {
  const std::string withNat = injectSection(current, kNatBegin, kNatEnd, buildNATBlock(mode, sshRedirect));
  return injectForwardRules(withNat, kForwardBegin, kForwardEnd, buildForwardBlock());
}

bool beforeRulesHaveSshRedirect(std::string_view text) {
  const std::string redirect = "-A PREROUTING " + std::string(core::TrimPrefix(kSshRedirectRule, "-t nat "));
  bool inside = false;
  for (const auto& line : splitLines(text).lines) {
    if (isLine(line, kNatBegin))
      inside = true;
    else if (isLine(line, kNatEnd))
      inside = false;
    else if (inside && isLine(line, redirect))
      return true;
  }
  return false;
}

std::string beforeRulesTestInput(std::string_view text) {
  Lines l = splitLines(text);
  Lines out;
  out.finalNewline = true;
  // Per table: where it starts, the chains it declares, and the ufw chains it uses.
  size_t i = 0;
  while (i < l.lines.size()) {
    if (tableOf(l.lines[i]) != "filter") {
      out.lines.push_back(l.lines[i++]);
      continue;
    }
    std::set<std::string> declared;
    std::set<std::string> used;
    size_t j = i + 1;
    for (; j < l.lines.size() && !isLine(l.lines[j], "COMMIT"); ++j) {
      std::string_view t = core::TrimSpace(l.lines[j]);
      if (t.starts_with(":")) {
        declared.insert(core::Fields(t.substr(1)).front());
        continue;
      }
      const std::vector<std::string> f = core::Fields(t);
      for (size_t k = 0; k + 1 < f.size(); ++k)
        if ((f[k] == "-A" || f[k] == "--append" || f[k] == "-I" || f[k] == "--insert" || f[k] == "-j" ||
             f[k] == "--jump" || f[k] == "-g" || f[k] == "--goto") &&
            f[k + 1].starts_with("ufw"))
          used.insert(f[k + 1]);
    }
    out.lines.push_back(l.lines[i]);
    for (const auto& chain : used)
      if (!declared.contains(chain)) out.lines.push_back(fmt::format(":{} - [0:0]", chain));
    for (size_t k = i + 1; k < j && k < l.lines.size(); ++k) out.lines.push_back(l.lines[k]);
    i = j;
  }
  return joinLines(out);
}

// ---- Steps --------------------------------------------------------------------------

bool checkIptablesRule(const core::Context& ctx, const ssh::RemoteRunner& r, std::string_view rule) {
  if (rule.starts_with("-t nat ")) {
    rule.remove_prefix(7);
    const bool masquerade = rule.find("-j MASQUERADE") != std::string_view::npos;
    return remote::CheckSudo(
        ctx, r, fmt::format("iptables -t nat -C {} {}", masquerade ? "POSTROUTING" : "PREROUTING", rule));
  }
  return remote::CheckSudo(ctx, r, fmt::format("iptables -C FORWARD {}", rule)) ||
         remote::CheckSudo(ctx, r, fmt::format("iptables -C ufw-before-forward {}", rule));
}

core::Status SetupIptables(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log) {
  log.Step("Setup iptables");
  for (const auto& rule : kernelRules()) VORL_CHECK(ensureRule(ctx, r, log, rule));
  return core::Ok();
}

namespace {

enum class redirectIs { kKept, kAdded, kDropped };

// The rules file for the mode: a redirect that is live or already written
// is kept, or put in regardless (outside CI mode), or left out.
core::Status writeBeforeRules(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              Mode mode, redirectIs want) {
  auto current = ReadRootFileChecked(ctx, r, std::string(kBeforeRulesPath));
  if (!current) return core::Fail(core::Wrap(fmt::format("reading {}", kBeforeRulesPath), current.error()));
  const bool redirect = mode != Mode::CI && want != redirectIs::kDropped &&
                        (want == redirectIs::kAdded || beforeRulesHaveSshRedirect(*current) ||
                         checkIptablesRule(ctx, r, kSshRedirectRule));
  const std::string content = buildBeforeRules(*current, mode, redirect);
  if (content.find(kForwardBegin) == std::string::npos)
    return core::Fail(core::NewError("{} has no filter table to hold the forward rules", kBeforeRulesPath));
  return installBeforeRules(ctx, r, log, *current, content);
}

// Whether a line of `iptables -t nat -S` is one of the vorl nat rules.
bool isVorlNatRule(std::string_view line) {
  return (line.starts_with("-A PREROUTING ") || line.starts_with("-A POSTROUTING ")) &&
         (line.find(" " + std::string(kSubnet) + " ") != std::string_view::npos ||
          line.ends_with("--dport 22 -j REDIRECT --to-ports 2200"));
}

// Enabling UFW loads the nat section of before.rules on top of the rules
// already in the kernel (UFW flushes only its own chains), so every enable
// would add another copy of each nat rule. Removes the earlier copies,
// keeping one of each, so that a re-run leaves the table as it was.
core::Status removeDuplicateNatRules(const core::Context& ctx, const ssh::RemoteRunner& r,
                                     const remote::Logger& log) {
  auto out = remote::RunSudo(ctx, r, "iptables -t nat -S");
  if (!out || out->ExitCode != 0) {
    log.Info("Could not list the nat table; duplicate rules left in place");
    return core::Ok();
  }
  std::vector<std::string> order;
  std::map<std::string, int> seen;
  for (const auto& line : core::Lines(out->Stdout)) {
    const std::string rule(core::TrimSpace(line));
    if (!isVorlNatRule(rule)) continue;
    if (seen[rule]++ == 0) order.push_back(rule);
  }
  for (const auto& rule : order)
    for (int extra = seen[rule] - 1; extra > 0; --extra)
      VORL_CHECK(Must(ctx, r, log, "Remove duplicate NAT rule", "iptables -t nat -D " + rule.substr(3),
                      {.sudo = true}, "removing duplicate NAT rule"));
  return core::Ok();
}

}  // namespace

core::Status WriteUFWBeforeRules(const core::Context& ctx, const ssh::RemoteRunner& r,
                                 const remote::Logger& log, Mode mode) {
  log.Step("Write UFW before.rules");
  return writeBeforeRules(ctx, r, log, mode, redirectIs::kKept);
}

namespace {

constexpr const char* kSsh6Check =
    "ip6tables -t nat -C PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200";

// Whether the gateway listens on IPv6 as well (on [::] or every address).
bool gatewayListens6(const core::Context& ctx, const ssh::RemoteRunner& r) {
  return remote::CheckSudo(ctx, r, "ss -6 -tln | grep -q ':2200 '");
}

// The IPv6 side of the redirect, live and in before6.rules (validated with
// ip6tables-restore --test and replaced by rename, as before.rules is).
core::Status setRedirect6(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                          bool on) {
  if (!remote::CheckSudo(ctx, r, "command -v ip6tables >/dev/null")) return core::Ok();
  if (on && !remote::CheckSudo(ctx, r, kSsh6Check))
    VORL_CHECK(Must(ctx, r, log, "iptables NAT redirect SSH gateway to 2200 (IPv6)",
                    "ip6tables -t nat -A PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200",
                    {.sudo = true}, "adding IPv6 SSH gateway redirect rule"));
  for (int i = 0; !on && i < 8 && remote::CheckSudo(ctx, r, kSsh6Check); ++i)
    VORL_CHECK(Must(ctx, r, log, "Remove SSH gateway redirect (IPv6)",
                    "ip6tables -t nat -D PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200",
                    {.sudo = true}, "removing IPv6 SSH gateway redirect rule"));
  auto current = ReadRootFileChecked(ctx, r, std::string(kBefore6RulesPath));
  if (!current) {
    log.Info("No {}: the IPv6 redirect is not kept across a reboot", kBefore6RulesPath);
    return core::Ok();
  }
  const std::string content = injectSection(*current, kNatBegin, kNatEnd, buildNAT6Block(on));
  if (content == *current) return core::Ok();
  VORL_CHECK(runWithInput(ctx, r, log, "Validate before6.rules", "ip6tables-restore --test",
                          beforeRulesTestInput(content), "validating before6.rules"));
  return runWithInput(ctx, r, log, "Install before6.rules",
                      ssh::WriteFileCommand(kBefore6RulesPath, content.size(), 0640, "root:root"), content,
                      "installing before6.rules");
}

}  // namespace

core::Status SetupSshRedirect(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              Mode mode) {
  log.Step("Redirect SSH to the gateway");
  if (mode == Mode::CI) {
    log.Info("No SSH redirect in mode ci: port 22 stays with the system sshd");
    return core::Ok();
  }
  const GatewayChecks g = CheckGateway(ctx, r);
  if (!g.Serving())
    return core::Fail(
        core::NewError("SSH gateway not serving (sshd={}, auth={}) — refusing to redirect port 22 to 2200; "
                       "vorl-sshd must be "
                       "listening on port 2200 and vorl-auth must return keys",
                       g.Listening, g.AuthWorks));
  VORL_CHECK(ensureRule(ctx, r, log, sshRedirectRule()));
  VORL_CHECK(writeBeforeRules(ctx, r, log, mode, redirectIs::kAdded));
  if (!gatewayListens6(ctx, r)) {
    log.Info("The gateway does not listen on IPv6: port 22 stays with the system sshd there");
    return setRedirect6(ctx, r, log, false);
  }
  return setRedirect6(ctx, r, log, true);
}

core::Status RemoveSshRedirect(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log, Mode mode) {
  log.Step("Give port 22 back to the system sshd");
  // Every live copy goes (an enabled UFW may have loaded one more).
  for (int i = 0; i < 8 && checkIptablesRule(ctx, r, kSshRedirectRule); ++i)
    VORL_CHECK(Must(ctx, r, log, "Remove SSH gateway redirect",
                    "iptables -t nat -D PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200",
                    {.sudo = true}, "removing SSH gateway redirect rule"));
  VORL_CHECK(writeBeforeRules(ctx, r, log, mode, redirectIs::kDropped));
  return setRedirect6(ctx, r, log, false);
}

core::Status SetupUFW(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                      Mode mode, int sshPort) {
  log.Step("Setup UFW");
  std::vector<std::pair<std::string, std::string>> rules = {
      {"Allow vorl DHCP (UDP 67)", "ufw allow in on vorlbr0 to any port 67 proto udp"},
      {"Allow vorl DNS (UDP 5353)", "ufw allow in on vorlbr0 from 10.0.4.0/24 to any port 5353 proto udp"},
      {"Allow vorl proxy (TCP 3128)", "ufw allow in on vorlbr0 from 10.0.4.0/24 to any port 3128 proto tcp"},
      {"Allow vorl credential helper (TCP 31225)",
       "ufw allow in on vorlbr0 from 10.0.4.0/24 to any port 31225 proto tcp"},
  };
  if (mode == Mode::Public) {
    rules.insert(rules.end(), {{"Allow SSH gateway (2200)", "ufw allow 2200"},
                               {"Allow HTTP (80)", "ufw allow 80"},
                               {"Allow HTTPS (443)", "ufw allow 443"}});
  }
  // The system sshd stays reachable until the install hands port 22 to the
  // gateway as one of its last steps: a failed install can always be run
  // again. Once redirected, no packet reaches the filter with port 22 (the
  // redirect rewrites it to 2200 first), so the rule admits nothing more.
  rules.emplace_back("Rate-limit SSH (22)", "ufw limit 22/tcp");
  // The port the install came in on, when it is another: on a CI host the
  // system sshd is the only way in.
  if (sshPort > 0 && sshPort != 22)
    rules.emplace_back(fmt::format("Rate-limit SSH ({})", sshPort), fmt::format("ufw limit {}/tcp", sshPort));
  rules.emplace_back("Default deny incoming", "ufw default deny incoming");
  rules.emplace_back("Enable UFW", "ufw --force enable");

  for (const auto& [name, command] : rules) {
    const remote::StepResult res = remote::RunStep(ctx, r, name, command, {.sudo = true});
    log.StepResult(res);
    if (!res.Succeeded()) {
      if (res.Err) return core::Fail(core::NewError("UFW rule {} failed: {}", name, res.Err->message()));
      return core::Fail(core::NewError("UFW rule {} failed: exit code {}: {}", name, res.ExitCode,
                                       core::TrimSpace(res.Stderr)));
    }
  }
  return removeDuplicateNatRules(ctx, r, log);
}

}  // namespace vorl::steps
