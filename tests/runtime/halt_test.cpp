// halt_with_message frames its message through the character sink and never
// returns. A child process runs it with a sink that reports every text down a
// pipe; the parent checks the texts and that the child is still spinning.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "unpack/halt.h"

namespace {
int report_fd = -1;
}

extern "C" void emit_startup_text(const char *text) {
  const std::string framed = std::string(text) + '\x1f';  // unit separator between texts
  (void)!write(report_fd, framed.data(), framed.size());
}

namespace {

std::string run_halt(const char *message) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    report_fd = fds[1];
    halt_with_message(message);
  }
  close(fds[1]);
  std::string got;
  char buf[256];
  // Read the three texts, then make sure the child is still running.
  while (std::count(got.begin(), got.end(), '\x1f') < 3) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  usleep(200 * 1000);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "halt_with_message returned or the child ended";
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  close(fds[0]);
  return got;
}

TEST(Halt, FramesTheMessageAndSpins) {
  EXPECT_EQ(run_halt("XZ-compressed data is corrupt"),
            "\n\n\x1fXZ-compressed data is corrupt\x1f\n\n -- System halted\x1f");
}

TEST(Halt, EmptyMessageStillFramed) {
  EXPECT_EQ(run_halt(""), "\n\n\x1f\x1f\n\n -- System halted\x1f");
}

}  // namespace
