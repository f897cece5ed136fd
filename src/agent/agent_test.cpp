/*
 * Checks the switch and the error together for documents and file conditions that a start-up may
 * meet. The fixture gives each test a scratch directory, and its Write helper turns a text into a
 * real file, so the cases pass through ReadConfig and the decoder behind it. The table covers
 * content, the second test covers paths that can't be read.
 */
#include "agent/agent.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace evr::agent {
namespace {

namespace fs = std::filesystem;

class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("evr-agent-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& content) {
    std::string p = (dir_ / "castellan-merged.config").string();
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the caller reads it.
    std::ofstream(p, std::ios::trunc) << content;
    return p;
  }
  fs::path dir_;
};

TEST_F(ReadConfigTest, Documents) {
  struct Case {
    const char* yaml;
    bool enable;
    bool error;
  } cases[] = {
      {"", true, false},
      {"# only a comment\n", true, false},
      {"ERROR_REPORTING:\n  enable: false\n", false, false},
      {"ERROR_REPORTING:\n  enable: true\n", true, false},
      {"OTHER: 1\nERROR_REPORTING:\n  enable: no\n  extra: x\n", false, false},
      {"OTHER: 1\n", true, false},
      {"ERROR_REPORTING:\n", true, false},
      {"ERROR_REPORTING:\n  enable: ~\n", true, false},
      {"ERROR_REPORTING:\n  enable: sometimes\n", true, true},
      {"ERROR_REPORTING:\n  enable: [1]\n", true, true},
      {"ERROR_REPORTING: 5\n", true, true},
      {"- a\n- b\n", true, true},
      {"ERROR_REPORTING: {enable: false\n", true, true},
      {"error_reporting:\n  enable: false\n", true, false},  // key names are exact
  };
  // Each row with an error expects true, since the default survives. That includes the unclosed
  // mapping: its "enable: false" never counts because parsing fails first.
  for (const auto& c : cases) {
    auto [enable, err] = ReadConfig(Write(c.yaml));
    EXPECT_EQ(enable, c.enable) << c.yaml;
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.yaml << " -> " << err.Message();
  }
}

TEST_F(ReadConfigTest, FileProblems) {
  auto [on, err] = ReadConfig((dir_ / "missing").string());
  EXPECT_TRUE(on);
  EXPECT_FALSE(err) << err.Message();

  auto [on2, err2] = ReadConfig(dir_.string());  // a directory can't be read as the file
  EXPECT_TRUE(on2);
  EXPECT_TRUE(err2);

  // A missing parent directory is treated like a missing file, not like an open failure.
  auto [on3, err3] = ReadConfig((dir_ / "missing" / "deeper").string());
  EXPECT_TRUE(on3);
  EXPECT_FALSE(err3) << err3.Message();
}

}  // namespace
}  // namespace evr::agent
