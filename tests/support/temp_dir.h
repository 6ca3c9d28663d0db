// tests/support/temp_dir.h
//
// A fresh folder under the system's temporary folder, removed with everything in it on destruction.

#ifndef TESTS_SUPPORT_TEMP_DIR_H_
#define TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace varnel::testing {

class TempDir final {
 public:
  // Creates "<tmp>/quillbox-test.XXXXXX" with mode 0700; throws std::system_error on failure.
  TempDir();
  // The same inside the existing folder `base`.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_TEMP_DIR_H_
