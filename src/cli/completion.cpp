#include "cli/completion.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/help.h"
#include "cmd/commands.h"
#include "core/gofmt.h"

namespace vorl::cli {

namespace {

constexpr const char* kShells[] = {"bash", "zsh", "fish"};

/// What the scripts need to know about one command.
struct Node {
  std::string path;                                        // "vorl server install"
  std::vector<std::pair<std::string, std::string>> steps;  // word (name or alias) -> child path
  std::vector<std::pair<std::string, std::string>> offer;  // visible sub-command -> short help
  std::vector<const Flag*> flags;                          // everything the command accepts
};

void collect(const Command& c, std::vector<Node>& out) {
  Node n{c.CommandPath(), {}, {}, {}};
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
  if (c.Parent() && c.Name() == "completion")
    for (const char* shell : kShells)
      n.offer.emplace_back(shell, fmt::format("Generate the {} completion script", shell));
  for (const Flag* f : c.AllFlags()) n.flags.push_back(f);
  std::sort(n.flags.begin(), n.flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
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
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

std::vector<std::string> valueFlags(const Node& n) {
  std::vector<std::string> out;
  for (const Flag* f : n.flags) {
    if (!f->TakesValue()) continue;
    out.push_back("--" + f->name);
    if (f->shorthand) out.push_back(std::string("-") + f->shorthand);
  }
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// The command-path walk shared by the bash and zsh scripts: a case table from
// "<path>/<word>" to the next path, and one from "<path>/<flag>" for the flags
// that take the following word as their value.
std::string posixTables(const std::vector<Node>& all, std::string_view fn) {
  std::string out = fmt::format("{}_child() {{\n  REPLY=\n  case \"$1/$2\" in\n", fn);
  for (const auto& n : all)
    for (const auto& [word, next] : n.steps)
      out += fmt::format("    {}) REPLY={} ;;\n", shQuote(n.path + "/" + word), shQuote(next));
  out += "  esac\n}\n\n";
  out += fmt::format("{}_takes_value() {{\n  case \"$1/$2\" in\n", fn);
  for (const auto& n : all) {
    std::vector<std::string> pats;
    for (const auto& f : valueFlags(n)) pats.push_back(shQuote(n.path + "/" + f));
    if (!pats.empty()) out += "    " + join(pats, "|") + ") return 0 ;;\n";
  }
  out += "  esac\n  return 1\n}\n";
  return out;
}

}  // namespace

std::string BashCompletion(const Command& root) {
  const auto all = nodes(root);
  std::string out =
      "# bash completion for vorl\n"
      "# Load it with: source <(vorl completion bash)\n\n";
  out += posixTables(all, "__vorl");
  out +=
      "\n_vorl() {\n"
      "  local cur word cmdpath i words flags\n"
      "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      "  cmdpath=vorl\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=\"${COMP_WORDS[i]}\"\n"
      "    case \"$word\" in\n"
      "      --) break ;;\n"
      "      -*=*) continue ;;\n"
      "      -*)\n"
      "        if __vorl_takes_value \"$cmdpath\" \"$word\"; then ((i++)); fi\n"
      "        continue ;;\n"
      "    esac\n"
      "    __vorl_child \"$cmdpath\" \"$word\"\n"
      "    [[ -n \"$REPLY\" ]] || break\n"
      "    cmdpath=\"$REPLY\"\n"
      "  done\n"
      "  if ((COMP_CWORD > 1)) && __vorl_takes_value \"$cmdpath\" \"${COMP_WORDS[COMP_CWORD-1]}\"; then\n"
      "    COMPREPLY=()\n"
      "    return\n"
      "  fi\n"
      "  words=\n"
      "  flags=\n"
      "  case \"$cmdpath\" in\n";
  for (const auto& n : all) {
    std::vector<std::string> words, flags;
    for (const auto& o : n.offer) words.push_back(o.first);
    for (const Flag* f : n.flags) {
      flags.push_back("--" + f->name);
      if (f->shorthand) flags.push_back(std::string("-") + f->shorthand);
    }
    out += fmt::format("    {}) words={}; flags={} ;;\n", shQuote(n.path), shQuote(join(words, " ")),
                       shQuote(join(flags, " ")));
  }
  out +=
      "  esac\n"
      "  if [[ \"$cur\" == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "  fi\n"
      "}\n\n"
      "complete -o default -F _vorl vorl\n";
  return out;
}

std::string ZshCompletion(const Command& root) {
  const auto all = nodes(root);
  std::string out =
      "#compdef vorl\n"
      "# zsh completion for vorl\n"
      "# Install it with: vorl completion zsh > \"${fpath[1]}/_vorl\"\n\n";
  out += posixTables(all, "__vorl");
  out +=
      "\n_vorl() {\n"
      "  local cmdpath=vorl word i\n"
      "  local -a cmds flags\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n"
      "    word=${words[i]}\n"
      "    case $word in\n"
      "      --) break ;;\n"
      "      -*=*) continue ;;\n"
      "      -*)\n"
      "        if __vorl_takes_value \"$cmdpath\" \"$word\"; then (( i++ )); fi\n"
      "        continue ;;\n"
      "    esac\n"
      "    __vorl_child \"$cmdpath\" \"$word\"\n"
      "    [[ -n $REPLY ]] || break\n"
      "    cmdpath=$REPLY\n"
      "  done\n"
      "  if (( CURRENT > 2 )) && __vorl_takes_value \"$cmdpath\" \"${words[CURRENT-1]}\"; then\n"
      "    _files\n"
      "    return\n"
      "  fi\n"
      "  case $cmdpath in\n";
  for (const auto& n : all) {
    std::vector<std::string> cmds, flags;
    for (const auto& [name, help] : n.offer) cmds.push_back(shQuote(name + ":" + help));
    for (const Flag* f : n.flags) {
      flags.push_back(shQuote("--" + f->name + ":" + f->usage));
      if (f->shorthand) flags.push_back(shQuote(std::string("-") + f->shorthand + ":" + f->usage));
    }
    out += fmt::format("    {})\n      cmds=({})\n      flags=({})\n      ;;\n", shQuote(n.path),
                       join(cmds, " "), join(flags, " "));
  }
  out +=
      "  esac\n"
      "  if [[ ${words[CURRENT]} == -* ]]; then\n"
      "    _describe -t flags 'flag' flags\n"
      "  elif (( ${#cmds} )); then\n"
      "    _describe -t commands 'command' cmds\n"
      "  else\n"
      "    _files\n"
      "  fi\n"
      "}\n\n"
      "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n"
      "  _vorl \"$@\"\n"
      "else\n"
      "  compdef _vorl vorl\n"
      "fi\n";
  return out;
}

std::string FishCompletion(const Command& root) {
  const auto all = nodes(root);
  std::string out =
      "# fish completion for vorl\n"
      "# Load it with: vorl completion fish | source\n\n"
      "function __vorl_child\n"
      "    switch \"$argv[1]/$argv[2]\"\n";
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
    if (!pats.empty()) out += "        case " + join(pats, " ") + "\n            return 0\n";
  }
  out +=
      "    end\n"
      "    return 1\n"
      "end\n\n"
      "# The command path the words before the cursor lead to.\n"
      "function __vorl_cmdpath\n"
      "    set -l tokens (commandline -opc)\n"
      "    set -e tokens[1]\n"
      "    set -l cmdpath vorl\n"
      "    set -l skip 0\n"
      "    for word in $tokens\n"
      "        if test $skip -eq 1\n"
      "            set skip 0\n"
      "            continue\n"
      "        end\n"
      "        switch $word\n"
      "            case '--'\n"
      "                break\n"
      "            case '-*=*'\n"
      "                continue\n"
      "            case '-*'\n"
      "                if __vorl_takes_value $cmdpath $word\n"
      "                    set skip 1\n"
      "                end\n"
      "                continue\n"
      "        end\n"
      "        set -l next (__vorl_child $cmdpath $word)\n"
      "        if test -z \"$next\"\n"
      "            break\n"
      "        end\n"
      "        set cmdpath $next\n"
      "    end\n"
      "    echo $cmdpath\n"
      "end\n\n"
      "function __vorl_at\n"
      "    test (__vorl_cmdpath) = \"$argv[1]\"\n"
      "end\n\n"
      "complete -c vorl -e\n";
  for (const auto& n : all) {
    const std::string cond = fishQuote("__vorl_at " + shQuote(n.path));
    for (const auto& [name, help] : n.offer)
      out += fmt::format("complete -c vorl -n {} -f -a {} -d {}\n", cond, fishQuote(name), fishQuote(help));
    for (const Flag* f : n.flags) {
      out += fmt::format("complete -c vorl -n {}", cond);
      if (f->shorthand) out += fmt::format(" -s {}", f->shorthand);
      out += fmt::format(" -l {}{} -d {}\n", f->name, f->TakesValue() ? " -r" : "", fishQuote(f->usage));
    }
  }
  return out;
}

}  // namespace vorl::cli
