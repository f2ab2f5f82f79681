// The convert driver: configuration values, output paths, and whole runs of
// the executable on small PDFs written by the tests.
#include "app/convert.h"

#include "support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace plotmill {
namespace {

using testsupport::TempDir;

// Makes a file or folder refuse writing until the object goes: read-only
// permissions for an ordinary user; for root, who ignores permissions, the
// file system's immutable attribute. `ok` is false where neither works.
class WriteLock {
 public:
  explicit WriteLock(fs::path p) : path_(std::move(p)) {
    if (geteuid() != 0) {
      fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      ok_ = true;
      return;
    }
    ok_ = set_immutable(true);
  }
  ~WriteLock() {
    if (geteuid() != 0)
      fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add);
    else if (ok_)
      set_immutable(false);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool ok() const { return ok_; }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool ok_ = false;
};

TEST(UniquePath, SidestepsOnlyLockedFiles) {
  TempDir tmp;
  const fs::path target = tmp / "plan.dxf";
  EXPECT_EQ(detail::unique_path(target), target);  // nothing there
  testsupport::write_file(target, "old");
  EXPECT_EQ(detail::unique_path(target), target);  // writable: replaced later
  EXPECT_EQ(testsupport::read_file(target), "old");  // the probe wrote nothing
  {
    WriteLock lock(target);
    if (!lock.ok()) GTEST_SKIP() << "cannot make a file refuse writing here";
    EXPECT_EQ(detail::unique_path(target), tmp / "plan (2).dxf");
    testsupport::write_file(tmp / "plan (2).dxf", "");
    EXPECT_EQ(detail::unique_path(target), tmp / "plan (3).dxf");
    // The extension is whatever follows the last dot.
    testsupport::write_file(tmp / "plan_R12.dxf", "");
    WriteLock lock2(tmp / "plan_R12.dxf");
    EXPECT_EQ(detail::unique_path(tmp / "plan_R12.dxf"), tmp / "plan_R12 (2).dxf");
  }
  // A folder in the way is no lock: it fails the page.
  fs::create_directory(tmp / "dir.dxf");
  EXPECT_THROW(detail::unique_path(tmp / "dir.dxf"), fs::filesystem_error);
}

TEST(ConfigValues, Scale) {
  struct Case {
    const char* name;
    Json scale;  // null stands for absent
    bool is_auto;
    double user;  // when not automatic; 0 when the page fails
  };
  const Case cases[] = {
      {"absent", nullptr, true, 0},
      {"auto", "auto", true, 0},
      {"false", false, true, 0},
      {"zero", 0, true, 0},
      {"zero float", 0.0, true, 0},
      {"zero text", "0", true, 0},
      {"number", 200, false, 200},
      {"fraction", 12.5, false, 12.5},
      {"numeric text", "100", false, 100},
      {"numeric text with blanks", " 50 ", false, 50},
      {"text that is no number", "1:100", false, 0},
      {"empty text", "", false, 0},
      {"negative", -100, false, 0},
      {"not finite text", "inf", false, 0},
      {"hexadecimal text", "0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json config{{"pdf", "x.pdf"}};
    if (!c.scale.is_null()) config["scale"] = c.scale;
    EXPECT_EQ(detail::scale_is_auto(config), c.is_auto);
    if (c.is_auto) continue;
    if (c.user > 0)
      EXPECT_EQ(detail::user_scale(config), c.user);
    else
      EXPECT_THROW(detail::user_scale(config), Failure);
  }
}

TEST(ConfigValues, VersionAndPages) {
  EXPECT_EQ(detail::version_text(Json{{"pdf", "x"}}), "2010");
  EXPECT_EQ(detail::version_text(Json{{"version", 2013}}), "2013");
  EXPECT_EQ(detail::version_text(Json{{"version", 2013.0}}), "2013");
  EXPECT_EQ(detail::version_text(Json{{"version", "R12"}}), "R12");
  EXPECT_NO_THROW(detail::check_config(Json{{"pdf", "x"}, {"version", 2000}}));
  EXPECT_NO_THROW(detail::check_config(Json{{"pdf", "x"}, {"version", "both"}}));
  EXPECT_THROW(detail::check_config(Json{{"pdf", "x"}, {"version", "r12"}}), Failure);
  EXPECT_THROW(detail::check_config(Json{{"pdf", "x"}, {"version", 2010.5}}), Failure);

  struct Case {
    Json pages;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {nullptr, {0, 1, 2}},
      {Json::array(), {0, 1, 2}},
      {Json::array({2, 0, 2}), {2, 0, 2}},  // order and repeats kept
      {Json::array({-1, 3, 1, 99}), {1}},   // outside the document: dropped
      {Json::array({5}), {}},
      {Json::array({1.0}), {1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::select_pages(Json{{"pdf", "x"}, {"pages", c.pages}}, 3), c.expected)
        << c.pages.dump();
}

}  // namespace
}  // namespace plotmill
