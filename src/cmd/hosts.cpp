// vorl hosts: show and edit a vorl's allowed network hosts.
#include "cmd/hosts.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli/json_output.h"
#include "cmd/commands.h"
#include "resolve/resolve.h"
#include "tui/program.h"
#include "ui/palette.h"
#include "ui/printable.h"
#include "ui/spinner.h"
#include "ui/width.h"

namespace vorl::cmd {

namespace {

// Host names are compared exactly and the description is ignored, so a name differing only in case
// counts as another host.
bool contains(const std::vector<api::AllowedHost>& hosts, const std::string& host) {
  return std::any_of(hosts.begin(), hosts.end(), [&](const api::AllowedHost& h) { return h.Host == host; });
}

// Bold with a top margin of one line: a line of spaces as wide as the text,
// then the text.
std::string heading(std::string_view text) {
  // The width is measured on the plain text, in display columns, before Render adds styling.
  // "Default" gives seven spaces, a line break, then the bold word.
  return std::string(static_cast<size_t>(ui::DisplayWidth(text)), ' ') + "\n" + ui::BoldStyle().Render(text);
}

}  // namespace

// Returns the full list that runHosts hands to UpdateAllowedHosts, not a difference, so hosts to
// keep must be in it. With current a, b: adding b, c gives a, b, c, and removing a gives b.
std::vector<api::AllowedHost> computeHostMutation(const std::vector<api::AllowedHost>& current,
                                                  const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove,
                                                  const std::vector<std::string>& set) {
  // An empty vector means the option was not given, so an empty `set` falls through instead of
  // clearing the list.
  if (!set.empty()) {
    std::vector<api::AllowedHost> out;
    for (const auto& h : set) out.push_back({h, ""});
    return out;
  }
  if (!add.empty()) {
    // Starting from a copy keeps the order and descriptions of the existing hosts.
    auto out = current;
    for (const auto& h : add)
      if (!contains(current, h)) out.push_back({h, ""});
    return out;
  }
  if (!remove.empty()) {
    std::vector<api::AllowedHost> out;
    // A name in `remove` that matches nothing is no error; the list then comes out unchanged.
    for (const auto& h : current)
      if (std::find(remove.begin(), remove.end(), h.Host) == remove.end()) out.push_back(h);
    return out;
  }
  // Reached only when all three lists are empty, which the `change` test in runHosts rules out for
  // its own call.
  return current;
}

// Title and subtitle are printed without ui::Printable, so callers pass fixed text there. Host
// names and descriptions go through it below.
std::string hostGroupText(const std::string& title, const std::vector<api::TaggedHost>& hosts,
                          const std::optional<std::string>& subtitle) {
  std::string s = "\n  " + heading(title) + " " + ui::MutedStyle().Render(fmt::format("({})", hosts.size()));
  if (subtitle) s += " " + ui::MutedStyle().Render(*subtitle);
  s += "\n";
  for (const auto& h : hosts) {
    s += "    " + ui::Printable(h.Host);
    // A missing and an empty description are treated alike, so neither leaves trailing spaces.
    if (h.Description && !h.Description->empty())
      s += "  " + ui::MutedStyle().Render(ui::Printable(*h.Description));
    s += "\n";
  }
  return s;
}

void printHostGroup(const std::string& title, const std::vector<api::TaggedHost>& hosts,
                    const std::optional<std::string>& subtitle, core::Output& out) {
  out.Print(hostGroupText(title, hosts, subtitle));
}

std::string groupedHostsText(const api::VorlDetail& d, bool updated) {
  // Made printable once, because the name appears both in the title and in the command hint at the
  // end.
  const std::string name = ui::Printable(d.Name);
  std::string title = "Allowed Hosts for " + ui::HighlightStyle().Render(name);
  if (updated) title += " " + ui::SuccessStyle().Render("(updated)");
  std::string s = ui::BoldStyle().Render(title) + "\n";

  // Each group keeps the order of TaggedHosts. A host with a source other than these three appears
  // in no group, though hostsJSON still includes it.
  std::vector<api::TaggedHost> defaults, config, manual;
  for (const auto& h : d.TaggedHosts) {
    if (h.Source == "default")
      defaults.push_back(h);
    else if (h.Source == "config")
      config.push_back(h);
    else if (h.Source == "manual")
      manual.push_back(h);
  }
  // Empty default and config groups are left out, but the manual group is shown even with no
  // hosts, as it is the one --edit changes.
  if (!defaults.empty()) s += hostGroupText("Default", defaults);
  if (!config.empty()) s += hostGroupText("Config", config, "from .vorl/config.yml");
  if (!manual.empty()) {
    s += hostGroupText("Manual", manual);
  } else {
    s += "\n" + heading("  Manual ") + ui::MutedStyle().Render("(0)") + "\n" +
         ui::MutedStyle().Render("    No manual hosts configured.") + "\n";
  }
  s += "\n" + ui::MutedStyle().Render("  Manage hosts: vorl hosts " + name + " --edit") + "\n";
  return s;
}

void printGroupedHosts(const api::VorlDetail& d, bool updated, core::Output& out) {
  out.Print(groupedHostsText(d, updated));
}

namespace {

struct HostsOptions {
  bool edit = false;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  std::vector<std::string> set;
  bool json = false;
};

// The hosts part of a vorl's record, with the API's keys.
nlohmann::json hostsJSON(const api::VorlDetail& d) {
  // Each inner pair starts with a string, so nlohmann::json builds an object here, not an array.
  return {{"id", d.ID}, {"name", d.Name}, {"allowedHosts", d.AllowedHosts}, {"taggedHosts", d.TaggedHosts}};
}

// Option conflicts and a missing terminal are reported before the client is created. The vorl is
// then resolved and loaded, and the editor, the change or the plain listing works from that
// record.
core::Status runHosts(Invocation& ctx, const HostsOptions& o) {
  // This pair is checked here because registerHosts does not declare it mutually exclusive; --json
  // does combine with --add, --remove and --set.
  if (o.edit && o.json) return core::Fail("--json cannot be used with --edit");
  // The editor is a question: without a terminal, say so before any request.
  if (o.edit) VORL_CHECK(tui::RequireTerminal(kEditorTerminalHint, ctx.out));

  auto client = VORL_TRY(api::NewClient());
  auto& spin = cli::SpinnerOutput(ctx.out, o.json);
  auto v = VORL_TRY(resolve::resolveOrPickVorl(client, ctx.args, {}, spin));
  // The resolved vorl supplies only the ID; the host lists used below come from this detail
  // record.
  auto d = VORL_TRY(ui::RunWithSpinnerResult<api::VorlDetail>(
      "Loading vorl details...", [&] { return client.GetVorl(v.ID); }, spin));

  // The editor does its own saving and display, so nothing is listed after it.
  if (o.edit) return runHostsEditor(client, d, ctx.out);

  // Decides both whether an update is sent and whether the title says "(updated)".
  const bool change = !o.add.empty() || !o.remove.empty() || !o.set.empty();
  if (change) {
    auto hosts = computeHostMutation(d.AllowedHosts, o.add, o.remove, o.set);
    VORL_CHECK(ui::RunWithSpinnerResult<api::UpdateAllowedHostsResponse>(
        "Updating allowed hosts...", [&] { return client.UpdateAllowedHosts(d.ID, hosts); }, spin));
    // The record is loaded again because the computed list carries no sources, while the listing
    // groups by them. It also makes the output show what the server now holds.
    d = VORL_TRY(ui::RunWithSpinnerResult<api::VorlDetail>(
        "Loading updated hosts...", [&] { return client.GetVorl(d.ID); }, spin));
  }
  if (o.json) {
    cli::PrintJSON(ctx.out, hostsJSON(d));
    return core::Ok();
  }
  printGroupedHosts(d, change, ctx.out);
  return core::Ok();
}

}  // namespace

void registerHosts(Command& root) {
  auto& c = root.AddCommand({
      .usage = "hosts [vorl]",
      .shortHelp = "Manage allowed network hosts for a vorl",
      .longHelp =
          "Show and manage the allowed network hosts for a vorl.\n\nWithout flags, lists all allowed hosts "
          "grouped by source (default, config, manual).\nUse --edit to interactively manage manual "
          "hosts.\nUse --add, --remove, or --set to modify the host list non-interactively.\nUse --json to "
          "print the vorl's allowed and tagged hosts as JSON.\n\nIf no vorl "
          "is specified, an interactive picker is shown.",
      .args = MaximumNArgs(1),
  });
  c.CompleteArgs({cli::Candidates::Vorls});
  // The flags write into this object and the action reads it after registerHosts has returned, so
  // it comes from NewOptions and must not become a local variable.
  auto& o = c.NewOptions<HostsOptions>();
  c.BoolFlag(&o.edit, "edit", 0, "Interactively manage manual hosts");
  c.StringListFlag(&o.add, "add", 0, "Host(s) to add to the allow list");
  c.StringListFlag(&o.remove, "remove", 0, "Host(s) to remove from the allow list");
  c.StringListFlag(&o.set, "set", 0, "Replace all manual hosts with the specified list");
  c.BoolFlag(&o.json, "json", 0, cli::kJSONFlagUsage);
  // Together these pairs allow at most one of --set, --add, --remove and --edit, so the precedence
  // inside computeHostMutation never silently drops a flag given on the command line.
  c.MarkFlagsMutuallyExclusive({"set", "add"});
  c.MarkFlagsMutuallyExclusive({"set", "remove"});
  c.MarkFlagsMutuallyExclusive({"add", "remove"});
  c.MarkFlagsMutuallyExclusive({"edit", "add"});
  c.MarkFlagsMutuallyExclusive({"edit", "remove"});
  c.MarkFlagsMutuallyExclusive({"edit", "set"});
  c.SetAction([&o](Invocation& ctx) { return runHosts(ctx, o); });
}

}  // namespace vorl::cmd
