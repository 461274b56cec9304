// TempDir: a directory of one test's own under gtest's temporary directory (/tmp unless TEST_TMPDIR
// names another), removed with everything in it when the object goes, so that a test leaves no file
// behind and two runs of the same test at once never share one. A death test's child re-runs the test's
// body and ends with _exit, which runs no destructor: a directory its statement needs is made and removed
// inside that statement.
//
// Thread safety: an object belongs to the thread that made it; path() and File() may be read from any.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace quarn {
namespace tarn {
namespace common {
namespace testutil {

class TempDir {
 public:
  // `prefix` names the directory's owner in a listing of /tmp: "<prefix>_XXXXXX".
  explicit TempDir(const std::string& prefix = "tarn_test") {
    std::string name = ::testing::TempDir() + prefix + "_XXXXXX";
    if (mkdtemp(name.data()) != nullptr) {
      path_ = name;
    } else {
      ADD_FAILURE() << "mkdtemp " << name << ": " << std::strerror(errno);
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made (the test has failed then).
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testutil
}  // namespace common
}  // namespace tarn
}  // namespace quarn
