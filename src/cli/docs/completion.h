#pragma once

#include <string>

#include "cli/docs/doc_model.h"

// Shell completion scripts made from the program model: commands, each command's flags (the
// global ones included), the values of flags with a fixed set, help's topics, and file names
// for flags that take a file.
namespace corvane::cli::docs {

// Defines _corvane and registers it with `complete -F`.
std::string BashCompletion(const ProgramDoc& program);
// A #compdef function for the zsh completion system; also works when sourced after compinit.
std::string ZshCompletion(const ProgramDoc& program);
// `complete` commands for fish.
std::string FishCompletion(const ProgramDoc& program);

}  // namespace corvane::cli::docs
