#pragma once

// The operating system this build runs on, as a value. Code above the platform layer that has
// to pick one of the system's own services (its key store, say) tests this constant instead of
// the compiler's system macros, which stay inside the platform layer.
namespace corvane::os {

enum class System { kLinux, kMacOS, kWindows, kOther };

inline constexpr System kSystem =
#if defined(__linux__)
    System::kLinux;
#elif defined(__APPLE__)
    System::kMacOS;
#elif defined(_WIN32)
    System::kWindows;
#else
    System::kOther;
#endif

}  // namespace corvane::os
