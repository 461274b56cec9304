// TempDir: a directory of its own for each object, gone with everything in it (files and folders) once the
// object is.
#include "common/temp_dir_testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {
namespace {

TEST(TempDirTest, EachObjectHasItsOwnDirectoryAndTakesItsTreeAlong) {
  std::string kept;
  {
    TempDir one("temp_dir_test");
    TempDir two("temp_dir_test");
    ASSERT_FALSE(one.path().empty());
    EXPECT_NE(one.path(), two.path());
    EXPECT_EQ(one.path().rfind(::testing::TempDir() + "temp_dir_test_", 0), 0u) << one.path();
    EXPECT_TRUE(std::filesystem::is_directory(one.path()));
    std::filesystem::create_directories(one.File("a/b"));
    std::ofstream(one.File("a/b/c.conf")) << "[x]\n";
    std::ofstream(one.File("d.conf")) << "[y]\n";
    kept = one.path();
    EXPECT_TRUE(std::filesystem::exists(kept + "/a/b/c.conf"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept)) << kept;
}

}  // namespace
}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
