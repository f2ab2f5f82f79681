// Test helpers: run the plotmill executable (or any command) and read back
// its message lines; temporary folders.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct Message {
  std::string kind;        // "PROGRESS", "LOG", "INFO", "DONE", "ERROR"
  nlohmann::ordered_json body;
  std::string raw;         // the whole line without its line feed
};

struct RunResult {
  int exit_code = -1;
  std::string out;         // standard output
  std::string err;         // standard error
  std::vector<Message> messages;
  // The last message of the given kind; fails the test when there is none.
  const Message& last(const std::string& kind) const;
  size_t count(const std::string& kind) const;
};

// The engine the tests run (PLOTMILL_EXE): the one built beside them, or
// the command named by the environment variable PLOTMILL_TEST_EXE (the
// Windows engine under Wine: scripts/windows/plotmill-wine).
const char* plotmill_exe();
// Runs the built plotmill with `args`, standard input closed.
RunResult run_plotmill(const std::vector<std::string>& args);
// Runs any command (argv[0] looked up on PATH).
RunResult run_command(const std::vector<std::string>& argv);
// Parses message lines ("KIND {json}").
std::vector<Message> parse_messages(const std::string& out);

// A fresh empty folder, removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// Folder of the shared corpus of real drawings, or empty when absent.
std::filesystem::path corpus_dir();
std::vector<std::filesystem::path> corpus_pdfs();

}  // namespace testsupport
