/*
 * Converts the program path and each argument to byte strings, starts the program directly with
 * posix_spawn (no shell) with standard input replaced by /dev/null, then waits for it and folds
 * the wait status into one int.
 */
#include "platform/win32/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32/strings.h"

extern char** environ;

namespace platform {

int RunProgramAndWait(const std::u16string& program, const std::vector<std::u16string>& arguments) {
  std::vector<std::string> texts;
  texts.reserve(arguments.size() + 1);
  texts.push_back(ToLinuxPath(program));
  for (const std::u16string& argument : arguments) texts.push_back(WideToUtf8(argument));
  std::vector<char*> argv;
  // The argv pointers point into texts, which is not changed afterwards, so they stay valid
  // through posix_spawn.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, texts[0].c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;

  int status = 0;
  // A wait cut short by a signal is retried; any other waitpid failure returns -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // This is the shell's convention, e.g. a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace platform
