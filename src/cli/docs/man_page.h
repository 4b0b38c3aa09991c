#pragma once

#include <string>
#include <string_view>

#include "cli/docs/doc_model.h"

namespace corvane::cli::docs {

// The one manual page corvane(1) in man(7) markup: the top-level help, a subsection per
// command holding its help text, then the environment, the private files, the exit statuses,
// the security model and examples. date is the page's date (may be empty).
std::string ManPage(const ProgramDoc& program, std::string_view date);

// text escaped for a text line of man(7) markup: every character comes out as itself on any
// output device (dashes as hyphen-minus, quotes as typewriter quotes), and a leading "." or
// "'" cannot start a request.
std::string RoffText(std::string_view text);

}  // namespace corvane::cli::docs
