/*
 * Runs real shell children through SpawnedProcess and checks their streams, start errors, exit
 * statuses and what destruction does to them. Output is read from pipes until they end, and a pipe
 * ends only when every process has closed its write end. The tests therefore close their own
 * copies of a write end once the child has started.
 */
#include "Varnel/platform/os/spawned_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "Varnel/platform/base/file_descriptor.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

Pipe makePipe() {
  int ends[2];
  // Close-on-exec keeps a child from inheriting ends it was not given. A stray copy of a write end
  // in a child would delay the end of file that readAll() waits for.
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// Stops at end of file or at a read error, and blocks as long as anyone still holds the write end
// open.
std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, count);
  return text;
}

TEST(SpawnedProcess, RunsWithTheGivenStreamsInAGroupOfItsOwn) {
  Pipe input = makePipe();
  Pipe output = makePipe();
  Pipe extra = makePipe();
  // Reports its group, echoes its input, writes to standard error and to descriptor 3.
  SpawnedProcess child(
      "/bin/sh",
      {"-c",
       "echo group=$(ps -o pgid= $$ | tr -d ' '); read line; echo \"$line\"; "
       "echo err >&2; echo three >&3; exit 7"},
      {input.read.get(), output.write.get(), output.write.get(), extra.write.get()});
  // The child has its own copies by now. If the test kept these write ends, the readAll() calls
  // below would never return.
  input.read.reset();
  output.write.reset();
  extra.write.reset();
  ASSERT_EQ(::write(input.write.get(), "hello\n", 6), 6);
  input.write.reset();

  // The group's number equals the child's pid, so the child leads a group of its own. Standard
  // error went to the same descriptor as standard output, which is why "err" follows "hello".
  EXPECT_EQ(readAll(output.read.get()), "group=" + std::to_string(child.pid()) + "\nhello\nerr\n");
  EXPECT_EQ(readAll(extra.read.get()), "three\n");
  EXPECT_EQ(child.wait(), 7);
  EXPECT_TRUE(child.hasEnded());
}

TEST(SpawnedProcess, AProgramThatCannotStartThrowsItsErrorNumber) {
  testing::TempDir dir;
  // Created without an execute bit, so starting it fails with EACCES, while the path that does not
  // exist gives ENOENT.
  std::ofstream(dir / "plain") << "#!/bin/sh\n";
  FileDescriptor null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
  struct Case {
    std::string path;
    int error;
  } cases[] = {{(dir / "missing").string(), ENOENT}, {(dir / "plain").string(), EACCES}};
  for (const Case& c : cases) {
    try {
      SpawnedProcess child(c.path, {}, {null_device.get(), null_device.get(), null_device.get()});
      ADD_FAILURE() << c.path << " started";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << c.path;
    }
  }
}

TEST(SpawnedProcess, NoSignalLeavesOnceTheChildIsReaped) {
  FileDescriptor null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnedProcess child("/bin/sh", {"-c", "kill -SEGV $$"},
                       {null_device.get(), null_device.get(), null_device.get()});
  EXPECT_EQ(child.wait(), SIGSEGV);  // a signal's number is the status
  EXPECT_TRUE(child.reaped());
  // Once reaped, the number may belong to an unrelated process or group, so the call must report
  // false instead of sending anything.
  EXPECT_FALSE(child.signalGroup(SIGKILL));
  // The kernel hands out a child's status once; a second wait has to answer from the status kept
  // by the first.
  EXPECT_EQ(child.wait(), SIGSEGV);
}

TEST(SpawnedProcess, DestroyingARunningChildKillsItsGroupAndReapsIt) {
  FileDescriptor null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
  Pipe output = makePipe();
  pid_t pid;
  {
    // Leaves two processes in the group: a background sleep and the child itself, which exec turns
    // into a sleep. Both hold the write end of the output pipe.
    SpawnedProcess child("/bin/sh", {"-c", "sleep 60 & echo started; exec sleep 60"},
                         {null_device.get(), output.write.get(), output.write.get()});
    pid = child.pid();
    output.write.reset();
    char byte;
    // Takes the "s" of "started", which proves that the background sleep was launched before the
    // child is destroyed; "tarted" is left for the last check.
    ASSERT_EQ(read(output.read.get(), &byte, 1), 1);
    EXPECT_FALSE(child.hasEnded());
  }
  EXPECT_EQ(kill(pid, 0), -1);                        // reaped: the id is free
  EXPECT_EQ(readAll(output.read.get()), "tarted\n");  // the grandchild died too: the pipe ended
}

}  // namespace
}  // namespace varnel
