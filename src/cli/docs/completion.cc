#include "cli/docs/completion.h"

#include <string_view>

namespace corvane::cli::docs {
namespace {

constexpr std::string_view kGenerated =
    "# SPDX-License-Identifier: Apache-2.0\n"
    "# Generated from the program's command and flag tables; do not edit.\n";

std::string Join(const std::vector<std::string>& words, std::string_view sep = " ") {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// text inside single quotes, for bash, zsh and (with backslash escapes) fish.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string FishQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A description inside the brackets of a zsh _arguments entry.
std::string ZshDescription(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> DashedNames(const std::vector<FlagDoc>& flags) {
  std::vector<std::string> out;
  for (const FlagDoc& f : flags) out.push_back(f.Dashed());
  return out;
}

// The value kind word the bash script dispatches on, or "" for a flag without a value.
std::string BashKind(const FlagDoc& f) {
  switch (f.Value) {
    case ValueKind::kNone:
      return {};
    case ValueKind::kText:
      return "text";
    case ValueKind::kFile:
      return "file";
    case ValueKind::kChoice:
      return "choice " + Join(f.Choices);
  }
  return {};
}

}  // namespace

std::string BashCompletion(const ProgramDoc& program) {
  std::string out = "# bash completion for " + program.Name + "\n";
  out += kGenerated;
  out += R"sh(
# _corvane_value COMMAND NAME: prints how the value of flag NAME of COMMAND ("" before the
# command) completes: "text", "file" or "choice WORD...". Fails for flags without a value.
_corvane_value() {
  case "$1:$2" in
)sh";
  auto value_cases = [&](std::string_view command, const std::vector<FlagDoc>& flags) {
    for (const FlagDoc& f : flags) {
      const std::string kind = BashKind(f);
      if (kind.empty()) continue;
      out += "    " + ShellQuote(std::string(command) + ":" + f.Name) + ") echo " +
             ShellQuote(kind) + " ;;\n";
    }
  };
  value_cases("", program.Flags);
  for (const CommandDoc& c : program.Commands) value_cases(c.Name, c.Flags);
  out += R"sh(    *) return 1 ;;
  esac
}

# _corvane_flags COMMAND: the flags COMMAND accepts ("" before the command).
_corvane_flags() {
  case "$1" in
)sh";
  out += "    '') echo " + ShellQuote(Join(DashedNames(program.Flags))) + " ;;\n";
  for (const CommandDoc& c : program.Commands) {
    out +=
        "    " + ShellQuote(c.Name) + ") echo " + ShellQuote(Join(DashedNames(c.Flags))) + " ;;\n";
  }
  out += R"sh(  esac
}

# _corvane_topics COMMAND: the words COMMAND takes as its one argument.
_corvane_topics() {
  case "$1" in
)sh";
  out += "    '') echo " + ShellQuote([&] {
           std::vector<std::string> names;
           for (const CommandDoc& c : program.Commands) names.push_back(c.Name);
           return Join(names);
         }()) +
         " ;;\n";
  for (const CommandDoc& c : program.Commands) {
    if (!c.Topics.empty()) {
      out += "    " + ShellQuote(c.Name) + ") echo " + ShellQuote(Join(c.Topics)) + " ;;\n";
    }
  }
  out += R"sh(  esac
}

# _corvane_values KIND PREFIX: fills COMPREPLY with the values of that kind.
_corvane_values() {
  case "$1" in
    choice\ *) COMPREPLY=($(compgen -W "${1#choice }" -- "$2")) ;;
    file)
      compopt -o filenames 2>/dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -f -- "$2"))
      ;;
    *) COMPREPLY=() ;;
  esac
}

_corvane() {
  local cur words cword
  if declare -F _get_comp_words_by_ref >/dev/null; then
    _get_comp_words_by_ref -n =: cur words cword
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${words[cword]}
  fi
  COMPREPLY=()
  # Flags may be written with one dash or two, before or after the command and between
  # arguments; "--" ends them. The command is the first word that is neither a flag nor a
  # flag's value.
  local cmd="" ended=0 args=0 i word name kind
  for ((i = 1; i < cword; i++)); do
    word=${words[i]}
    if [[ $word == -- ]]; then
      [[ -n $cmd ]] && return 0  # only free arguments follow
      ended=1
      continue
    fi
    if ((ended)) || [[ $word != -?* ]]; then
      if [[ -z $cmd ]]; then cmd=$word; ended=0; else ((args++)); fi
      continue
    fi
    [[ $word == *=* ]] && continue
    name=${word#-}
    name=${name#-}
    if _corvane_value "$cmd" "$name" >/dev/null; then
      ((i++))
      # "--flag = value" when "=" breaks words: the value comes after the "=".
      [[ ${words[i]} == = ]] && ((i++))
    fi
  done
  if [[ -n $cmd ]] && ! _corvane_flags "$cmd" >/dev/null; then
    return 0  # not a command
  fi

  local prev=${words[cword - 1]}
  if [[ $prev == = && ${words[cword - 2]} == -?* ]]; then
    prev=${words[cword - 2]}
  elif [[ $cur == -?*=* ]]; then
    # "--flag=value" as one word
    prev=${cur%%=*}
    cur=${cur#*=}
  elif ((cword < 2)) || [[ $prev != -?* || $prev == *=* ]]; then
    prev=""
  fi
  if [[ -n $prev ]] && ((!ended)); then
    name=${prev#-}
    name=${name#-}
    if kind=$(_corvane_value "$cmd" "$name"); then
      _corvane_values "$kind" "$cur"
      return 0
    fi
  fi

  if [[ $cur == -* ]] && ((!ended)); then
    COMPREPLY=($(compgen -W "$(_corvane_flags "$cmd")" -- "$cur"))
  elif ((args == 0)); then
    COMPREPLY=($(compgen -W "$(_corvane_topics "$cmd")" -- "$cur"))
  fi
  return 0
}

complete -F _corvane corvane
)sh";
  return out;
}

std::string ZshCompletion(const ProgramDoc& program) {
  std::string out = "#compdef " + program.Name + "\n";
  out += "# zsh completion for " + program.Name + "\n";
  out += kGenerated;
  auto entries = [&](const std::vector<FlagDoc>& flags) {
    std::string s;
    for (const FlagDoc& f : flags) {
      std::string entry = f.Dashed();
      if (f.Name == "help") {  // -h and --help, by brace expansion
        s += " \\\n    '(- *)'{-h,--help}'[" + ZshDescription(f.Usage) + "]'";
        continue;
      }
      if (f.Value != ValueKind::kNone) entry += "=";
      entry += "[" + ZshDescription(f.Usage) + "]";
      switch (f.Value) {
        case ValueKind::kNone:
          break;
        case ValueKind::kText:
          entry += ":" + ZshDescription(f.Placeholder) + ": ";
          break;
        case ValueKind::kFile:
          entry += ":" + ZshDescription(f.Placeholder) + ":_files";
          break;
        case ValueKind::kChoice:
          entry += ":" + ZshDescription(f.Name) + ":(" + Join(f.Choices) + ")";
          break;
      }
      s += " \\\n    " + ShellQuote(entry);
    }
    return s;
  };
  out += "\n_corvane() {\n  local curcontext=$curcontext state state_descr line ret=1\n";
  out += "  typeset -A opt_args\n  local -a commands=(\n";
  for (const CommandDoc& c : program.Commands) {
    out += "    " + ShellQuote(c.Name + ":" + c.Summary) + "\n";
  }
  out += "  )\n  _arguments -C -A '-*'" + entries(program.Flags) +
         " \\\n    '1: :->command' \\\n    '*:: :->args' && ret=0\n";
  out += R"sh(  case $state in
    command)
      _describe -t commands 'corvane command' commands && ret=0
      ;;
    args)
      curcontext=${curcontext%:*:*}:corvane-$words[1]:
      case $words[1] in
)sh";
  for (const CommandDoc& c : program.Commands) {
    out += "        " + ShellQuote(c.Name) + ")\n          _arguments -s -w" + entries(c.Flags);
    if (!c.Topics.empty()) {
      out += " \\\n            " + ShellQuote("1:topic:(" + Join(c.Topics) + ")");
    }
    out += " && ret=0\n          ;;\n";
  }
  out += R"sh(      esac
      ;;
  esac
  return ret
}

if [[ $funcstack[1] == _corvane ]]; then
  _corvane "$@"
else
  compdef _corvane corvane
fi
)sh";
  return out;
}

std::string FishCompletion(const ProgramDoc& program) {
  std::string out = "# fish completion for " + program.Name + "\n";
  out += kGenerated;
  std::vector<std::string> top_valued;
  for (const FlagDoc& f : program.Flags) {
    if (f.Value != ValueKind::kNone) {
      top_valued.push_back("-" + f.Name);
      top_valued.push_back("--" + f.Name);
    }
  }
  out += R"sh(
# Prints the command word: the first word that is neither a flag nor a flag's value.
function __corvane_command
    set -l words (commandline -opc)
    set -e words[1]
    set -l skip 0
    for w in $words
        if test $skip = 1
            set skip 0
            continue
        end
        switch $w
)sh";
  if (!top_valued.empty()) {
    out += "            case " + Join(top_valued) + "\n                set skip 1\n";
  }
  out += R"sh(            case '-*'
            case '*'
                echo $w
                return 0
        end
    end
    return 1
end

function __corvane_using
    set -l command (__corvane_command)
    and test "$command" = $argv[1]
end

complete -c corvane -f
)sh";
  auto flag_lines = [&](const std::string& condition, const std::vector<FlagDoc>& flags) {
    for (const FlagDoc& f : flags) {
      std::string line = "complete -c corvane -n " + FishQuote(condition);
      if (f.Name == "help") {
        line += " -s h";
      }
      line += (f.Name.size() == 1 ? " -s " : " -l ") + f.Name;
      switch (f.Value) {
        case ValueKind::kNone:
          break;
        case ValueKind::kText:
          line += " -x";
          break;
        case ValueKind::kFile:
          line += " -r -F";
          break;
        case ValueKind::kChoice:
          line += " -x -a " + FishQuote(Join(f.Choices));
          break;
      }
      line += " -d " + FishQuote(f.Usage);
      out += line + "\n";
    }
  };
  flag_lines("not __corvane_command", program.Flags);
  for (const CommandDoc& c : program.Commands) {
    out += "complete -c corvane -n " + FishQuote("not __corvane_command") + " -a " +
           FishQuote(c.Name) + " -d " + FishQuote(c.Summary) + "\n";
  }
  for (const CommandDoc& c : program.Commands) {
    const std::string condition = "__corvane_using " + c.Name;
    flag_lines(condition, c.Flags);
    if (!c.Topics.empty()) {
      out += "complete -c corvane -n " + FishQuote(condition) + " -a " + FishQuote(Join(c.Topics)) +
             "\n";
    }
  }
  return out;
}

}  // namespace corvane::cli::docs
