#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <map>
#include <thread>

#include "platform/context.h"
#include "platform/subprocess.h"
#include "testing/run_binary.h"

// The Windows runner stands on the platform's own subprocess service: pipes for the three
// streams, a job object that takes the whole process tree down at the time limit.
namespace corvane::testing {

// spawn_windows.cc
bool StartWithHandles(const std::wstring& program, std::wstring command,
                      const std::wstring* env_block, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                      PROCESS_INFORMATION* info);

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

std::wstring Wide(const std::string& utf8) {
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

// Runs argv with standard output as the options say (closed, unwritable, or a file) and
// standard error captured: the platform's subprocess service always pipes both streams, so
// this runner starts the child itself. Only the three standard handles are inherited.
RunResult RunWithOwnOutput(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const RunOptions& options) {
  RunResult result;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, err_read = nullptr, err_write = nullptr;
  HANDLE out = nullptr;  // none: a closed standard output
  if (!::CreatePipe(&in_read, &in_write, &inheritable, 0) ||
      !::CreatePipe(&err_read, &err_write, &inheritable, 0)) {
    result.SpawnError = "CreatePipe failed";
    return result;
  }
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  if (options.StdoutUnwritable) {
    HANDLE out_read = nullptr;
    ::CreatePipe(&out_read, &out, &inheritable, 0);
    ::CloseHandle(out_read);  // every write to the other end now fails
  } else if (!options.StdoutFile.empty()) {
    out =
        ::CreateFileW(Wide(options.StdoutFile).c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS, 0, nullptr);
  }
  std::wstring block;
  for (const auto& e : env) {
    block += Wide(e);
    block += L'\0';
  }
  block += L'\0';
  PROCESS_INFORMATION info{};
  const bool started = StartWithHandles(Wide(argv[0]), Wide(subprocess::JoinCommandLine(argv)),
                                        &block, in_read, out, err_write, 0, &info);
  const DWORD start_error = started ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(in_read);
  ::CloseHandle(err_write);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    ::CloseHandle(out);
  }
  if (!started) {
    result.SpawnError = "CreateProcessW failed with error " + std::to_string(start_error);
    ::CloseHandle(in_write);
    ::CloseHandle(err_read);
    return result;
  }
  ::CloseHandle(info.hThread);
  std::thread feeder([in_write, data = options.StdinData] {
    DWORD n = 0;
    ::WriteFile(in_write, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
    ::CloseHandle(in_write);
  });
  std::thread reader([err_read, &result] {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(err_read, buf, sizeof buf, &n, nullptr) && n > 0) {
      result.Err.append(buf, n);
    }
  });
  const DWORD limit = static_cast<DWORD>(options.Timeout.count());
  if (::WaitForSingleObject(info.hProcess, limit) != WAIT_OBJECT_0) {
    result.TimedOut = true;
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  feeder.join();
  reader.join();  // ends once the child (and anything it started) lets go of standard error
  ::CloseHandle(err_read);
  if (!result.TimedOut) {
    result.Status = static_cast<int>(code);
  }
  return result;
}

}  // namespace

RunResult RunBinary(const std::string& path, const RunOptions& options) {
  RunResult result;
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
  if (options.StdoutClosed || options.StdoutUnwritable || !options.StdoutFile.empty()) {
    return RunWithOwnOutput(argv, *sub.Env, options);
  }
  auto [ctx, release] = WithTimeout(Context::Background(), options.Timeout);
  auto out = subprocess::Run(ctx, argv, sub);
  if (!out && !ctx.Done() && !Is(out.error(), subprocess::ErrOutputTooLarge)) {
    // The program did not start. Wine now and then loses a process while it starts, before
    // any of the program's own code runs (CreateProcessW then fails with "Internal error"):
    // such a start is made once more. A program that ran is never run twice.
    out = subprocess::Run(ctx, argv, sub);
  }
  release();
  if (!out) {
    if (Is(out.error(), ErrDeadlineExceeded)) {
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

bool HaveTerminal() { return false; }

std::string RunOnTerminal(const std::string&, const std::vector<std::string>&,
                          const std::map<std::string, std::string>&) {
  ADD_FAILURE() << kNoTerminal;
  return "";
}

}  // namespace corvane::testing
