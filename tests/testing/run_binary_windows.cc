#include <windows.h>

#include <filesystem>
#include <map>

#include "platform/context.h"
#include "platform/subprocess.h"
#include "testing/run_binary.h"

// The Windows runner stands on the platform's own subprocess service: pipes for the three
// streams, a job object that takes the whole process tree down at the time limit.
namespace corvane::testing {
namespace {

std::string Narrow(const wchar_t* w, std::size_t n) {
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), size, nullptr, nullptr);
  return out;
}

// Names compare without regard to case on Windows.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return ::_stricmp(a.c_str(), b.c_str()) < 0;
  }
};

std::vector<std::string> BuildEnv(const RunOptions& options) {
  std::map<std::string, std::string, NameLess> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (options.InheritEnv && block != nullptr) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      const std::string entry = Narrow(e, wcslen(e));
      const auto eq = entry.find('=', 1);  // "=C:=C:\..." entries start with '='
      if (eq != std::string::npos) {
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
  }
  if (block != nullptr) {
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : options.Env) {
    env[k] = v;
  }
  // A Windows program cannot start its socket library without SystemRoot: a given
  // environment that lacks it gets the test's own.
  if (!env.contains("SystemRoot")) {
    wchar_t root[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      env["SystemRoot"] = Narrow(root, n);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) {
    out.push_back(k + "=" + v);
  }
  return out;
}

}  // namespace

RunResult RunBinary(const std::string& path, const RunOptions& options) {
  RunResult result;
  if (options.StdoutClosed || !options.StdoutFile.empty()) {
    result.SpawnError = "a closed or redirected standard output is not supported on Windows";
    return result;
  }
  subprocess::Options sub;
  sub.Input = options.StdinData;
  sub.Env = BuildEnv(options);
  sub.MaxOutput = std::size_t{64} << 20;
  // The tree's own programs are named without their ".exe".
  std::string program = path;
  if (program.find_first_of("/\\") != std::string::npos &&
      std::filesystem::path(program).extension().empty()) {
    program += ".exe";
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), options.Args.begin(), options.Args.end());
  auto [ctx, release] = WithTimeout(Context::Background(), options.Timeout);
  auto out = subprocess::Run(ctx, argv, sub);
  release();
  if (!out) {
    if (Is(out.error(), DeadlineExceeded)) {
      result.TimedOut = true;
    } else {
      result.SpawnError = out.error().Message();
    }
    return result;
  }
  result.Status = out->ExitCode;
  result.Out = std::move(out->Out);
  result.Err = std::move(out->Err);
  return result;
}

}  // namespace corvane::testing
