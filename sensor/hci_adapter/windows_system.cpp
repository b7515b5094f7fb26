// The process runner, elevation and administrator test of Windows.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <system_error>
#include <thread>

#include "sensor/hci_adapter/process_runner.hpp"
#include "sensor/hci_adapter/setup_text.hpp"
#include "sensor/hci_adapter/windows_setup.hpp"
#include "sensor/toolbox/utf8.hpp"

namespace sensor {

namespace {

std::wstring widen(std::string_view utf8) {
  // An empty input returns here because MultiByteToWideChar rejects a length of zero as an error.
  if (utf8.empty()) return {};
  // The first call only measures and the second fills. The byte length is passed explicitly, so
  // neither the count nor the result includes a terminating null.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Output in the system's code page as UTF-8; bytes it cannot map become U+FFFD.
std::string from_code_page(const std::string& bytes) {
  if (bytes.empty()) return {};
  // The same measure-then-fill pair as in widen, reading the ANSI code page instead of UTF-8. The
  // UTF-16 it yields is only a halfway form on the way to UTF-8.
  const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return decode_utf16_lossy(
      std::span(reinterpret_cast<const std::uint8_t*>(wide.data()), wide.size() * sizeof(wchar_t)), false);
}

// Call this straight after the API call that failed: the error code is kept per thread, and a
// later API call may overwrite it.
std::system_error last_error(const std::string& what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// Sole owner of a kernel handle, closed once at scope end or earlier through reset. Copying is
// deleted because two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // For API calls that write a handle through a pointer. Use it on an empty Handle only, as a
  // value already held would be overwritten without being closed.
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// Blocks until the last write end of the pipe is closed, or until the pending read is cancelled;
// both make ReadFile fail and end the loop.
void read_all(HANDLE pipe, std::string& into) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

std::optional<int> wait_exit(HANDLE process, std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // INFINITE would mean waiting forever, so longer limits are capped one below it. Fifteen minutes
  // becomes 900000 ms; a fraction of a millisecond is cut off.
  if (::WaitForSingleObject(process, static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1))) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  // Starts at 1 so that an exit code that cannot be read counts as a failure.
  DWORD code = 1;
  ::GetExitCodeProcess(process, &code);
  // Windows exit codes are unsigned, so those with the top bit set turn negative: 0xC0000005 is
  // returned as -1073741819.
  return static_cast<int>(code);
}

class WindowsChild final : public ProcessRunner::Child {
 public:
  explicit WindowsChild(HANDLE process) : process_(process) {}
  // A zero limit makes the wait return at once, giving nullopt while the process runs.
  std::optional<int> poll() override { return wait_exit(process_.get(), std::chrono::nanoseconds{0}); }

 private:
  Handle process_;
};

class WindowsProcessRunner final : public ProcessRunner {
 public:
  Finished run(const std::vector<std::string>& argv, std::chrono::nanoseconds limit) override {
    // Both pipe ends are created inheritable, since the child needs the write ends; the read ends
    // lose the flag below, so the child gets no copies of them.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!::CreatePipe(out_read.out(), out_write.out(), &inherit, 0) ||
        !::CreatePipe(err_read.out(), err_write.out(), &inherit, 0)) {
      throw last_error("CreatePipe");
    }
    ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out_write.get();
    si.hStdError = err_write.get();
    PROCESS_INFORMATION pi{};
    if (!start(argv, &si, TRUE, CREATE_NO_WINDOW, &pi)) throw last_error(argv.front());
    Handle process(pi.hProcess), thread(pi.hThread);
    // The child has its own copies by now. Were these left open here, the readers would never see
    // the end of the pipes and the joins below would hang.
    out_write.reset();
    err_write.reset();
    std::string out, err;
    // Both pipes are read at once so a child filling one never blocks on it.
    std::thread out_reader([&] { read_all(out_read.get(), out); });
    std::thread err_reader([&] { read_all(err_read.get(), err); });
    Finished finished;
    finished.exit_code = wait_exit(process.get(), limit);
    if (!finished.exit_code) {
      ::TerminateProcess(process.get(), 1);
      // A program it started may still hold the pipes: the readers stop now, whatever is left unread.
      ::CancelSynchronousIo(out_reader.native_handle());
      ::CancelSynchronousIo(err_reader.native_handle());
    }
    // The reader threads append to out and err, so both strings may be touched only after the
    // joins.
    out_reader.join();
    err_reader.join();
    // Converted only once complete: a multibyte character split between two 4096-byte reads would
    // be damaged if each piece were converted alone.
    finished.out = from_code_page(out);
    finished.err = from_code_page(err);
    return finished;
  }

  std::unique_ptr<Child> spawn(const std::vector<std::string>& argv) override {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No handles are inherited and no output is captured. The process handle passes to the
    // WindowsChild, and destroying that closes the handle without ending the process.
    if (!start(argv, &si, FALSE, 0, &pi)) throw last_error(argv.front());
    ::CloseHandle(pi.hThread);
    return std::make_unique<WindowsChild>(pi.hProcess);
  }

 private:
  static bool start(const std::vector<std::string>& argv, STARTUPINFOW* si, BOOL inherit, DWORD flags,
                    PROCESS_INFORMATION* pi) {
    std::wstring program = widen(argv.front());
    // Kept in a non-const string because CreateProcessW may write into the command line buffer.
    // Naming the program separately keeps Windows from searching PATH or guessing where the
    // program name ends.
    std::wstring line = widen(windows_command_line(argv));
    return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, si, pi);
  }
};

class SystemWindowsShell final : public WindowsShell {
 public:
  bool is_admin() override { return _is_windows_admin(); }

  std::optional<int> run_elevated(const std::vector<std::string>& argv, std::chrono::nanoseconds limit) override {
    const std::wstring program = widen(argv.front());
    // The program goes into lpFile, so the parameters start at the second element: {"p.exe",
    // "-File", "a.ps1"} passes on only the last two.
    const std::wstring parameters = widen(windows_command_line({argv.begin() + 1, argv.end()}));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOCLOSEPROCESS makes the call return the process handle needed for waiting;
    // SEE_MASK_NOASYNC has it finish its work before returning, as this thread may run no message
    // loop.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    // A start that yields no process handle is treated as a failure too, because there would be
    // nothing to wait on.
    if (!::ShellExecuteExW(&info) || !info.hProcess) throw last_error("elevated start");
    Handle process(info.hProcess);
    // When the limit passes, the elevated process keeps running and only the handle is closed,
    // unlike run, which terminates its child.
    return wait_exit(process.get(), limit);
  }
};

}  // namespace

// An administrator's account is not enough: under user account control a process that was not
// elevated gets false.
bool _is_windows_admin() { return ::IsUserAnAdmin() != FALSE; }

std::unique_ptr<WindowsShell> make_system_windows_shell() { return std::make_unique<SystemWindowsShell>(); }

std::filesystem::path system_powershell() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // On success the result is the length without the terminator; for a buffer too small it is the
  // size needed, hence the test against MAX_PATH as well as zero.
  if (n == 0 || n >= MAX_PATH) throw last_error("GetSystemDirectory");
  return std::filesystem::path(std::wstring(dir, n)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

std::unique_ptr<ProcessRunner> make_system_process_runner() { return std::make_unique<WindowsProcessRunner>(); }

}  // namespace sensor

#endif
