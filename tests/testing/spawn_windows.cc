#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/os.h"
#include "platform/signals_windows.h"
#include "platform/subprocess.h"
#include "testing/fixture_os.h"
#include "testing/spawn.h"

namespace corvane::testing {

// fixture_os_windows.cc
std::string MakeUniqueDirectoryAsIs(const std::string& base);
std::string UserTempFolder();

// Below; also used by run_binary_windows.cc.
bool StartWithHandles(const std::wstring& program, std::wstring command,
                      const std::wstring* env_block, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                      PROCESS_INFORMATION* info);

namespace {

using namespace std::chrono_literals;

std::wstring Wide(const std::string& utf8) {
  const std::u8string u8(utf8.begin(), utf8.end());
  return std::filesystem::path(u8).wstring();
}

// The environment block for "NAME=value" entries, sorted by name as CreateProcessW expects.
std::wstring EnvironmentBlock(std::vector<std::string> env) {
  auto upper_name = [](const std::string& e) {
    std::string n = e.substr(0, e.find('=', 1));
    for (char& c : n) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return n;
  };
  std::sort(env.begin(), env.end(), [&](const std::string& a, const std::string& b) {
    return upper_name(a) < upper_name(b);
  });
  std::wstring block;
  for (const auto& e : env) {
    block += Wide(e);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

std::string PathOf(const std::vector<std::string>* env) {
  if (env == nullptr) {
    return os::Getenv("PATH");
  }
  for (const auto& e : *env) {
    if (e.size() >= 5 && (e.compare(0, 5, "PATH=") == 0 || e.compare(0, 5, "Path=") == 0)) {
      return e.substr(5);
    }
  }
  return "";
}

HANDLE NullDevice(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                       nullptr);
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(Wide(path)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A path of this process ("C:/..." or "C:\...") in an argument for a host program.
bool LooksLikePath(const std::string& arg) {
  return arg.size() >= 3 && std::isalpha(static_cast<unsigned char>(arg[0])) && arg[1] == ':' &&
         (arg[2] == '/' || arg[2] == '\\');
}

// Runs a host program under Wine without waiting for it: Wine starts a program that is not a
// Windows one on the host, without a process handle for it.
// argv[0] is the host's path of the program, whose standard streams are the null device.
bool StartHost(const std::vector<std::string>& argv) {
  const std::string program = PathOfHost(argv[0]);
  if (program.empty()) {
    return false;
  }
  PROCESS_INFORMATION info{};
  HANDLE null_in = NullDevice(GENERIC_READ);
  HANDLE null_out = NullDevice(GENERIC_WRITE);
  const bool ok = StartWithHandles(Wide(program), Wide(subprocess::JoinCommandLine(argv)), nullptr,
                                   null_in, null_out, null_out, 0, &info);
  ::CloseHandle(null_in);
  ::CloseHandle(null_out);
  if (info.hProcess != nullptr) {
    ::CloseHandle(info.hProcess);
  }
  if (info.hThread != nullptr) {
    ::CloseHandle(info.hThread);
  }
  return ok;
}

}  // namespace

// Starts command with its standard handles (null for none) and nothing else inherited.
// Wine now and then loses a process while it starts, before any of its own code runs, and
// reports ERROR_INTERNAL_ERROR: such a start is made once more.
bool StartWithHandles(const std::wstring& program, std::wstring command,
                      const std::wstring* env_block, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                      PROCESS_INFORMATION* info) {
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return false;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attrs;
  std::wstring block = env_block != nullptr ? *env_block : std::wstring();
  BOOL ok = FALSE;
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    ok = ::CreateProcessW(
        program.empty() ? nullptr : program.c_str(), command.data(), nullptr, nullptr, TRUE,
        flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
        env_block != nullptr ? block.data() : nullptr, nullptr, &startup.StartupInfo, info);
    if (!ok && ::GetLastError() != ERROR_INTERNAL_ERROR) {
      break;
    }
  }
  ::DeleteProcThreadAttributeList(attrs);
  return ok != FALSE;
}

SpawnedChild& SpawnedChild::operator=(SpawnedChild&& other) noexcept {
  if (this != &other) {
    started_ = std::exchange(other.started_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    pid_ = std::exchange(other.pid_, -1);
    process_ = std::exchange(other.process_, 0);
    out_ = std::exchange(other.out_, -1);
    state_dir_ = std::move(other.state_dir_);
  }
  return *this;
}

SpawnedChild::~SpawnedChild() {
  if (started_ && !status_) {
    Kill();
    Wait();
  }
  CloseOutput();
  if (process_ != 0) {
    ::CloseHandle(reinterpret_cast<HANDLE>(process_));
  }
  if (!state_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(Wide(state_dir_)), ec);
  }
}

long SpawnedChild::Read(char* buf, std::size_t size, int timeout_ms) {
  HANDLE pipe = reinterpret_cast<HANDLE>(out_);
  if (out_ == -1) {
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      return 0;  // the writer is gone
    }
    if (available > 0) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, available));
      return ::ReadFile(pipe, buf, want, &n, nullptr) ? static_cast<long>(n) : 0;
    }
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) {
      return -1;
    }
    ::Sleep(2);
  }
}

void SpawnedChild::CloseOutput() {
  if (out_ != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(out_));
    out_ = -1;
  }
}

void SpawnedChild::Signal(int signo) {
  if (!started_ || status_) {
    return;
  }
  if (!state_dir_.empty()) {
    StartHost({HostProgram("kill"), signo == SIGINT ? "-INT" : "-TERM", std::to_string(pid_)});
    return;
  }
  if (signo == SIGTERM) {
    // The termination signal as a log-off brings it: WM_ENDSESSION to the program's hidden
    // window (platform/signals_windows.h), which also reaches a child without a console of
    // its own (under Wine, where Ctrl-Break does not). Sent without waiting for the answer,
    // which comes only once the program's orderly stop is over.
    HWND hwnd = nullptr;
    while ((hwnd = ::FindWindowExW(nullptr, hwnd, signals::kSessionEndWindowClass, nullptr))) {
      DWORD owner = 0;
      ::GetWindowThreadProcessId(hwnd, &owner);
      if (owner == static_cast<DWORD>(pid_)) {
        ::SendNotifyMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        return;
      }
    }
  }
  ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

void SpawnedChild::Kill() {
  if (!started_ || status_) {
    return;
  }
  if (!state_dir_.empty()) {
    StartHost({HostProgram("kill"), "-KILL", std::to_string(pid_)});
    return;
  }
  ::TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
}

std::optional<int> SpawnedChild::TryWait() {
  if (!started_ || status_) {
    return status_;
  }
  if (!state_dir_.empty()) {
    const std::string text = ReadSmallFile(state_dir_ + "/status");
    if (!text.empty() && text.back() == '\n') {
      const int code = std::atoi(text.c_str());
      status_ = code > 128 ? -1 : code;
    }
    return status_;
  }
  if (::WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(reinterpret_cast<HANDLE>(process_), &code);
    status_ = static_cast<int>(code);
  }
  return status_;
}

int SpawnedChild::Wait() {
  if (!started_) {
    return -1;
  }
  while (!TryWait()) {
    if (state_dir_.empty()) {
      ::WaitForSingleObject(reinterpret_cast<HANDLE>(process_), INFINITE);
    } else {
      ::Sleep(20);
    }
  }
  return *status_;
}

// Starts argv (argv[0] a program name of the host) through the host's shell, which records
// the program's pid and exit status in a fresh state directory: Wine gives this process no
// handle of a host program to wait on or to signal. redirect is the shell's redirection of the
// program's streams, with redirect_args as its $log.
struct HostSpawn {
  static SpawnedChild Start(std::vector<std::string> argv, const std::string& redirect,
                            const std::vector<std::string>& redirect_args);
};

SpawnedChild HostSpawn::Start(std::vector<std::string> argv, const std::string& redirect,
                              const std::vector<std::string>& redirect_args) {
  SpawnedChild child;
  const std::string sh = HostProgram("sh");
  const std::string program = HostProgram(argv[0]);
  // Not below TempBase(), whose first use runs a host program itself.
  const std::string state = MakeUniqueDirectoryAsIs(UserTempFolder());
  const std::string host_state = state.empty() ? "" : HostPath(state);
  child.state_dir_ = state;
  if (sh.empty() || program.empty() || host_state.empty()) {
    return child;
  }
  argv[0] = program;
  for (auto& a : argv) {
    if (LooksLikePath(a)) {
      a = HostPath(a);
    }
  }
  std::vector<std::string> command = {
      sh, "-c",
      "state=$1; log=${2-}; shift " + std::to_string(1 + redirect_args.size()) + "; \"$@\" " +
          redirect +
          " & echo $! >\"$state/pid\"; wait $!; echo $? >\"$state/status.tmp\"; "
          "mv \"$state/status.tmp\" \"$state/status\"",
      "sh", host_state};
  command.insert(command.end(), redirect_args.begin(), redirect_args.end());
  command.insert(command.end(), argv.begin(), argv.end());
  if (!StartHost(command)) {
    return child;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string pid;
  while (std::chrono::steady_clock::now() < deadline) {
    pid = ReadSmallFile(state + "/pid");
    if (!pid.empty() && pid.back() == '\n') {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (pid.empty() || pid.back() != '\n') {
    return child;
  }
  child.started_ = true;
  child.pid_ = std::atoll(pid.c_str());
  return child;
}

SpawnedChild SpawnCapturing(std::vector<std::string> argv, int captured, bool /*null_stdin*/,
                            const std::vector<std::string>* env) {
  SpawnedChild child;
  // The tree's own programs are named without their ".exe".
  if (argv[0].find_first_of("/\\") != std::string::npos &&
      std::filesystem::path(argv[0]).extension().empty()) {
    argv[0] += ".exe";
  }
  auto program = subprocess::LookPath(argv[0], PathOf(env));
  if (!program) {
    return child;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) {
    return child;
  }
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = NullDevice(GENERIC_READ);
  HANDLE null_out = NullDevice(GENERIC_WRITE);
  std::wstring block;
  if (env != nullptr) {
    block = EnvironmentBlock(*env);
  }
  PROCESS_INFORMATION info{};
  // A process group of its own, so that a Ctrl-Break reaches the child alone.
  const bool ok = StartWithHandles(
      Wide(*program), Wide(subprocess::JoinCommandLine(argv)), env != nullptr ? &block : nullptr,
      null_in, captured == 1 ? write_end : null_out, captured == 1 ? null_out : write_end,
      CREATE_NEW_PROCESS_GROUP, &info);
  ::CloseHandle(write_end);
  ::CloseHandle(null_in);
  ::CloseHandle(null_out);
  if (!ok) {
    ::CloseHandle(read_end);
    return child;
  }
  ::CloseHandle(info.hThread);
  child.started_ = true;
  child.pid_ = info.dwProcessId;
  child.process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
  child.out_ = reinterpret_cast<std::intptr_t>(read_end);
  return child;
}

// Runs a program of the host to its end, at most ten seconds: its exit status, or -1.
// (For fixture_os_windows.cc; under Wine, the file modes that stand for the DACLs.)
int RunOnHost(std::vector<std::string> argv) {
  SpawnedChild child = HostSpawn::Start(std::move(argv), ">/dev/null 2>&1 </dev/null", {});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (child.Started() && std::chrono::steady_clock::now() < deadline) {
    if (auto status = child.TryWait()) {
      return *status;
    }
    ::Sleep(5);
  }
  return -1;
}

SpawnedChild SpawnLogged(std::vector<std::string> argv, const std::string& log_path, bool append,
                         bool null_stdin) {
  const std::string host_log = HostPath(log_path);
  if (host_log.empty()) {
    return SpawnedChild();
  }
  // The log's path is the shell's second argument ($1 once the state is shifted off).
  std::string redirect = std::string(append ? ">>" : ">") + "\"$log\" 2>&1";
  if (null_stdin) {
    redirect += " </dev/null";
  }
  return HostSpawn::Start(std::move(argv), redirect, {host_log});
}

}  // namespace corvane::testing
