#pragma once

#include <chrono>
#include <string_view>

#include "platform/error.h"

namespace corvane::cli {

// Checks --from and --to of the usage command against now, before anything is sent. Empty
// texts were not given. With --to, the range may span at most 92 days counted inclusively;
// without it, --from may lie from 92 days before today to tomorrow (UTC).
Error CheckUsageDates(std::string_view from, std::string_view to,
                      std::chrono::system_clock::time_point now);

}  // namespace corvane::cli
