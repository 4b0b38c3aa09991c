/*
 * Defines the shared no-key usage error, reported with exit status 2.
 */
#include "cli/usage_err.h"

namespace corvane::cli {

const Error ErrNoKey = NewUsageErr(
    "no API key is set; nothing was sent.\n"
    "corvane: run `corvane init` to save one, or set CORVANE_API_KEY (pipe it with --key-stdin "
    "for one command)");

}  // namespace corvane::cli
