// Test fixture: a scratch directory of its own per test (named after the
// process and the test), removed again afterwards, with helpers to name and
// write files in it. For tests only.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace evr::testing {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("evr-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The path of rel inside the scratch directory.
  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }
  // Writes content to rel (parents must exist) and returns its path.
  std::string WriteFile(const std::string& rel, const std::string& content) const {
    std::ofstream(Path(rel), std::ios::binary) << content;
    return Path(rel);
  }

  std::filesystem::path dir_;
};

}  // namespace evr::testing
