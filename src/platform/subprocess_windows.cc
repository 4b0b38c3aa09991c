// Windows implementation of subprocess.h: CreateProcessW with pipes for the three standard
// streams, inside a job object so that a kill reaches every process the program started.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <thread>

#include "platform/os.h"
#include "platform/subprocess.h"
#include "platform/win32.h"

namespace corvane::subprocess {
namespace {

using win32::UniqueHandle;

// After the program has exited, its output pipes may still be held open by a process it left
// behind; collect what arrives for this long, then end the job, which closes them.
constexpr auto kPipeGrace = std::chrono::seconds(1);
constexpr DWORD kWaitSliceMillis = 20;

bool IsProgramFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(win32::Wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::string PathOf(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (Upper(entry.substr(0, 5)) == "PATH=") {
      return entry.substr(5);
    }
  }
  return "";
}

// "NAME=value" entries as a Unicode environment block: sorted by name, case-insensitively,
// as CreateProcessW expects.
std::wstring EnvironmentBlock(std::vector<std::string> env) {
  std::sort(env.begin(), env.end(), [](const std::string& a, const std::string& b) {
    return Upper(a.substr(0, a.find('='))) < Upper(b.substr(0, b.find('=')));
  });
  std::wstring block;
  for (const auto& entry : env) {
    block += win32::Wide(entry);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A pipe whose child end is inheritable and whose parent end is not.
bool MakePipe(UniqueHandle& read_end, UniqueHandle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) {
    return false;
  }
  read_end.Reset(r);
  write_end.Reset(w);
  SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0);
  return true;
}

Error Win32Failure(const std::string& what, DWORD code) {
  return Error::New(what + ": " + win32::ErrorText(code));
}

// Reads one output pipe to its end into sink; flags too_large past max bytes.
void Collect(HANDLE pipe, std::string& sink, std::size_t max, std::atomic<bool>& too_large,
             std::atomic<int>& open_pipes) {
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0) {
      break;
    }
    sink.append(buf, n);
    if (sink.size() > max) {
      too_large = true;
      break;
    }
  }
  os::SecureWipe(buf, sizeof buf);
  --open_pipes;
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.empty()) {
    return Fail(ErrNotFound);
  }
  if (name.find_first_of("/\\") != std::string_view::npos) {
    std::string path(name);
    if (IsProgramFile(path)) {
      return path;
    }
    return Fail(Error::Wrap("exec " + path + ": not an executable file", ErrNotFound));
  }
  // Only absolute directories of the list (";"-separated), never the current directory; a name
  // without an extension is also tried with ".exe".
  const bool has_extension = name.find('.') != std::string_view::npos;
  while (true) {
    const std::size_t semi = path_list.find(';');
    std::string_view dir = path_list.substr(0, semi);
    if (os::IsAbsolutePath(dir)) {
      std::string base(dir);
      if (base.back() != '\\' && base.back() != '/') {
        base += '\\';
      }
      base += name;
      for (const std::string& candidate : has_extension
                                              ? std::vector<std::string>{base}
                                              : std::vector<std::string>{base, base + ".exe"}) {
        if (IsProgramFile(candidate)) {
          return candidate;
        }
      }
    }
    if (semi == std::string_view::npos) {
      break;
    }
    path_list.remove_prefix(semi + 1);
  }
  return Fail(
      Error::Wrap("exec: \"" + std::string(name) + "\": " + ErrNotFound.Message(), ErrNotFound));
}

std::vector<std::string> ChildEnvironment() {
  // What a program needs to start and find its files; not the API key, not proxy settings.
  static constexpr std::string_view kKept[] = {
      "PATH",    "PATHEXT",     "SYSTEMROOT", "SYSTEMDRIVE",  "WINDIR",
      "COMSPEC", "USERPROFILE", "APPDATA",    "LOCALAPPDATA", "TEMP",
      "TMP",     "HOMEDRIVE",   "HOMEPATH",   "USERNAME"};
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
    const std::string entry = win32::Narrow(e);
    const std::string name = Upper(entry.substr(0, entry.find('=')));
    if (std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept)) {
      env.push_back(entry);
    }
  }
  if (block != nullptr) {
    FreeEnvironmentStringsW(block);
  }
  return env;
}

Result<Output> Run(const Context& ctx, const std::vector<std::string>& argv,
                   const Options& options) {
  if (argv.empty()) {
    return Fail(Error::New("subprocess: empty argument vector"));
  }
  if (ctx.Done()) {
    return Fail(ctx.Err());
  }
  const std::vector<std::string> env = options.Env ? *options.Env : ChildEnvironment();
  auto program = LookPath(argv[0], PathOf(env));
  if (!program) {
    return Fail(program.error());
  }
  UniqueHandle in_r, in_w, out_r, out_w, err_r, err_w;
  if (!MakePipe(in_r, in_w, true) || !MakePipe(out_r, out_w, false) ||
      !MakePipe(err_r, err_w, false)) {
    return Fail(Win32Failure("pipe", GetLastError()));
  }
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    return Fail(Win32Failure("job", GetLastError()));
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // The child inherits exactly its three pipe ends, nothing else this process has open.
  HANDLE inherited[3] = {in_r.get(), out_w.get(), err_w.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return Fail(Win32Failure("exec " + *program, GetLastError()));
  }
  ScopeGuard free_attrs([&] { DeleteProcThreadAttributeList(attrs); });
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_r.get();
  startup.StartupInfo.hStdOutput = out_w.get();
  startup.StartupInfo.hStdError = err_w.get();
  startup.lpAttributeList = attrs;
  std::wstring command = win32::Wide(JoinCommandLine(argv));
  std::wstring block = EnvironmentBlock(env);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(win32::Wide(*program).c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                          EXTENDED_STARTUPINFO_PRESENT,
                      block.data(), nullptr, &startup.StartupInfo, &info)) {
    return Fail(Win32Failure("exec " + *program, GetLastError()));
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    return Fail(Win32Failure("exec " + *program, code));
  }
  ResumeThread(thread.get());
  // The child's ends close here, so that its exit shows as the end of its output.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();

  Output result;
  std::atomic<bool> too_large{false};
  std::atomic<int> open_pipes{2};
  std::string input = options.Input;
  ScopeGuard wipe_input([&] { os::SecureWipe(input.data(), input.size()); });
  // A program that stops reading early simply does not get the rest: the write fails when it
  // exits, or the job's end closes the pipe.
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      DWORD n = 0;
      const DWORD chunk = rest.size() > 65536 ? 65536 : static_cast<DWORD>(rest.size());
      if (!WriteFile(in_w.get(), rest.data(), chunk, &n, nullptr)) {
        break;
      }
      rest.remove_prefix(n);
    }
    in_w.Reset();
  });
  std::thread out_reader(
      [&] { Collect(out_r.get(), result.Out, options.MaxOutput, too_large, open_pipes); });
  std::thread err_reader(
      [&] { Collect(err_r.get(), result.Err, options.MaxOutput, too_large, open_pipes); });
  // Ending the job ends every process in it, which closes the pipes the threads wait on.
  auto end_job = [&] { TerminateJobObject(job.get(), 1); };

  Error failure;
  bool exited = false;
  for (;;) {
    if (WaitForSingleObject(process.get(), kWaitSliceMillis) == WAIT_OBJECT_0) {
      exited = true;
      break;
    }
    if (ctx.Done()) {
      failure = ctx.Err();
      break;
    }
    if (too_large) {
      failure = ErrOutputTooLarge;
      break;
    }
  }
  if (exited) {
    // Output still on its way, or pipes held by a process left behind: wait a little.
    const auto grace_end = Clock::now() + kPipeGrace;
    while (open_pipes > 0 && Clock::now() < grace_end && !too_large) {
      Sleep(kWaitSliceMillis);
    }
    if (too_large) {
      failure = ErrOutputTooLarge;
    }
  }
  end_job();
  feeder.join();
  out_reader.join();
  err_reader.join();
  if (failure) {
    return Fail(failure);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  result.ExitCode = static_cast<int>(code);
  return result;
}

}  // namespace corvane::subprocess
