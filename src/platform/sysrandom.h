#pragma once

#include <span>

#include "platform/error.h"

namespace corvane {

// Fills buf from the kernel's cryptographically secure random source (getrandom), waiting
// for it to be seeded. Fails only when the source is unavailable.
Error SystemRandom(std::span<char> buf);

}  // namespace corvane
