/*
 * Starts child processes for the tests and captures what they print, along with scratch folders
 * and file access. The plotmill runner prepends the engine to the arguments and hands over to the
 * general command runner, which collects both output streams, reaps the child and then splits
 * standard output into messages. Tests query those messages through the result object. Failures to
 * start are reported to GoogleTest as non-fatal, so callers still get a result back.
 */
#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace testsupport {

const Message& RunResult::last(const std::string& kind) const {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->kind == kind) return *it;
  ADD_FAILURE() << "no " << kind << " message in:\n" << out << err;
  // Static because a reference is returned: it must outlive this call, and the test carries on
  // after the non-fatal failure.
  static Message none;
  return none;
}

size_t RunResult::count(const std::string& kind) const {
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                           [&](const Message& m) { return m.kind == kind; }));
}

std::vector<Message> parse_messages(const std::string& out) {
  std::vector<Message> msgs;
  std::istringstream in(out);
  std::string line;
  // "DONE {"a":1}" gives kind "DONE" and an object as body. A line without a space becomes the
  // kind whole and its body stays null; malformed JSON gives a discarded value instead of
  // throwing.
  while (std::getline(in, line)) {
    Message m;
    m.raw = line;
    const auto sp = line.find(' ');
    m.kind = line.substr(0, sp);
    if (sp != std::string::npos)
      m.body = nlohmann::ordered_json::parse(line.substr(sp + 1), nullptr, false);
    msgs.push_back(std::move(m));
  }
  return msgs;
}

const char* plotmill_exe() {
  const char* other = std::getenv("PLOTMILL_TEST_EXE");
  // A variable set to the empty string counts as unset.
  return other && *other ? other : PLOTMILL_BUILT_EXE;
}

// The exit code stays -1 when the command could not be started.
RunResult run_command(const std::vector<std::string>& argv) {
  RunResult r;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlives the spawn.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the write ends, or the reads below would never see end of
  // file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  // Read both pipes until they close, so neither can fill up and block.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed write end may show as POLLHUP without POLLIN, and the read must still happen to
      // notice the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can still be drained.
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  // Waits only after draining: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  // Death by a signal follows the shell convention: SIGKILL (9) gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.messages = parse_messages(r.out);
  return r;
}

RunResult run_plotmill(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PLOTMILL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("plotmill-test-" + std::to_string(rd()));
    // False means the name is already taken, so another number is drawn; other errors throw.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have made files read-only; make them removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  // The loop visits only what lies below the folder, and deleting entries needs write permission
  // on the folder itself.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields "", the same as an empty one.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::filesystem::path corpus_dir() {
  const std::filesystem::path p = PLOTMILL_CORPUS;
  std::error_code ec;
  return std::filesystem::is_directory(p, ec) ? std::filesystem::canonical(p) : std::filesystem::path();
}

std::vector<std::filesystem::path> corpus_pdfs() {
  std::vector<std::filesystem::path> out;
  const auto dir = corpus_dir();
  if (dir.empty()) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".pdf") out.push_back(e.path());
  // Directory iteration has no specified order; sorting keeps runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testsupport
