#include "Tolvane/listening_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "tests/tolvane/tolvane_test_support.h"

namespace tolvane {
namespace {

TEST(ListeningSocket, BindsInANewFolderForEveryUser) {
  varnel::testing::TempDir dir;
  std::string path = (dir / "run" / "helper.sock").string();
  varnel::FileDescriptor listener = listenOn(path);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0666u);
  ASSERT_EQ(stat((dir / "run").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);
  EXPECT_TRUE(testing::RawConnection(path).connected());
}

TEST(ListeningSocket, ReplacesAStaleSocketButNotALiveOneOrAFile) {
  varnel::testing::TempDir dir;
  std::string path = (dir / "helper.sock").string();
  listenOn(path);  // closed at once: only its file stays
  varnel::FileDescriptor listener = listenOn(path);
  EXPECT_TRUE(testing::RawConnection(path).connected());
  EXPECT_THROW(listenOn(path), ListeningSocketError);
  EXPECT_TRUE(testing::RawConnection(path).connected());

  std::string file = (dir / "file").string();
  std::ofstream(file) << "x";
  EXPECT_THROW(listenOn(file), ListeningSocketError);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

}  // namespace
}  // namespace tolvane
