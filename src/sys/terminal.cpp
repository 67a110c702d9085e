#include "sys/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "sys/file_io.h"
#include "util/secret_string.h"

namespace vouchctl::platform {
namespace {

// Longer answers are cut; no password or prompt answer comes near this.
constexpr std::size_t kMaxAnswer = 64 * 1024;

// The terminal state to restore when a signal ends the process mid-prompt, so
// that the user's shell is not left without echo.
std::atomic<int> gEchoOffFd{-1};
struct termios gSavedTermios;

void restoreAndReraise(int signo) {
  int fd = gEchoOffFd.load();
  if (fd >= 0)
    tcsetattr(fd, TCSADRAIN, &gSavedTermios);
  signal(signo, SIG_DFL);
  raise(signo);
}

class EchoOff {
public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) {
      for (int i = 0; i < 4; ++i)
        sigaction(kSignals[i], nullptr, &previous_[i]);
      return;
    }
    gSavedTermios = saved_;
    struct sigaction action {};
    action.sa_handler = restoreAndReraise;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 4; ++i)
      sigaction(kSignals[i], &action, &previous_[i]);
    gEchoOffFd.store(fd);
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_)
      tcsetattr(fd_, TCSADRAIN, &saved_);
    gEchoOffFd.store(-1);
    for (int i = 0; i < 4; ++i)
      sigaction(kSignals[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

private:
  static constexpr int kSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int fd_;
  bool active_ = false;
  struct termios saved_ {};
  struct sigaction previous_[4]{};
};

std::string readLineFromFd(int fd) {
  // Room for any real answer up front: a string that grows leaves copies of a password behind.
  std::string line;
  line.reserve(1024);
  char c = 0;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0 || c == '\n')
      break;
    if (line.size() < kMaxAnswer)
      line += c;
  }
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  secureErase(&c, sizeof c);
  return line;
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<std::string> readPasswordFromTerminal(const std::string& prompt) {
  FileDescriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty)
    return std::nullopt;
  std::string answer;
  {
    // Echo goes off before the prompt shows, so an answer typed right after
    // the prompt is neither echoed nor flushed away.
    EchoOff echoOff(tty.get());
    writeAll(tty.get(), prompt);
    answer = readLineFromFd(tty.get());
  }
  writeAll(tty.get(), "\n");
  return answer;
}

std::string readPassword(const std::string& prompt) {
  if (auto answer = readPasswordFromTerminal(prompt))
    return std::move(*answer);
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  return readLine().value_or("");
}

std::optional<std::string> readLine() {
  std::fflush(stdout);
  char* buffer = nullptr;
  std::size_t capacity = 0;
  ssize_t n = ::getline(&buffer, &capacity, stdin);
  if (n < 0) {
    std::free(buffer);
    clearerr(stdin);
    return std::nullopt;
  }
  std::string line(buffer, static_cast<std::size_t>(n));
  // The line may be a password read from a pipe.
  secureErase(buffer, capacity);
  std::free(buffer);
  // The whole line ending goes, "\r\n" as well as "\n".
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

std::optional<std::string> readSecretLine() {
  std::fflush(stdout);
  char* buffer = nullptr;
  std::size_t capacity = 0;
  ssize_t n = ::getline(&buffer, &capacity, stdin);
  std::optional<std::string> line;
  if (n >= 0) {
    std::string_view text(buffer, static_cast<std::size_t>(n));
    if (text.ends_with("\r\n"))
      text.remove_suffix(2);
    else if (text.ends_with('\n'))
      text.remove_suffix(1);
    line.emplace(text);
  } else {
    clearerr(stdin);
  }
  if (buffer)
    explicit_bzero(buffer, capacity);
  std::free(buffer);
  return line;
}

std::optional<std::size_t> terminalColumns(int fd) {
  struct winsize size {};
  if (!isTerminal(fd) || ::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
    return std::nullopt;
  return size.ws_col;
}

}  // namespace vouchctl::platform
