/*
 * Builds the completion scripts for bash, zsh and fish as text from the command tree. A generator
 * first flattens the tree into nodes, then prints lookup tables keyed by command path, and around
 * them the shell code that replays the words before the cursor through those tables to find the
 * command, the server given and the argument position. Command names, flags and help texts are
 * fixed in the script when it is generated, so a script has to be generated again after the tree
 * changes. Words that depend on the current state are fetched at completion time by running `vorl
 * __complete`.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/help.h"
#include "cmd/commands.h"
#include "core/gofmt.h"

namespace vorl::cli {

namespace {

// The order here is the order in which the names are written into the scripts. A name added here
// is only offered as a word; its script needs a generator of its own.
constexpr const char* kShells[] = {"bash", "zsh", "fish"};

/// What the scripts need to know about one command.
struct Node {
  // The first half of the keys in the generated tables. The walkers in the scripts start from the
  // literal path "vorl", so the root's path has to be exactly that or no key matches.
  std::string path;                                        // "vorl server install"
  // Covers hidden sub-commands and aliases too, unlike `offer`: whatever can be typed must be
  // followed, even if it is not suggested.
  std::vector<std::pair<std::string, std::string>> steps;  // word (name or alias) -> child path
  std::vector<std::pair<std::string, std::string>> offer;  // visible sub-command -> short help
  // Borrowed pointers into the command tree, like `command` below, so a Node must not outlive the
  // tree it was collected from.
  std::vector<const Flag*> flags;                          // everything the command accepts
  const Command* command;
};

// Appends the node for `c` and then those of its descendants, so a parent comes before its
// children in `out` and in the tables.
void collect(const Command& c, std::vector<Node>& out) {
  Node n{c.CommandPath(), {}, {}, {}, &c};
  // Walks all children, not just the visible ones, so that the words after a hidden command still
  // complete. An alias leads to the same path as the name: with "ls" as an alias of "list", both
  // words step from "vorl" to "vorl list", and later lookups need only the one path.
  for (const auto& child : c.Children()) {
    n.steps.emplace_back(std::string(child->Name()), child->CommandPath());
    for (const auto& a : child->Aliases()) n.steps.emplace_back(a, child->CommandPath());
  }
  for (const Command* child : c.VisibleChildren())
    n.offer.emplace_back(std::string(child->Name()), child->ShortHelp());
  // The help command completes command names; completion completes shells.
  if (c.Parent() && c.Name() == "help")
    for (const Command* top : c.Root().VisibleChildren())
      n.offer.emplace_back(std::string(top->Name()), top->ShortHelp());
  // Shell names are arguments, not sub-commands, so they go into `offer` but not into `steps`: the
  // walker stays on this command's path when it meets one.
  if (c.Parent() && c.Name() == "completion")
    for (const char* shell : kShells)
      n.offer.emplace_back(shell, fmt::format("Generate the {} completion script", shell));
  for (const Flag* f : c.AllFlags()) n.flags.push_back(f);
  // Local and inherited flags arrive as separate groups; sorting by long name mixes them and keeps
  // registration order out of the scripts.
  std::sort(n.flags.begin(), n.flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  // `n` is empty from here on; the recursion below works from `c` alone.
  out.push_back(std::move(n));
  for (const auto& child : c.Children()) collect(*child, out);
}

std::vector<Node> nodes(const Command& root) {
  std::vector<Node> out;
  collect(root, out);
  return out;
}

/// A POSIX shell single-quoted word (bash and zsh).
std::string shQuote(std::string_view s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens the word again: it's becomes 'it'\''s'. An empty string becomes '', which is still
  // one word.
  for (char ch : s) {
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  return out + "'";
}

/// A fish single-quoted word: only \ and ' are escaped.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    // The backslash goes in front of the character and the quotes stay open: it's becomes '\''
    // style escaping in POSIX shells but 'it\'s' here, so the two quoting functions cannot be
    // swapped for text that holds a quote or a backslash.
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

// Every spelling of the flags that use up the next word, dashes included: a string flag "server"
// with shorthand 's' gives "--server" and "-s". Bool flags are left out because the word after one
// is still a sub-command or an argument.
std::vector<std::string> valueFlags(const Node& n) {
  std::vector<std::string> out;
  for (const Flag* f : n.flags) {
    if (!f->TakesValue()) continue;
    out.push_back("--" + f->name);
    // The std::string is needed: adding a char to the bare literal would move a pointer instead of
    // appending the letter.
    if (f->shorthand) out.push_back(std::string("-") + f->shorthand);
  }
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

/// One row of the tables that say which words the program itself is asked
/// for: a pattern over "<path>/<position>" or "<path>/<flag>" and the kind.
struct KindRow {
  std::string pattern;  // unquoted; a trailing "*" is a wildcard
  std::string kind;
};

/// Positional arguments by position; a repeated last kind matches every
/// later position through a wildcard row after the explicit ones.
std::vector<KindRow> argKindRows(const Node& n) {
  std::vector<KindRow> rows;
  const auto& kinds = n.command->ArgKinds();
  const bool repeat = n.command->RepeatsLastArgKind();
  // `i` is the argument's position even when a kind yields no row: {Files, Vorls} without repeat
  // gives the single row "<path>/1", and position 0 is left to the shell's file names.
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string kind(CandidatesName(kinds[i]));
    const bool last = i + 1 == kinds.size();
    if (last && repeat)
      rows.push_back({n.path + "/*", kind});
    else if (!kind.empty())
      rows.push_back({n.path + "/" + std::to_string(i), kind});
  }
  // The wildcard branch above does not look at the kind, so a repeated Files leaves a row with an
  // empty kind. It is dropped here, since an empty kind means that no row is wanted.
  std::erase_if(rows, [](const KindRow& r) { return r.kind.empty(); });
  return rows;
}

// Rows use the flag as it is typed, so the long and short spellings each need one. A flag without
// a row falls back on what the script does for an empty kind.
std::vector<KindRow> flagKindRows(const Node& n) {
  std::vector<KindRow> rows;
  for (const Flag* f : n.flags) {
    const std::string kind(CandidatesName(f->completes));
    if (kind.empty() || !f->TakesValue()) continue;
    rows.push_back({n.path + "/--" + f->name, kind});
    if (f->shorthand) rows.push_back({n.path + "/-" + f->shorthand, kind});
  }
  return rows;
}

/// A case pattern for bash/zsh: the quoted text, with a trailing wildcard
/// left outside the quotes.
std::string shPattern(const std::string& pattern) {
  if (pattern.ends_with("*")) return shQuote(pattern.substr(0, pattern.size() - 1)) + "*";
  return shQuote(pattern);
}

// The command-path walk shared by the bash and zsh scripts: a case table from
// "<path>/<word>" to the next path, and one from "<path>/<flag>" for the flags
// that take the following word as their value.
std::string posixTables(const std::vector<Node>& all, std::string_view fn) {
  // `fn` is the prefix of the four shell functions, and the callers' script text calls them by
  // their full names, so the two must agree. Results come back in REPLY, which saves a subshell
  // for each word; it is cleared first so that an unknown word leaves it empty, and that is how
  // the walker knows the sub-commands have ended.
  std::string out = fmt::format("{}_child() {{\n  REPLY=\n  case \"$1/$2\" in\n", fn);
  // A row reads 'vorl/server') REPLY='vorl server' ;; and the walker feeds the result back in, so
  // the next word "install" is looked up as 'vorl server/install'.
  for (const auto& n : all)
    for (const auto& [word, next] : n.steps)
      out += fmt::format("    {}) REPLY={} ;;\n", shQuote(n.path + "/" + word), shQuote(next));
  out += "  esac\n}\n\n";
  out += fmt::format("{}_takes_value() {{\n  case \"$1/$2\" in\n", fn);
  for (const auto& n : all) {
    std::vector<std::string> pats;
    for (const auto& f : valueFlags(n)) pats.push_back(shQuote(n.path + "/" + f));
    // A command without value flags gets no row, since a case row with no pattern is a syntax
    // error. The patterns are quoted one by one so that the "|" between them keeps its meaning.
    if (!pats.empty()) out += "    " + join(pats, "|") + ") return 0 ;;\n";
  }
  out += "  esac\n  return 1\n}\n";
  // What the program is asked for at a positional argument ($2 is its
  // position) and at a flag's value ($2 is the flag); REPLY is left empty
  // where the shell's file names apply.
  out += fmt::format("\n{}_arg_kind() {{\n  REPLY=\n  case \"$1/$2\" in\n", fn);
  // `case` stops at the first match, so the rows must be printed in the order argKindRows gives
  // them, explicit positions before the wildcard.
  for (const auto& n : all)
    for (const auto& r : argKindRows(n))
      out += fmt::format("    {}) REPLY={} ;;\n", shPattern(r.pattern), r.kind);
  out += "  esac\n}\n";
  out += fmt::format("\n{}_flag_kind() {{\n  REPLY=\n  case \"$1/$2\" in\n", fn);
  for (const auto& n : all)
    for (const auto& r : flagKindRows(n))
      out += fmt::format("    {}) REPLY={} ;;\n", shPattern(r.pattern), r.kind);
  out += "  esac\n}\n";
  return out;
}

}  // namespace

// The script is put together in order: the tables, the fixed walker up to an open `case`, one row
// per command, then the text that closes the `case` and picks the candidates. The pieces share
// shell variables, so a rename in one has to be made in the others.
std::string BashCompletion(const Command& root) {
  const auto all = nodes(root);
  std::string out =
      "# bash completion for vorl\n"
      "# Load it with: source <(vorl completion bash)\n\n";
  out += posixTables(all, "__vorl");
  // The `case` patterns run from narrow to wide: "--server=*" before "-*=*" before "-*". For `vorl
  // --server h1 server ins`, the flag stores h1 and skips it, "server" moves the path to "vorl
  // server", and "ins" filters its sub-commands. The first word that is no sub-command ends the
  // walk for good, so later words count as arguments even if they match a command name. In
  // __vorl_offer, `compopt +o default` turns off the file-name fallback, except for cp-paths,
  // whose words may be files and get no space added.
  out +=
      "\n"
      "# The candidates the program itself offers for one kind of word (see\n"
      "# __vorl_arg_kind), filtered by the word typed. It is asked with a time\n"
      "# limit of its own and stays silent on failure.\n"
      "__vorl_offer() {\n"
      "  local kind=\"$1\" server=\"$2\" cur=\"$3\" line\n"
      "  shift 3\n"
      "  local -a pre=()\n"
      "  [[ -n \"$server\" ]] && pre=(--server \"$server\")\n"
      "  COMPREPLY=()\n"
      "  while IFS= read -r line; do\n"
      "    [[ \"$line\" == \"$cur\"* ]] && COMPREPLY+=(\"$line\")\n"
      "  done < <(command vorl __complete \"${pre[@]}\" -- \"$kind\" \"$cur\" \"$@\" 2>/dev/null)\n"
      "  if [[ \"$kind\" == cp-paths ]]; then\n"
      "    ((${#COMPREPLY[@]})) && compopt -o nospace 2>/dev/null\n"
      "  else\n"
      "    compopt +o default 2>/dev/null\n"
      "  fi\n"
      "  return 0\n"
      "}\n"
      "\n_vorl() {\n"
      "  local cur prev word cmdpath i words flags server= walking=1\n"
      "  local -a args=()\n"
      "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      "  cmdpath=vorl\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=\"${COMP_WORDS[i]}\"\n"
      "    case \"$word\" in\n"
      "      --) break ;;\n"
      "      --server=*) server=\"${word#--server=}\"; continue ;;\n"
      "      -*=*) continue ;;\n"
      "      -*)\n"
      "        if __vorl_takes_value \"$cmdpath\" \"$word\"; then\n"
      "          [[ \"${COMP_WORDS[i+1]}\" == = ]] && ((i++))\n"
      "          [[ \"$word\" == --server ]] && ((i + 1 < COMP_CWORD)) && server=\"${COMP_WORDS[i+1]}\"\n"
      "          ((i++))\n"
      "        fi\n"
      "        continue ;;\n"
      "    esac\n"
      "    if ((walking)); then\n"
      "      __vorl_child \"$cmdpath\" \"$word\"\n"
      "      if [[ -n \"$REPLY\" ]]; then\n"
      "        cmdpath=\"$REPLY\"\n"
      "        continue\n"
      "      fi\n"
      "      walking=0\n"
      "    fi\n"
      "    args+=(\"$word\")\n"
      "  done\n"
      "  # bash splits \"--flag=value\" at the \"=\": the flag is then one or two\n"
      "  # words back, and the word under the cursor may be the \"=\" itself.\n"
      "  prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  if [[ \"$cur\" == = ]]; then\n"
      "    cur=\n"
      "  elif [[ \"$prev\" == = ]] && ((COMP_CWORD > 2)); then\n"
      "    prev=\"${COMP_WORDS[COMP_CWORD-2]}\"\n"
      "  fi\n"
      "  if ((COMP_CWORD > 1)) && __vorl_takes_value \"$cmdpath\" \"$prev\"; then\n"
      "    COMPREPLY=()\n"
      "    __vorl_flag_kind \"$cmdpath\" \"$prev\"\n"
      "    [[ -n \"$REPLY\" ]] && __vorl_offer \"$REPLY\" \"$server\" \"$cur\"\n"
      "    return 0\n"
      "  fi\n"
      "  words=\n"
      "  flags=\n"
      "  case \"$cmdpath\" in\n";
  // `words` also steers the final choice: a command that offers any word completes to those words,
  // and its positional kinds are consulted only when the list is empty.
  for (const auto& n : all) {
    std::vector<std::string> words, flags;
    for (const auto& o : n.offer) words.push_back(o.first);
    for (const Flag* f : n.flags) {
      flags.push_back("--" + f->name);
      if (f->shorthand) flags.push_back(std::string("-") + f->shorthand);
    }
    // Each list becomes one space-separated string because `compgen -W` splits it again, for
    // example words='bash zsh fish'. Names must therefore contain no spaces, and help texts are
    // left out.
    out += fmt::format("    {}) words={}; flags={} ;;\n", shQuote(n.path), shQuote(join(words, " ")),
                       shQuote(join(flags, " ")));
  }
  // A word starting with "-" is tried as a flag first. Otherwise the number of arguments before
  // the cursor is the position to look up: with one argument already typed, the key ends in "/1".
  // `-o default` gives readline's file names whenever COMPREPLY stays empty.
  out +=
      "  esac\n"
      "  if [[ \"$cur\" == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      "  elif [[ -n \"$words\" ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=()\n"
      "    __vorl_arg_kind \"$cmdpath\" \"${#args[@]}\"\n"
      "    [[ -n \"$REPLY\" ]] && __vorl_offer \"$REPLY\" \"$server\" \"$cur\" \"${args[@]}\"\n"
      "  fi\n"
      "  return 0\n"
      "}\n\n"
      "complete -o default -F _vorl vorl\n";
  return out;
}

std::string ZshCompletion(const Command& root) {
  const auto all = nodes(root);
  // The "#compdef" tag must remain the very first line, because zsh's compinit looks for it only
  // there.
  std::string out =
      "#compdef vorl\n"
      "# zsh completion for vorl\n"
      "# Install it with: vorl completion zsh > \"${fpath[1]}/_vorl\"\n\n";
  out += posixTables(all, "__vorl");
  // zsh arrays count from 1 and words[1] is the program, so the walk starts at 2. Unlike in bash,
  // "--flag=value" is a single word here: the flag is cut out to look up its kind, and `compset -P
  // '*='` sets that part aside so that candidates match only the value. __vorl_offer does not
  // filter, since `compadd` does its own matching, and `-S ''` leaves the cursor right after a cp
  // path.
  out +=
      "\n"
      "# The candidates the program itself offers for one kind of word (see\n"
      "# __vorl_arg_kind); fails when there are none. The program is asked with\n"
      "# a time limit of its own and stays silent on failure.\n"
      "__vorl_offer() {\n"
      "  local kind=$1 server=$2 cur=$3\n"
      "  shift 3\n"
      "  local -a pre cands\n"
      "  [[ -n $server ]] && pre=(--server \"$server\")\n"
      "  cands=(${(f)\"$(command vorl __complete \"${pre[@]}\" -- \"$kind\" \"$cur\" \"$@\" "
      "2>/dev/null)\"})\n"
      "  (( ${#cands} )) || return 1\n"
      "  if [[ $kind == cp-paths ]]; then\n"
      "    compadd -S '' -- \"${cands[@]}\"\n"
      "  else\n"
      "    compadd -- \"${cands[@]}\"\n"
      "  fi\n"
      "}\n"
      "\n_vorl() {\n"
      "  local cmdpath=vorl word i server= walking=1\n"
      "  local -a cmds flags args\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n"
      "    word=${words[i]}\n"
      "    case $word in\n"
      "      --) break ;;\n"
      "      --server=*) server=${word#--server=}; continue ;;\n"
      "      -*=*) continue ;;\n"
      "      -*)\n"
      "        if __vorl_takes_value \"$cmdpath\" \"$word\"; then\n"
      "          [[ $word == --server ]] && (( i + 1 < CURRENT )) && server=${words[i+1]}\n"
      "          (( i++ ))\n"
      "        fi\n"
      "        continue ;;\n"
      "    esac\n"
      "    if (( walking )); then\n"
      "      __vorl_child \"$cmdpath\" \"$word\"\n"
      "      if [[ -n $REPLY ]]; then\n"
      "        cmdpath=$REPLY\n"
      "        continue\n"
      "      fi\n"
      "      walking=0\n"
      "    fi\n"
      "    args+=(\"$word\")\n"
      "  done\n"
      "  if [[ ${words[CURRENT]} == --*=* ]] && __vorl_takes_value \"$cmdpath\" \"${words[CURRENT]%%=*}\"; "
      "then\n"
      "    __vorl_flag_kind \"$cmdpath\" \"${words[CURRENT]%%=*}\"\n"
      "    if [[ -n $REPLY ]]; then\n"
      "      compset -P '*='\n"
      "      __vorl_offer \"$REPLY\" \"$server\" \"${words[CURRENT]#*=}\"\n"
      "    fi\n"
      "    return\n"
      "  fi\n"
      "  if (( CURRENT > 2 )) && __vorl_takes_value \"$cmdpath\" \"${words[CURRENT-1]}\"; then\n"
      "    __vorl_flag_kind \"$cmdpath\" \"${words[CURRENT-1]}\"\n"
      "    if [[ -n $REPLY ]]; then\n"
      "      __vorl_offer \"$REPLY\" \"$server\" \"${words[CURRENT]}\"\n"
      "    else\n"
      "      _files\n"
      "    fi\n"
      "    return\n"
      "  fi\n"
      "  case $cmdpath in\n";
  for (const auto& n : all) {
    std::vector<std::string> cmds, flags;
    // _describe splits an entry at its first colon into word and description, so a name must not
    // contain one. Quoting the whole entry keeps a help text with spaces a single array element.
    for (const auto& [name, help] : n.offer) cmds.push_back(shQuote(name + ":" + help));
    for (const Flag* f : n.flags) {
      flags.push_back(shQuote("--" + f->name + ":" + f->usage));
      if (f->shorthand) flags.push_back(shQuote(std::string("-") + f->shorthand + ":" + f->usage));
    }
    out += fmt::format("    {})\n      cmds=({})\n      flags=({})\n      ;;\n", shQuote(n.path),
                       join(cmds, " "), join(flags, " "));
  }
  // For cp-paths, `_files` runs as well, so both sources are offered; other kinds show only the
  // program's answer. The last lines handle two ways of loading: autoloaded from fpath, the file
  // itself is the body of the first _vorl call and has to pass that call on, while a sourced file
  // only registers the function.
  out +=
      "  esac\n"
      "  if [[ ${words[CURRENT]} == -* ]]; then\n"
      "    _describe -t flags 'flag' flags\n"
      "  elif (( ${#cmds} )); then\n"
      "    _describe -t commands 'command' cmds\n"
      "  else\n"
      "    __vorl_arg_kind \"$cmdpath\" ${#args}\n"
      "    case $REPLY in\n"
      "      '') _files ;;\n"
      "      cp-paths)\n"
      "        __vorl_offer cp-paths \"$server\" \"${words[CURRENT]}\" \"${args[@]}\"\n"
      "        _files ;;\n"
      "      *) __vorl_offer \"$REPLY\" \"$server\" \"${words[CURRENT]}\" \"${args[@]}\" ;;\n"
      "    esac\n"
      "  fi\n"
      "}\n\n"
      "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n"
      "  _vorl \"$@\"\n"
      "else\n"
      "  compdef _vorl vorl\n"
      "fi\n";
  return out;
}

// fish has no single completion function here: the script registers many `complete` entries, each
// with a condition that walks the command line to decide whether it applies.
std::string FishCompletion(const Command& root) {
  const auto all = nodes(root);
  std::string out =
      "# fish completion for vorl\n"
      "# Load it with: vorl completion fish | source\n\n"
      "function __vorl_child\n"
      "    switch \"$argv[1]/$argv[2]\"\n";
  // fish functions hand back their result as output, so a step is echoed and an unknown word
  // prints nothing.
  for (const auto& n : all)
    for (const auto& [word, next] : n.steps)
      out += fmt::format("        case {}\n            echo {}\n", fishQuote(n.path + "/" + word),
                         fishQuote(next));
  out +=
      "    end\n"
      "end\n\n"
      "function __vorl_takes_value\n"
      "    switch \"$argv[1]/$argv[2]\"\n";
  for (const auto& n : all) {
    std::vector<std::string> pats;
    for (const auto& f : valueFlags(n)) pats.push_back(fishQuote(n.path + "/" + f));
    // fish's `case` takes its patterns separated by spaces, where the POSIX tables use "|".
    if (!pats.empty()) out += "        case " + join(pats, " ") + "\n            return 0\n";
  }
  // The three globals are reset at the start of each walk so that nothing stays from the previous
  // completion. A `for` over a list cannot jump ahead, so `skip` makes the next round pass over a
  // flag's value. "$next" is quoted because an empty result would otherwise vanish and leave `test
  // -n` without its operand.
  out +=
      "    end\n"
      "    return 1\n"
      "end\n\n"
      "# Walks the words before the cursor: the command path they lead to, the\n"
      "# --server given and the positional arguments, in __vorl_path,\n"
      "# __vorl_server and __vorl_args.\n"
      "function __vorl_walk\n"
      "    set -l tokens (commandline -opc)\n"
      "    set -e tokens[1]\n"
      "    set -g __vorl_path vorl\n"
      "    set -g __vorl_server\n"
      "    set -g __vorl_args\n"
      "    set -l walking 1\n"
      "    set -l skip 0\n"
      "    for word in $tokens\n"
      "        if test $skip -eq 1\n"
      "            set skip 0\n"
      "            continue\n"
      "        end\n"
      "        switch $word\n"
      "            case '--'\n"
      "                break\n"
      "            case '--server=*'\n"
      "                set __vorl_server (string replace -- '--server=' '' $word)\n"
      "                continue\n"
      "            case '-*=*'\n"
      "                continue\n"
      "            case '-*'\n"
      "                if __vorl_takes_value $__vorl_path $word\n"
      "                    set skip 1\n"
      "                    if test $word = --server\n"
      "                        set -l at (contains -i -- $word $tokens)\n"
      "                        set __vorl_server $tokens[(math $at + 1)]\n"
      "                    end\n"
      "                end\n"
      "                continue\n"
      "        end\n"
      "        if test $walking -eq 1\n"
      "            set -l next (__vorl_child $__vorl_path $word)\n"
      "            if test -n \"$next\"\n"
      "                set __vorl_path $next\n"
      "                continue\n"
      "            end\n"
      "            set walking 0\n"
      "        end\n"
      "        set -a __vorl_args $word\n"
      "    end\n"
      "end\n\n"
      "# The command path the words before the cursor lead to.\n"
      "function __vorl_cmdpath\n"
      "    __vorl_walk\n"
      "    echo $__vorl_path\n"
      "end\n\n"
      "function __vorl_at\n"
      "    test (__vorl_cmdpath) = \"$argv[1]\"\n"
      "end\n\n";
  // The kinds of words the program itself is asked for.
  out += "function __vorl_arg_kind\n    switch \"$argv[1]/$argv[2]\"\n";
  // The wildcard stays inside the quotes here, unlike in shPattern: fish's `case` matches it
  // itself, and unquoted it would first be expanded to file names.
  for (const auto& n : all)
    for (const auto& r : argKindRows(n))
      out += fmt::format("        case {}\n            echo {}\n", fishQuote(r.pattern), r.kind);
  out += "    end\nend\n\nfunction __vorl_flag_kind\n    switch \"$argv[1]/$argv[2]\"\n";
  for (const auto& n : all)
    for (const auto& r : flagKindRows(n))
      out += fmt::format("        case {}\n            echo {}\n", fishQuote(r.pattern), r.kind);
  // A word that starts with "-" has no kind, so argument candidates stay away while a flag is
  // being typed. __vorl_offer cuts "--flag=" off the current word, so `--server=ab` asks for "ab".
  // `complete -c vorl -e` removes earlier entries and must come before the ones added below;
  // loading the script twice then does not double them.
  out +=
      "    end\n"
      "end\n\n"
      "# The kind of word wanted at the cursor: a flag's value or a positional\n"
      "# argument; nothing where the shell's file names apply.\n"
      "function __vorl_kind\n"
      "    __vorl_walk\n"
      "    set -l tokens (commandline -opc)\n"
      "    if test (count $tokens) -gt 1; and __vorl_takes_value $__vorl_path $tokens[-1]\n"
      "        __vorl_flag_kind $__vorl_path $tokens[-1]\n"
      "        return\n"
      "    end\n"
      "    if string match -q -- '-*' (commandline -ct)\n"
      "        return\n"
      "    end\n"
      "    __vorl_arg_kind $__vorl_path (count $__vorl_args)\n"
      "end\n\n"
      "function __vorl_wants\n"
      "    set -l kind (__vorl_kind)\n"
      "    test \"$kind\" = \"$argv[1]\"\n"
      "end\n\n"
      "# The candidates the program itself offers for a kind of word, asked with\n"
      "# a time limit of its own; silent on failure.\n"
      "function __vorl_offer\n"
      "    __vorl_walk\n"
      "    set -l pre\n"
      "    if test -n \"$__vorl_server\"\n"
      "        set pre --server $__vorl_server\n"
      "    end\n"
      "    set -l cur (string replace -r -- '^--[^=]*=' '' (commandline -ct))\n"
      "    command vorl __complete $pre -- $argv[1] \"$cur\" $__vorl_args 2>/dev/null\n"
      "end\n\n"
      "complete -c vorl -e\n";
  // This list is kept by hand: a kind added to Candidates needs an entry here before fish offers
  // it for positional arguments. Files is absent because it has no name and is left to the shell.
  // `-f` keeps file names out of the list.
  for (auto c : {Candidates::Vorls, Candidates::Servers, Candidates::Editors, Candidates::Ports})
    out +=
        fmt::format("complete -c vorl -n '__vorl_wants {0}' -f -a '(__vorl_offer {0})'\n", CandidatesName(c));
  // cp's words are local files as well, so the file names stay on.
  out += fmt::format("complete -c vorl -n '__vorl_wants {0}' -a '(__vorl_offer {0})'\n",
                     CandidatesName(Candidates::CopyPaths));
  for (const auto& n : all) {
    // Quoted twice because fish reads it twice, once when the entry is loaded and again when the
    // condition runs: '__vorl_at \'vorl server\''. The inner quotes keep a path with spaces one
    // argument.
    const std::string cond = fishQuote("__vorl_at " + shQuote(n.path));
    for (const auto& [name, help] : n.offer)
      out += fmt::format("complete -c vorl -n {} -f -a {} -d {}\n", cond, fishQuote(name), fishQuote(help));
    // The condition matches one exact path, so an inherited flag gets an entry under every command
    // that accepts it. The entry is built in pieces, and only the last one ends the line.
    for (const Flag* f : n.flags) {
      out += fmt::format("complete -c vorl -n {}", cond);
      if (f->shorthand) out += fmt::format(" -s {}", f->shorthand);
      // Three outcomes: a value with a kind gets `-x`, which requires a value and turns file names
      // off; a value without one gets `-r`, which keeps them; a bool flag gets neither, so the
      // next word is completed on its own.
      const std::string_view kind = CandidatesName(f->completes);
      if (f->TakesValue() && !kind.empty())
        // fish completes an option's value from the option's own entry.
        out += fmt::format(" -l {} -x -a {} -d {}\n", f->name,
                           fishQuote(fmt::format("(__vorl_offer {})", kind)), fishQuote(f->usage));
      else
        out += fmt::format(" -l {}{} -d {}\n", f->name, f->TakesValue() ? " -r" : "", fishQuote(f->usage));
    }
  }
  return out;
}

}  // namespace vorl::cli
