/*
 * Runs listenOn against real sockets in temporary folders: the modes of what it creates, its
 * refusal of a missing folder, and its handling of a path already in use. A path counts as served
 * when a RawConnection to it connects, so the tests judge what a client would meet.
 */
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
  varnel::FileDescriptor listener = listenOn(path, /*createFolder=*/true);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  // Connecting to a Unix socket needs write permission on its file, hence 0666. The folder's 0755
  // lets others reach the socket but not remove or replace it.
  EXPECT_EQ(status.st_mode & 0777, 0666u);
  ASSERT_EQ(stat((dir / "run").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);
  EXPECT_TRUE(testing::RawConnection(path).connected());
}

TEST(ListeningSocket, AMissingFolderIsNamedUnlessItIsTheHelpersToMake) {
  varnel::testing::TempDir dir;
  std::string path = (dir / "missing" / "helper.sock").string();
  try {
    listenOn(path, /*createFolder=*/false);
    ADD_FAILURE() << "bound in a folder that does not exist";
  } catch (const ListeningSocketError& error) {
    EXPECT_EQ(std::string(error.what()), "the folder " + (dir / "missing").string() +
                                             " of the socket " + path + " does not exist");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(ListeningSocket, ReplacesAStaleSocketButNotALiveOneOrAFile) {
  varnel::testing::TempDir dir;
  std::string path = (dir / "helper.sock").string();
  listenOn(path, false);  // closed at once: only its file stays
  varnel::FileDescriptor listener = listenOn(path, false);
  EXPECT_TRUE(testing::RawConnection(path).connected());
  // The first listener is still open here, so the path is live. The connection after the refusal
  // shows that the failed call did not unlink that listener's file.
  EXPECT_THROW(listenOn(path, false), ListeningSocketError);
  EXPECT_TRUE(testing::RawConnection(path).connected());

  std::string file = (dir / "file").string();
  std::ofstream(file) << "x";
  EXPECT_THROW(listenOn(file, false), ListeningSocketError);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

}  // namespace
}  // namespace tolvane
