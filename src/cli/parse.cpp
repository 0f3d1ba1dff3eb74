/*
 * Resolves an argument list to a command and turns that command's flags into typed values.
 * FindCommand comes first, and its leftover words go to ParseFlags together with the command it
 * found. ParseFlags rewrites the words into a uniform shape, binds the flag targets to a CLI11
 * parser, runs it and converts integers last. Both stages use consumesNext, so they share one rule
 * for which word is a flag's value. Results land in the Flag objects themselves, through target
 * and changed.
 */
#include "cli/parse.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>

#include "core/gofmt.h"

namespace vorl::cli {

namespace {

// A lone "--" is neither a long nor a short flag, and a lone "-" is not a flag either, so it can
// be a positional argument.
bool isLongFlag(std::string_view a) { return a.size() > 2 && a.starts_with("--"); }
bool isShortFlag(std::string_view a) { return a.size() > 1 && a[0] == '-' && a[1] != '-'; }

/// True when `a` is a flag that takes its value from the next argument.
bool consumesNext(const Command& c, std::string_view a) {
  // "--name=value" already carries its value, and so does a longer short form such as "-p80",
  // which is why only two-character short flags are looked up below. An unknown flag consumes
  // nothing.
  if (isLongFlag(a)) {
    if (a.find('=') != std::string_view::npos) return false;
    const Flag* f = c.FindFlag(a.substr(2));
    return f && f->TakesValue();
  }
  if (isShortFlag(a) && a.size() == 2) {
    const Flag* f = c.FindShorthand(a[1]);
    return f && f->TakesValue();
  }
  return false;
}

core::Error unknownFlag(std::string_view a) {
  if (isLongFlag(a)) return core::NewError("unknown flag: {}", a.substr(0, a.find('=')));
  return core::NewError("unknown shorthand flag: '{}' in {}", a.size() > 1 ? a[1] : '-', a);
}

bool isBool(std::string_view v) {
  for (std::string_view ok :
       {"1", "t", "T", "true", "TRUE", "True", "0", "f", "F", "false", "FALSE", "False"})
    if (v == ok) return true;
  return false;
}

// from_chars rejects a leading plus, so it is dropped first: "+5" gives 5. "12x" fails because end
// stops at the x. A number too large for int still has all its digits consumed, so it passes the
// first check and gets the range message from the second.
core::Result<int> parseInt(const Flag& f, const std::string& s) {
  std::string_view v = s;
  if (v.starts_with('+')) v.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (v.empty() || ec == std::errc::invalid_argument || end != v.data() + v.size())
    return core::Fail(core::NewError("invalid argument {} for {} flag: not an integer", core::Quote(s),
                                     core::Quote(f.DisplayName())));
  if (ec == std::errc::result_out_of_range)
    return core::Fail(core::NewError("invalid argument {} for {} flag: value out of range", core::Quote(s),
                                     core::Quote(f.DisplayName())));
  return value;
}

}  // namespace

Found FindCommand(Command& root, const std::vector<std::string>& args) {
  Command* cur = &root;
  // Command words are marked rather than erased during the walk, so the remaining words keep their
  // order: "--port 22 install h", with --port known to take a value and install a child, leaves
  // "--port 22 h".
  std::vector<bool> commandWord(args.size(), false);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (isLongFlag(a) || isShortFlag(a)) {
      // The flag is looked up on the command reached so far, not on the one the walk ends at.
      if (consumesNext(*cur, a)) ++i;
      continue;
    }
    Command* child = cur->FindChild(a);
    if (!child) break;
    commandWord[i] = true;
    cur = child;
  }
  Found found{cur, {}};
  for (size_t i = 0; i < args.size(); ++i)
    if (!commandWord[i]) found.rest.push_back(args[i]);
  return found;
}

core::Result<std::vector<std::string>> ParseFlags(Command& c, const std::vector<std::string>& rawArgs,
                                                  int* argsLenAtDash) {
  // Checks and rewrites the parser does not do our way: a value-taking flag
  // at the very end has nothing to take; "--name=" gives an empty value;
  // "--bool=x" takes only the usual spellings of true and false.
  std::vector<std::string> args;
  // For "a -- b c" this is 4 - 1 - 1 = 2; an empty optional means there was no "--", which differs
  // from a "--" with nothing after it.
  std::optional<size_t> afterDash;  // words after the first "--"
  for (size_t i = 0; i < rawArgs.size(); ++i) {
    const std::string& a = rawArgs[i];
    if (a == "--") {
      // The "--" is copied along with the words after it, so the parser also stops reading flags
      // there.
      args.insert(args.end(), rawArgs.begin() + static_cast<std::ptrdiff_t>(i), rawArgs.end());
      afterDash = rawArgs.size() - i - 1;
      break;
    }
    if (i + 1 == rawArgs.size() && consumesNext(c, a)) {
      if (isLongFlag(a)) return core::Fail(core::NewError("flag needs an argument: {}", a));
      return core::Fail(core::NewError("flag needs an argument: '{}' in {}", a[1], a));
    }
    const size_t eq = a.find('=');
    // "-x=value" is "--name=value" spelled with the shorthand.
    const Flag* f = nullptr;
    // eq == 2 limits this to a single shorthand directly before the equals sign; a group such as
    // "-ab=x" goes to the parser unchanged.
    if (isShortFlag(a) && eq == 2) {
      f = c.FindShorthand(a[1]);
      if (!f) return core::Fail(unknownFlag(a));
    } else if (isLongFlag(a) && eq != std::string::npos) {
      f = c.FindFlag(a.substr(2, eq - 2));
    }
    if (f) {
      const std::string name = f->name, value = a.substr(eq + 1);
      {
        if (f->type == FlagType::Bool && !isBool(value))
          return core::Fail(core::NewError("invalid argument {} for {} flag: not a boolean",
                                           core::Quote(value), core::Quote(f->DisplayName())));
        if (f->TakesValue()) {
          args.push_back("--" + name);
          args.push_back(value);
        } else {
          // A boolean stays one word, because the parser would take a separate "true" as a
          // positional argument.
          args.push_back("--" + name + "=" + value);
        }
        continue;
      }
    }
    args.push_back(a);
  }

  CLI::App app;
  // Called without a name, this removes CLI11's built-in help flag, leaving help to the command
  // tree.
  app.set_help_flag();
  // Unknown flags are collected in remaining() instead of throwing, so they can be reported with
  // our own message.
  app.allow_extras();
  std::vector<std::string> positionals;
  app.add_option("args", positionals);

  struct Bound {
    Flag* flag;
    CLI::Option* opt;
  };
  std::vector<Bound> bound;
  // The parser keeps a reference to each string, and a deque's emplace_back leaves references to
  // earlier elements valid; a vector could move them.
  std::deque<std::string> intText;  // integers are converted after parsing, with our own message
  for (Flag* f : c.AllFlags()) {
    std::string names = f->shorthand ? fmt::format("-{},--{}", f->shorthand, f->name) : "--" + f->name;
    CLI::Option* opt = nullptr;
    switch (f->type) {
      case FlagType::Bool:
        opt = app.add_flag(names, *std::get<bool*>(f->target));
        break;
      case FlagType::Int:
        opt = app.add_option(names, intText.emplace_back());
        break;
      case FlagType::String:
        opt = app.add_option(names, *std::get<std::string*>(f->target));
        break;
      case FlagType::StringList:
        // One argument per occurrence: "--add a,b c" puts a and b in the list and leaves c
        // positional.
        opt = app.add_option(names, *std::get<std::vector<std::string>*>(f->target))
                  ->delimiter(',')
                  ->expected(1)
                  ->allow_extra_args(false);
        break;
    }
    // Repeating a list flag accumulates values; for the other types the last occurrence wins.
    opt->multi_option_policy(f->type == FlagType::StringList ? CLI::MultiOptionPolicy::TakeAll
                                                             : CLI::MultiOptionPolicy::TakeLast);
    bound.push_back({f, opt});
  }

  try {
    // This overload consumes the vector from its back, hence the reversed copy.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::ParseError& e) {
    return core::Fail(core::Error(e.what()));
  }
  for (const auto& extra : app.remaining())
    if (extra != "--") return core::Fail(unknownFlag(extra));

  size_t intIndex = 0;
  for (const auto& b : bound) {
    // Assigned for every bound flag, so a mark from an earlier parse is cleared when the flag is
    // absent.
    b.flag->changed = b.opt->count() > 0;
    if (b.flag->type == FlagType::StringList) {
      // An empty value ("--add=") contributes no element.
      auto& list = *std::get<std::vector<std::string>*>(b.flag->target);
      std::erase(list, std::string());
    }
    if (b.flag->type != FlagType::Int) continue;
    // The index must advance for each integer flag, given or not, because intText was filled in
    // the same order as bound.
    const std::string& text = intText[intIndex++];
    if (b.flag->changed) *std::get<int*>(b.flag->target) = VORL_TRY(parseInt(*b.flag, text));
  }
  // With "a -- b c" there are 3 positionals and 2 words after the dash, giving 1.
  if (argsLenAtDash)
    *argsLenAtDash =
        afterDash ? static_cast<int>(positionals.size() - std::min(*afterDash, positionals.size())) : -1;
  return positionals;
}

}  // namespace vorl::cli
