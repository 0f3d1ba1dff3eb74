/*
 * Holds the tree of commands with their flags, and checks the arguments given to one of them.
 * Setup code adds children, flags, completion kinds and an action through methods that mostly
 * return the command for chaining. Lookups then walk down the tree for commands and up the parent
 * links for persistent flags, with nearer flags taking precedence. The validation functions read
 * the resulting state and the changed marks on flags, and return errors whose text is meant for
 * the user. Flags must be registered before they are given a completion kind.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/gofmt.h"

namespace vorl::cli {

core::Status NotImplemented() { return core::Fail("not implemented yet"); }

// Passes the code along as a typed value beside the text, so ExitWith(3) reads "exit status 3" and
// also holds ExitCode{3}.
core::Error ExitWith(int code) {
  return core::Error::Typed(fmt::format("exit status {}", code), ExitCode{code});
}

std::string_view Flag::TypeName() const {
  switch (type) {
    case FlagType::Bool:
      return "";
    case FlagType::Int:
      return "int";
    case FlagType::String:
      return "string";
    case FlagType::StringList:
      return "strings";
  }
  return "";
}

std::string Flag::DisplayName() const {
  // A zero shorthand means there is none: help shows as "-h, --help", a flag without a letter as
  // "--name".
  if (shorthand) return fmt::format("-{}, --{}", shorthand, name);
  return "--" + name;
}

Command::Command(CommandSpec spec, Command* parent) : spec_(std::move(spec)), parent_(parent) {
  // Runs after spec_ is initialised because Name() reads it; the parameter itself has been moved
  // from. Each command thus owns a local help flag.
  BoolFlag(&help_, "help", 'h', fmt::format("help for {}", Name()));
}

// Each child is allocated on its own, so the returned reference stays valid when the vector grows.
// The child stores this as its parent, so a command must not move once it has children.
Command& Command::AddCommand(CommandSpec spec) {
  children_.push_back(std::make_unique<Command>(std::move(spec), this));
  return *children_.back();
}

Flag& Command::addFlag(Flag f) {
  flags_.push_back(std::make_unique<Flag>(std::move(f)));
  return *flags_.back();
}

Command& Command::BoolFlag(bool* target, std::string name, char shorthand, std::string usage) {
  // The default text is taken from the target's value at this moment, so the variable must hold
  // its default before registration. The flag keeps the pointer, so the variable must also outlive
  // its use. The other flag methods work the same way.
  addFlag({.name = std::move(name),
           .shorthand = shorthand,
           .type = FlagType::Bool,
           .usage = std::move(usage),
           .target = target,
           .defValue = *target ? "true" : "false"});
  return *this;
}

Command& Command::IntFlag(int* target, std::string name, char shorthand, std::string usage) {
  addFlag({.name = std::move(name),
           .shorthand = shorthand,
           .type = FlagType::Int,
           .usage = std::move(usage),
           .target = target,
           .defValue = std::to_string(*target)});
  return *this;
}

Command& Command::StringFlag(std::string* target, std::string name, char shorthand, std::string usage) {
  addFlag({.name = std::move(name),
           .shorthand = shorthand,
           .type = FlagType::String,
           .usage = std::move(usage),
           .target = target,
           .defValue = *target});
  return *this;
}

Command& Command::StringListFlag(std::vector<std::string>* target, std::string name, char shorthand,
                                 std::string usage) {
  addFlag({.name = std::move(name),
           .shorthand = shorthand,
           .type = FlagType::StringList,
           .usage = std::move(usage),
           .target = target,
           .defValue = core::FormatList(*target)});
  return *this;
}

Command& Command::PersistentStringFlag(std::string* target, std::string name, char shorthand,
                                       std::string usage) {
  StringFlag(target, std::move(name), shorthand, std::move(usage));
  // StringFlag has just appended the flag, so it is the last element.
  flags_.back()->persistent = true;
  return *this;
}

Command& Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  exclusive_.push_back(std::move(names));
  return *this;
}

std::string_view CandidatesName(Candidates c) {
  switch (c) {
    case Candidates::Files:
      return "";
    case Candidates::Vorls:
      return "vorls";
    case Candidates::Servers:
      return "servers";
    case Candidates::Editors:
      return "editors";
    case Candidates::Ports:
      return "ports";
    case Candidates::CopyPaths:
      return "cp-paths";
  }
  return "";
}

Command& Command::CompleteArgs(std::vector<Candidates> kinds, bool repeatLast) {
  argKinds_ = std::move(kinds);
  repeatLastArgKind_ = repeatLast;
  return *this;
}

// Searches only this command's own flags; an unknown or inherited name changes nothing.
Command& Command::CompleteFlag(std::string_view name, Candidates kind) {
  for (auto& f : flags_)
    if (f->name == name) f->completes = kind;
  return *this;
}

// With kinds {Vorls, CopyPaths} and repeatLast set, index 0 gives Vorls and indexes 1 and 5 both
// give CopyPaths. Without repeatLast, index 5 falls back to Files.
Candidates Command::ArgCandidates(size_t index) const {
  if (index < argKinds_.size()) return argKinds_[index];
  if (repeatLastArgKind_ && !argKinds_.empty()) return argKinds_.back();
  return Candidates::Files;
}

Command& Command::Annotate(std::string key, std::string value) {
  annotations_[std::move(key)] = std::move(value);
  return *this;
}

Command& Command::SetAction(Action action) {
  action_ = std::move(action);
  return *this;
}

std::string_view CommandName(std::string_view usage) {
  auto start = usage.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) return {};
  usage.remove_prefix(start);
  return usage.substr(0, usage.find_first_of(" \t\n"));
}

std::string_view Command::Name() const { return CommandName(spec_.usage); }

std::string Command::CommandPath() const {
  if (!parent_) return std::string(Name());
  return parent_->CommandPath() + " " + std::string(Name());
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::vector<const Command*> Command::VisibleChildren() const {
  std::vector<const Command*> out;
  for (const auto& c : children_)
    if (!c->Hidden()) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Children are tried in the order they were added, each by name and then by alias, so an earlier
// child's alias wins over a later child's name. Hidden commands are found too.
Command* Command::FindChild(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    for (const auto& a : c->Aliases())
      if (a == word) return c.get();
  }
  return nullptr;
}

// An empty word list returns this command itself.
Command* Command::FindPath(const std::vector<std::string>& words) {
  Command* c = this;
  for (const auto& w : words) {
    c = c->FindChild(w);
    if (!c) return nullptr;
  }
  return c;
}

// Goes from the parent up to the root, so the nearest ancestor's flags come first; FindFlag relies
// on this order to pick the closest match.
std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_)
    for (const auto& f : p->flags_)
      if (f->persistent) out.push_back(f.get());
  return out;
}

std::vector<Flag*> Command::AllFlags() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  for (Flag* f : InheritedFlags()) {
    // A local flag of the same name shadows an inherited one.
    bool shadowed =
        std::any_of(flags_.begin(), flags_.end(), [&](const auto& l) { return l->name == f->name; });
    if (!shadowed) out.push_back(f);
  }
  return out;
}

Flag* Command::FindFlag(std::string_view name) const {
  for (Flag* f : AllFlags())
    if (f->name == name) return f;
  return nullptr;
}

// Expects a real letter, as flags without a shorthand hold zero.
Flag* Command::FindShorthand(char c) const {
  for (Flag* f : AllFlags())
    if (f->shorthand == c) return f;
  return nullptr;
}

// A name that matches no flag counts as not changed.
bool Command::Changed(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f && f->changed;
}

// Inherited flags are the ancestors' own objects, so this clears their marks for sibling commands
// as well. The target variables keep their values.
void Command::ResetChanged() {
  for (Flag* f : AllFlags()) f->changed = false;
}

// For AtMost with n = 1, two arguments give "accepts at most 1 arg(s), received 2". The None rule
// instead names the first extra argument as an unknown command.
core::Status ValidateArgs(const Command& c, const std::vector<std::string>& args) {
  const auto& rule = c.Args();
  const int got = static_cast<int>(args.size());
  switch (rule.kind) {
    case ArgsRule::Kind::Arbitrary:
      return core::Ok();
    case ArgsRule::Kind::None:
      if (got > 0)
        return core::Fail(
            core::NewError("unknown command {} for {}", core::Quote(args[0]), core::Quote(c.CommandPath())));
      return core::Ok();
    case ArgsRule::Kind::Exactly:
      if (got != rule.n) return core::Fail(core::NewError("accepts {} arg(s), received {}", rule.n, got));
      return core::Ok();
    case ArgsRule::Kind::AtMost:
      if (got > rule.n)
        return core::Fail(core::NewError("accepts at most {} arg(s), received {}", rule.n, got));
      return core::Ok();
    case ArgsRule::Kind::AtLeast:
      if (got < rule.n)
        return core::Fail(core::NewError("requires at least {} arg(s), only received {}", rule.n, got));
      return core::Ok();
  }
  return core::Ok();
}

core::Status ValidateExclusiveGroups(const Command& c) {
  struct Group {
    std::string key;
    const std::vector<std::string>* names;
  };
  std::vector<Group> groups;
  for (const auto& g : c.ExclusiveGroups()) {
    std::string key;
    // Joins the names with single spaces, so {"a", "b"} gives "a b", which serves as both sort key
    // and message text.
    for (const auto& n : g) key += (key.empty() ? "" : " ") + n;
    groups.push_back({std::move(key), &g});
  }
  // Sorting makes the reported group independent of registration order: if "b c" and "a c" are
  // both violated, "a c" is named.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.key < b.key; });
  for (const auto& g : groups) {
    std::vector<std::string> set;
    for (const auto& n : *g.names)
      if (c.Changed(n)) set.push_back(n);
    if (set.size() > 1)
      return core::Fail(
          core::NewError("if any flags in the group [{}] are set none of the others can be; {} were all set",
                         g.key, core::FormatList(set)));
  }
  return core::Ok();
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required, since tolower is undefined for the negative values a
  // plain char may hold.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Counts the insertions, deletions and substitutions needed to turn a into b, keeping only two
// rows of the table. Swapped letters cost two, so "psuh" and "push" are 2 apart.
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Row zero: building the first j letters of b from nothing takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // After the swap the finished row is in prev; if a is empty the loop never ran and this is the
  // length of b.
  return prev[b.size()];
}

}  // namespace

core::Error UnknownCommand(const Command& c, std::string_view word) {
  std::string msg = fmt::format("unknown command {} for {}", core::Quote(word), core::Quote(c.CommandPath()));
  // Suggest visible sub-commands within two edits, or that start with what
  // was typed (case-insensitive).
  const std::string typed = lower(word);
  std::vector<std::string> suggestions;
  for (const Command* child : c.VisibleChildren()) {
    const std::string name = lower(child->Name());
    if (name == typed) continue;  // only when the word came after "--": no help in naming it again
    // The prefix test catches short beginnings that are many edits away, such as "conf" for
    // "configure". An empty word is a prefix of everything, hence the guard.
    if (levenshtein(typed, name) <= 2 || (!typed.empty() && name.starts_with(typed)))
      suggestions.emplace_back(child->Name());
  }
  if (!suggestions.empty()) {
    msg += "\n\nDid you mean this?\n";
    for (const auto& s : suggestions) msg += "\t" + s + "\n";
  }
  return core::Error(std::move(msg));
}

}  // namespace vorl::cli
