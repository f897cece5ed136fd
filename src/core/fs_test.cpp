/*
 * Runs the real file system object and the whole-file readers in a scratch directory, checking
 * results and full error texts. The MkdirAll rows run in table order on the same directory, so a
 * later row can meet what an earlier one made. Modes are checked at the end, on parents as well as
 * on the last element.
 */
#include "core/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/scratch_dir_test.h"

namespace evr {
namespace {

namespace stdfs = std::filesystem;

class ScratchFs : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Serves both as content to read and as the obstacle in MkdirAll's way.
    WriteFile("file", "content");
  }
};

TEST_F(ScratchFs, MkdirAllCreatesParentsAndNamesWhatIsInTheWay) {
  struct Case {
    std::string path;
    std::string error;  // "" for success
  } cases[] = {
      {Path("a/b/c"), ""},
      {Path("a/b/c"), ""},        // already there
      {Path("t/u//v///"), ""},    // doubled and trailing slashes
      {Path("file"), "mkdir " + Path("file") + ": Not a directory"},
      {Path("file/sub/x"), "mkdir " + Path("file") + ": Not a directory"},  // the file, not the child
      {"", ""},                   // the current directory
  };
  // With no umask the new directories get exactly 0750; the old value is put back because it
  // applies to the whole process.
  const mode_t old = ::umask(0);
  for (const auto& c : cases) {
    Error err = OsFs().MkdirAll(c.path, 0750);
    EXPECT_EQ(err.Message(), c.error) << c.path;
    if (c.error.empty() && !c.path.empty()) {
      EXPECT_TRUE(stdfs::is_directory(c.path)) << c.path;
    }
  }
  ::umask(old);
  struct stat st;
  for (const char* made : {"a", "a/b", "a/b/c", "t/u/v"}) {
    ASSERT_EQ(::stat(Path(made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << made;
  }
}

TEST_F(ScratchFs, ReadWholeFile) {
  auto got = ReadWholeFile(Path("file"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "content");

  auto missing = ReadWholeFile(Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().Message(), "open " + Path("missing") + ": No such file or directory");

  // Opening a directory read-only succeeds and the read fails, hence "read" in the message.
  auto dir = ReadWholeFile(dir_.string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "read " + dir_.string() + ": Is a directory");

  // The buffer form reuses what it is given and replaces its content.
  std::string buf = "old text that is longer";
  ASSERT_FALSE(ReadFileInto(Path("file"), buf));
  EXPECT_EQ(buf, "content");
}

}  // namespace
}  // namespace evr
