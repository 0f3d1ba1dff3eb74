// One node of the command tree: usage line, help texts, positional-argument
// rule, flags, exclusive flag groups, annotations and the action.
//
// The tree is plain data built at the start of every invocation (see
// root.cpp); parsing binds the flags of the one command being run and writes
// straight into the option structs the command files own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/output.h"

namespace vorl::cli {

class Command;

/// The leaf name of a command: the first word of its usage line. Aliases
/// play no part in it (`vorl ls` is named "list").
std::string_view CommandName(std::string_view usage);

/// What an action receives. Flag values live in the per-command options
/// struct the action captured when it was registered (see NewOptions);
/// `command` answers which flags were given on the command line.
struct Invocation {
  core::Output& out;
  std::vector<std::string> args;  // positional arguments, already validated
  const Command& command;
  /// How many of `args` came before a "--" on the command line; -1 when
  /// there was none (`vorl exec NAME -- COMMAND...` tells the vorl from the
  /// command this way).
  int argsLenAtDash = -1;
  /// Ended by the first Ctrl+C, termination request or closed terminal for
  /// a command annotated "interruptible" (a second one ends the program at
  /// once); never ends for the others, whose signals keep their usual effect.
  core::Context ctx{};
};

using Action = std::function<core::Status(Invocation&)>;

/// The error every command returns until its feature is built.
core::Status NotImplemented();

/// Payload of the error ExitWith returns.
struct ExitCode {
  int code = 1;
};
/// An error that ends the program with exit status `code` and prints nothing:
/// a command that passes on another program's status (`vorl exec`), which
/// has already said what went wrong.
core::Error ExitWith(int code);

/// Positional-argument rule of a command.
struct ArgsRule {
  enum class Kind { Arbitrary, None, Exactly, AtMost, AtLeast };
  Kind kind = Kind::Arbitrary;
  int n = 0;
};
inline ArgsRule ArbitraryArgs() { return {}; }
/// No positional arguments: the first one is reported as an unknown command.
inline ArgsRule NoArgs() { return {ArgsRule::Kind::None, 0}; }
inline ArgsRule ExactArgs(int n) { return {ArgsRule::Kind::Exactly, n}; }
inline ArgsRule MaximumNArgs(int n) { return {ArgsRule::Kind::AtMost, n}; }
inline ArgsRule MinimumNArgs(int n) { return {ArgsRule::Kind::AtLeast, n}; }

enum class FlagType { Bool, Int, String, StringList };

/// What a positional argument or a flag's value completes to in the shell
/// scripts. Files is the shell's own file-name completion; the others are
/// asked of the program itself at completion time.
enum class Candidates {
  Files,
  Vorls,      // vorl names on the server in use
  Servers,    // host names of the configured servers
  Editors,    // the editors `enter --editor` opens
  Ports,      // ports the tunnel daemon saw open in the vorl named before
  CopyPaths,  // local files, or a vorl name followed by ":"
};
/// The word the scripts pass for a kind ("vorls", "servers", ...); empty for Files.
std::string_view CandidatesName(Candidates c);

/// One flag: long name, optional one-letter shorthand, type, help text and
/// where its value goes. `changed` is set when the command line gave it.
struct Flag {
  std::string name = {};
  char shorthand = 0;
  FlagType type = FlagType::Bool;
  std::string usage = {};
  bool persistent = false;  // inherited by every sub-command
  std::variant<bool*, int*, std::string*, std::vector<std::string>*> target = {};
  std::string defValue = {};  // the default as help shows it ("false", "0", "root", "[]")
  bool changed = false;
  Candidates completes = Candidates::Files;  // what the value completes to

  bool TakesValue() const { return type != FlagType::Bool; }
  /// The value placeholder shown in help: "", "int", "string", "strings".
  std::string_view TypeName() const;
  /// "--name" or "-s, --name", as used in messages.
  std::string DisplayName() const;
};

struct CommandSpec {
  std::string usage = {};  // "describe [vorl]"; the first word is the name
  std::vector<std::string> aliases = {};
  std::string shortHelp = {};
  std::string longHelp = {};
  ArgsRule args = {};
  bool hidden = false;  // left out of help listings and completion, still runnable
};

class Command {
 public:
  explicit Command(CommandSpec spec, Command* parent = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  /// Adds a sub-command and returns it.
  Command& AddCommand(CommandSpec spec);

  // Flag registration. The target's current value is the default.
  Command& BoolFlag(bool* target, std::string name, char shorthand, std::string usage);
  Command& IntFlag(int* target, std::string name, char shorthand, std::string usage);
  Command& StringFlag(std::string* target, std::string name, char shorthand, std::string usage);
  /// Accepts repeated use and comma-separated values.
  Command& StringListFlag(std::vector<std::string>* target, std::string name, char shorthand,
                          std::string usage);
  /// A string flag every sub-command inherits.
  Command& PersistentStringFlag(std::string* target, std::string name, char shorthand, std::string usage);

  /// Giving two or more of `names` together is an error, checked after the
  /// pre-command hook and before the action.
  Command& MarkFlagsMutuallyExclusive(std::vector<std::string> names);
  Command& Annotate(std::string key, std::string value);
  /// What the positional arguments complete to, by position; with
  /// `repeatLast` the last kind also covers every later argument.
  Command& CompleteArgs(std::vector<Candidates> kinds, bool repeatLast = false);
  /// What the value of the local flag `name` completes to.
  Command& CompleteFlag(std::string_view name, Candidates kind);
  Command& SetAction(Action action);

  /// Storage for this command's flag values, owned by the command so that
  /// flag targets and the action's captured reference stay valid.
  template <class T>
  T& NewOptions() {
    auto p = std::make_shared<T>();
    options_ = p;
    return *p;
  }

  /// The command's name: the first word of its usage line.
  std::string_view Name() const;
  const std::string& Usage() const { return spec_.usage; }
  const std::vector<std::string>& Aliases() const { return spec_.aliases; }
  const std::string& ShortHelp() const { return spec_.shortHelp; }
  const std::string& LongHelp() const { return spec_.longHelp; }
  const ArgsRule& Args() const { return spec_.args; }
  bool Hidden() const { return spec_.hidden; }
  bool Runnable() const { return static_cast<bool>(action_); }
  const Action& GetAction() const { return action_; }
  const std::map<std::string, std::string>& Annotations() const { return annotations_; }
  const std::vector<std::vector<std::string>>& ExclusiveGroups() const { return exclusive_; }
  /// What the positional argument at `index` (from 0) completes to.
  Candidates ArgCandidates(size_t index) const;
  const std::vector<Candidates>& ArgKinds() const { return argKinds_; }
  bool RepeatsLastArgKind() const { return repeatLastArgKind_; }

  /// "vorl server install".
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  const Command& Root() const;

  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  /// Visible sub-commands sorted by name (the help and completion order).
  std::vector<const Command*> VisibleChildren() const;
  /// The sub-command with this name or alias.
  Command* FindChild(std::string_view word) const;
  /// Follows a path of names or aliases; nullptr when a word does not match.
  Command* FindPath(const std::vector<std::string>& words);

  /// Flags defined on this command (persistent ones included).
  const std::vector<std::unique_ptr<Flag>>& LocalFlags() const { return flags_; }
  /// Persistent flags of the ancestors.
  std::vector<Flag*> InheritedFlags() const;
  /// Local and inherited flags: everything this command accepts.
  std::vector<Flag*> AllFlags() const;
  /// A local or inherited flag by long name.
  Flag* FindFlag(std::string_view name) const;
  Flag* FindShorthand(char c) const;
  /// True when the flag was given on the command line.
  bool Changed(std::string_view name) const;
  /// Forgets parse results (flags' `changed`); values are left as parsed.
  void ResetChanged();

  bool HelpRequested() const { return help_; }

 private:
  Flag& addFlag(Flag f);

  CommandSpec spec_;
  Command* parent_;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::vector<std::string>> exclusive_;
  std::map<std::string, std::string> annotations_;
  std::vector<Candidates> argKinds_;
  bool repeatLastArgKind_ = false;
  Action action_;
  std::shared_ptr<void> options_;
  bool help_ = false;
};

/// Checks `args` against the command's positional-argument rule.
core::Status ValidateArgs(const Command& c, const std::vector<std::string>& args);

/// Checks the mutually exclusive groups of `c` against the flags given:
/// groups in the order of their space-joined names, the offending flags in
/// group order.
core::Status ValidateExclusiveGroups(const Command& c);

/// "unknown command %q for %q", with spelling suggestions among the visible
/// sub-commands of `c` when there are any.
core::Error UnknownCommand(const Command& c, std::string_view word);

}  // namespace vorl::cli
