/*
 * Runs the dongle set-up script as root and reports the result as a SetupOutcome. The script's
 * path is resolved and checked for who could change it, and its content is read once; from then on
 * sh gets that content as an argument, not the file. The login then picks the elevation. A direct
 * run takes its result from the exit code of the process, while a terminal window hands it back
 * through a small file in a private directory, which is polled until it appears, the window ends
 * or time runs out.
 */
#include "sensor/hci_adapter/linux_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "sensor/hci_adapter/dongle_ids.hpp"
#include "sensor/hci_adapter/setup_text.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/gcc_false_positives.hpp"
#include "sensor/toolbox/unique_fd.hpp"

namespace sensor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t OUTPUT_TAIL = 1000;

struct TerminalRow {
  std::string_view program;
  std::string_view option;  // the option before the command
  bool one_argument;        // the command as one "sh -c <quoted>" argument
  // Decides in the waiting loop whether an ended process means a closed window, and which time
  // limit applies.
  bool factory;
};

// The order is the preference: the first row whose program is installed is used, and later rows
// are not tried if it fails to start.
constexpr std::array<TerminalRow, 7> TERMINALS{{
    {"x-terminal-emulator", "-e", false, false},
    {"gnome-terminal", "--", false, true},
    {"konsole", "-e", false, false},
    {"xfce4-terminal", "-x", false, false},
    {"mate-terminal", "-x", false, true},
    {"lxterminal", "-e", true, false},
    {"xterm", "-e", false, false},
}};

// An unset variable and an empty one both give "", so callers need to test for empty only.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Cuts off fractions: the default limit of 15 minutes gives "900", and 1.9 s would give "1".
std::string seconds_text(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A directory only this user can enter, removed with what it holds when done.
class PrivateDir {
 public:
  // mkdtemp replaces the X's in place and creates the directory with mode 0700, so pattern must be
  // a writable buffer and holds the real name afterwards. When this throws, the destructor does
  // not run, so nothing is removed.
  explicit PrivateDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "sensor_dongle_setup_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~PrivateDir() {
    // A failed removal is ignored, as a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// lstat looks at the entry itself, so a symbolic link at the path does not count as a result.
bool is_regular_file_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The exit status the window wrote; 1 when it cannot be read or is no number.
int read_rc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 1;
  std::array<char, 64> buffer{};
  // One read is enough for a status of up to three digits and a newline; an empty file ends as 1
  // below.
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (n < 0) return 1;
  std::string_view text = trim(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  if (text.empty()) return 1;
  // from_chars takes a minus sign but no plus sign, so one is dropped here: "+5" gives 5.
  if (text.front() == '+') text.remove_prefix(1);
  int status = 1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
  // The whole text must be a number that fits an int: "12x" stops at the x and gives 1.
  if (ec != std::errc{} || end != text.data() + text.size()) return 1;
  return status;
}

constexpr std::size_t SCRIPT_LIMIT = 64 * 1024;  // far above the script's size; it travels as one argument

// Why a file or directory of the script's path lets someone else change what runs (empty when none can).
std::string stranger_access(const struct stat& st, unsigned owner, bool directory) {
  // With owner 1000, files of uid 0 and 1000 pass and one of uid 1001 is refused.
  if (st.st_uid != 0 && st.st_uid != owner) return directory ? "in a directory owned by another user" : "owned by another user";
  // Group write counts as others, whatever the group: mode 0644 passes, 0664 does not.
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!others_write) return {};
  if (!directory) return "writable by others";
  // A sticky directory such as /tmp with mode 1777 passes, because each entry below it on the path
  // is checked for its owner as well.
  return (st.st_mode & S_ISVTX) != 0 ? std::string() : "in a directory others can write";
}

std::runtime_error unsafe(const std::string& why, const std::filesystem::path& path) {
  return std::runtime_error(fmt::format("{}: {}", why, path.string()));
}

// The content of the open file, at most SCRIPT_LIMIT bytes.
std::string read_script(int fd, const std::filesystem::path& path) {
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal came before any data was read, so trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    if (n == 0) return content;
    // Tested before appending, so content never grows past the limit: exactly 65536 bytes pass,
    // one more throws.
    if (content.size() + static_cast<std::size_t>(n) > SCRIPT_LIMIT)
      throw unsafe(fmt::format("larger than {} KiB", SCRIPT_LIMIT / 1024), path);
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

LinuxLogin LinuxLogin::of_this_process() {
  return {static_cast<unsigned>(::geteuid()), _has_controlling_terminal(), env_text("DISPLAY"),
          env_text("WAYLAND_DISPLAY")};
}

// A controlling terminal wins over a display, so sudo asks where the user already is. With euid
// 1000, no terminal and DISPLAY ":0", an installed emulator gives TerminalWindow, pkexec alone
// gives Pkexec, and neither gives Sudo.
LinuxElevation choose_linux_elevation(const LinuxLogin& login, bool terminal_found, bool pkexec_found) {
  if (login.euid == 0) return LinuxElevation::AsRoot;
  if (login.controlling_terminal) return LinuxElevation::SudoOnTerminal;
  if (!login.display.empty() || !login.wayland_display.empty()) {
    if (terminal_found) return LinuxElevation::TerminalWindow;
    if (pkexec_found) return LinuxElevation::Pkexec;
  }
  return LinuxElevation::Sudo;
}

// Opening /dev/tty succeeds only for a process that has a controlling terminal, even when its
// standard streams are redirected.
bool _has_controlling_terminal() {
  const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The name must be a bare one: joining an absolute path would replace the directory. stat follows
// links, so a linked program is judged by its target, but the path returned is the link's own.
std::optional<std::filesystem::path> find_system_program(std::string_view name) {
  for (const char* dir : {"/usr/bin", "/bin"}) {
    const std::filesystem::path path = std::filesystem::path(dir) / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// sh takes the word after the command string as $0, so the script's messages can still name its
// path. Under sudo the result is /usr/bin/sudo, /bin/sh, -c, content, path; with no elevation it
// starts at /bin/sh.
std::vector<std::string> sh_command(std::vector<std::string> elevation, const CheckedScript& script) {
  elevation.insert(elevation.end(), {SH_PATH, "-c", script.content, script.path});
  return elevation;
}

std::string window_command(const CheckedScript& script, std::string_view rc_path) {
  std::string command;
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
  for (const std::string& word : sh_command({SUDO_PATH}, script)) command += (command.empty() ? "" : " ") + shell_quote(word);
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END
  // Written under another name and renamed: the poller never finds the file made but still empty.
  const std::string part = shell_quote(std::string(rc_path) + ".part");
  // The status must be saved right after the command, as the next echo would overwrite $?. The
  // part file lies beside the final one, so mv is a plain rename, and it runs only when the write
  // succeeded. A script that exits with 3 leaves "3" and a newline in the rc file.
  return fmt::format("{}; rc=$?; echo $rc > {} && {} -f {} {}; echo; echo 'Press Enter to close this window...'; read dummy",
                     command, part, MV_PATH, part, shell_quote(rc_path));
}

CheckedScript check_setup_script(const std::filesystem::path& path, unsigned owner) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which fstat then refuses. The file checks
  // and the read all use this descriptor, so replacing the file at the path later does not change
  // what was checked.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw unsafe("not a regular file", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw unsafe("not a regular file", path);
  if (const std::string why = stranger_access(st, owner, false); !why.empty()) throw unsafe(why, path);
  // For /opt/app/setup.sh this checks /opt/app, /opt and /, since write access to any one of them
  // could swap what lies below.
  for (std::filesystem::path dir = path.parent_path();; dir = dir.parent_path()) {
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw unsafe("in a path that is no directory", dir);
    if (const std::string why = stranger_access(st, owner, true); !why.empty()) throw unsafe(why, dir);
    // The root is its own parent, so the loop ends only after the root has been checked too.
    if (dir == dir.parent_path()) break;
  }
  return {path.string(), read_script(fd.get(), path)};
}

// The runner is kept by reference and must outlive this object.
LinuxSetup::LinuxSetup(ProcessRunner& runner, LinuxLogin login, std::filesystem::path script,
                       ProgramFinder find_program, std::filesystem::path temp_dir, Timings timings)
    : runner_(runner),
      login_(std::move(login)),
      script_(std::move(script)),
      find_program_(std::move(find_program)),
      temp_dir_(std::move(temp_dir)),
      timings_(timings) {}

SetupOutcome LinuxSetup::_setup_dongle_linux() {
  std::error_code ec;
  // Resolving links first matters: check_setup_script refuses a link as the script or as a
  // directory above it.
  const std::filesystem::path script = std::filesystem::canonical(script_, ec);
  if (ec || !std::filesystem::is_regular_file(script, ec)) {
    return {false, "dongle setup script not found: " + script_.string()};
  }
  // The script runs as root: one that someone else could change, before the check or after it,
  // must not. What runs is the content read from the file checked.
  CheckedScript checked;
  try {
    // The login's own user counts as owner; when already root, only files and directories of root
    // pass.
    checked = check_setup_script(script, login_.euid);
  } catch (const std::runtime_error& e) {
    return {false, std::string("dongle setup script not safe to run as root (") + e.what() + ")"};
  }
  const bool display = !login_.display.empty() || !login_.wayland_display.empty();
  const bool graphical = login_.euid != 0 && !login_.controlling_terminal && display;
  // Only asks whether a terminal emulator exists; the command built with the empty rc path is
  // dropped. Both searches are skipped when the choice would not look at their results.
  const bool terminal_found = graphical && _linux_terminal_argv(checked, "").has_value();
  const std::optional<std::filesystem::path> pkexec = graphical ? find_program_("pkexec") : std::nullopt;

  switch (choose_linux_elevation(login_, terminal_found, pkexec.has_value())) {
    case LinuxElevation::AsRoot:
      return _run_linux_setup(sh_command({}, checked));
    case LinuxElevation::TerminalWindow:
      return run_in_window(checked);
    case LinuxElevation::Pkexec:
      return _run_linux_setup(sh_command({pkexec->string()}, checked));
    case LinuxElevation::SudoOnTerminal:
    case LinuxElevation::Sudo:
      break;
  }
  // Both sudo cases run the same command; they differ only in whether a terminal is there for the
  // prompt.
  return _run_linux_setup(sh_command({SUDO_PATH}, checked));
}

SetupOutcome LinuxSetup::run_in_window(const CheckedScript& script) {
  // The directory must live until the wait for the window is over, and goes with this function on
  // every return. A window that finishes after a timeout finds it gone and can no longer write its
  // status.
  std::optional<PrivateDir> dir;
  try {
    dir.emplace(temp_dir_);
  } catch (const std::system_error& e) {
    return {false, std::string("failed to open terminal for dongle setup: ") + e.what()};
  }
  const std::filesystem::path rc_path =
      dir->path() / fmt::format("sensor_dongle_setup_rc_{}_{}", ::getuid(), ::getpid());
  const auto terminal = _linux_terminal_argv(script, rc_path.string());
  if (!terminal) return {false, "failed to open terminal for dongle setup: no terminal emulator found"};
  Journal::i(HCI_ADAPTER_TAG, "Opening terminal window for dongle setup: " + terminal->argv.front());
  return _run_linux_setup_in_terminal(terminal->argv, rc_path, terminal->factory);
}

SetupOutcome LinuxSetup::_run_linux_setup(const std::vector<std::string>& cmd) {
  ProcessRunner::Finished finished;
  try {
    finished = runner_.run(cmd, timings_.run_limit);
  } catch (const std::exception& e) {
    return {false, std::string("failed to launch dongle setup: ") + e.what()};
  }
  // No exit code means the runner reached the limit and stopped the program.
  if (!finished.exit_code) {
    return {false, "dongle setup did not finish within " + seconds_text(timings_.run_limit) + " s"};
  }
  if (*finished.exit_code == 0) return {true, {}};
  const std::string tail = trimmed_tail(finished.err + finished.out, OUTPUT_TAIL);
  std::string detail = fmt::format("dongle setup script failed (exit {})", *finished.exit_code);
  if (!tail.empty()) detail += ": " + tail;
  return {false, detail};
}

std::optional<TerminalCommand> LinuxSetup::_linux_terminal_argv(const CheckedScript& script, const std::string& rc_path) {
  const std::string command = window_command(script, rc_path);
  for (const TerminalRow& row : TERMINALS) {
    const auto program = find_program_(row.program);
    if (!program) continue;
    TerminalCommand out{{program->string(), std::string(row.option)}, row.factory};
    if (row.one_argument) {
      // This emulator takes the command as one string and splits it itself, so the shell line is
      // quoted once more to stay a single argument of sh.
      out.argv.push_back(std::string(SH_PATH) + " -c " + shell_quote(command));
    } else {
      out.argv.insert(out.argv.end(), {SH_PATH, "-c", command});
    }
    return out;
  }
  return std::nullopt;
}

SetupOutcome LinuxSetup::_run_linux_setup_in_terminal(const std::vector<std::string>& argv,
                                                      const std::filesystem::path& rc_path, bool factory) {
  std::error_code ec;
  std::filesystem::remove(rc_path, ec);  // never take an earlier run's result
  std::unique_ptr<ProcessRunner::Child> terminal;
  try {
    terminal = runner_.spawn(argv);
  } catch (const std::exception& e) {
    return {false, std::string("failed to open terminal for dongle setup: ") + e.what()};
  }
  const auto t0 = Clock::now();
  for (;;) {
    // Looked at before the process, so a window that has written its status and closed by this
    // round counts as finished, not cancelled.
    if (is_regular_file_no_follow(rc_path)) break;
    const auto elapsed = Clock::now() - t0;
    // For an ordinary terminal, an end without a result means the user closed it. A factory
    // process may end at once while its window lives on: with the default timings, exit 1 after
    // 0.5 s is a failed start, but exit 0 after 0.5 s just keeps waiting for the file, up to 600
    // s.
    if (const std::optional<int> status = terminal->poll()) {
      if (!factory) return {false, "dongle setup cancelled (terminal window closed)"};
      if (elapsed < timings_.factory_start && *status != 0) {
        return {false, fmt::format("failed to open terminal for dongle setup (exit {})", *status)};
      }
    }
    if (elapsed > (factory ? timings_.factory_limit : timings_.window_limit)) {
      // The window is not stopped here; only the handle to its process is let go.
      return {false, "dongle setup timed out waiting for the terminal window"};
    }
    std::this_thread::sleep_for(timings_.terminal_poll);
  }
  const int status = read_rc_file(rc_path);
  std::filesystem::remove(rc_path, ec);
  if (status == 0) return {true, {}};
  return {false, fmt::format("dongle setup script failed (exit {})", status)};
}

}  // namespace sensor
