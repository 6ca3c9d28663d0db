// The plain values the file-system core exchanges with the extension: the owner parsed from mount
// arguments, the volume's capacity, open modes, and their equality and hashing.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "Varnel/filesystem/attribute_changes.h"
#include "Varnel/filesystem/directory_page.h"
#include "Varnel/filesystem/file_owner.h"
#include "Varnel/filesystem/open_modes.h"
#include "Varnel/filesystem/remote_changes.h"
#include "Varnel/filesystem/rename_result.h"
#include "Varnel/filesystem/volume_statistics.h"

namespace varnel {

// Lets a failed comparison print the two ids. It stands outside the unnamed namespace because
// googletest finds PrintTo by argument-dependent lookup on FileOwner, which does not enter an
// unnamed namespace.
void PrintTo(const FileOwner& owner, std::ostream* out) {
  *out << "uid " << owner.uid << ", gid " << owner.gid;
}

namespace {

// One row of the parse table. An empty expected value means that the arguments give no usable user
// id.
struct OwnerCase {
  std::vector<std::string> arguments;
  std::optional<FileOwner> expected;
};

// Brackets each argument so that empty ones and spaces stay visible in a failure: {"-u", " 5"}
// prints as [-u][ 5], and an empty list prints nothing.
std::string describe(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += "[" + argument + "]";
  return text;
}

// The user id decides: without one the result is empty even if a group is given, while a missing
// group comes from the callback. For {"uid=5", "-o", "uid=x,gid=3"}, the bare argument is read as
// an option list and sets 5, x is passed over, and gid=3 takes the place of the callback's 20.
TEST(FileOwnerTest, ParsesEveryFormOfTheMountArguments) {
  // A fixed default group, so the table shows where it applies.
  auto group20 = [](std::uint32_t) -> std::uint32_t { return 20; };
  const std::optional<FileOwner> none;
  const std::vector<OwnerCase> cases = {
      // The forms that name user and group.
      {{"-u", "501", "-g", "20"}, FileOwner{501, 20}},
      {{"-u501", "-g20"}, FileOwner{501, 20}},
      {{"-o", "uid=501,gid=20"}, FileOwner{501, 20}},
      {{"-ouid=501, gid = 20"}, FileOwner{501, 20}},
      {{"uid=501"}, FileOwner{501, 20}},
      {{"-o", "u=7,g=8"}, FileOwner{7, 8}},
      {{"-g", "30", "-u", "1"}, FileOwner{1, 30}},
      {{"-o", "rw,,allow_other, uid\t=\t5 ,gid=6,"}, FileOwner{5, 6}},
      {{"/dev/source", "/mnt/point", "-o", "uid=9"}, FileOwner{9, 20}},
      // Later arguments override earlier ones; a value that does not parse keeps the earlier.
      {{"-u", "5", "-u", "6"}, FileOwner{6, 20}},
      {{"-u", "5", "-u", "abc"}, FileOwner{5, 20}},
      {{"uid=5", "-o", "uid=x,gid=3"}, FileOwner{5, 3}},
      // Numbers: "+" allowed, "-" only before zeros, nothing above 32 bits, decimal only.
      {{"-u", "+12"}, FileOwner{12, 20}},
      {{"-u", "4294967295"}, FileOwner{4294967295u, 20}},
      {{"-u", "-0"}, FileOwner{0, 20}},
      {{"-u", "-000"}, FileOwner{0, 20}},
      {{"-u", "0007"}, FileOwner{7, 20}},
      {{"-u", "4294967296"}, none},
      {{"-u", "99999999999999999999999"}, none},
      {{"-u", "-1"}, none},
      {{"-u", "+"}, none},
      {{"-u", "-"}, none},
      {{"-u", ""}, none},
      {{"-u", " 5"}, none},
      {{"-u", "0x10"}, none},
      {{"-u", "\xef\xbc\x95"}, none},  // a full-width digit five
      // Missing and malformed forms.
      {{}, none},
      {{"-o", "gid=20"}, none},
      {{"-u"}, none},
      {{"-u", "abc"}, none},
      {{"-u", "-g", "5"}, none},            // "-g" is the value of "-u"; "5" is then an option list
      {{"uid=1", "-g"}, FileOwner{1, 20}},  // a flag without a value is ignored
      {{"-o", "uid="}, none},
      {{"-o", "=5"}, none},
      {{"-o", "uid"}, none},
      {{"-o", "UID=5"}, none},
      {{"-o", "uid=5=6"}, none},
      {{"--uid=5"}, none},
      {{"-uid=5"}, none},  // the flag "-u" with the value "id=5"
      {{"-x5", "-y", "uid=3"}, FileOwner{3, 20}},
  };
  for (const OwnerCase& c : cases) {
    EXPECT_EQ(FileOwner::parse(c.arguments, group20), c.expected) << describe(c.arguments);
  }
}

// Here parse gets no callback and finds the group itself. The second half changes its process's
// group id, so it runs in the child that EXPECT_EXIT starts and leaves the other tests alone. The
// child ends with 2 if setgid is refused, as it is without the needed privilege, and with 1 if the
// owner is wrong.
TEST(FileOwnerTest, TheDefaultGroupIsTheUsersOwnElseTheProcesss) {
  // Root's group from the user database.
  EXPECT_EQ(FileOwner::parse({"-u", "0"}), (FileOwner{0, 0}));
  // A user without an entry takes the process's group: run where that group is not root's.
  EXPECT_EXIT(
      {
        if (::setgid(4321) != 0) std::_Exit(2);
        std::optional<FileOwner> owner = FileOwner::parse({"uid=3999999999"});
        std::_Exit(owner == FileOwner{3999999999u, 4321} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FileOwnerTest, CurrentIsTheProcesssUserAndGroup) {
  // getuid and getgid give the real ids, not the effective ones.
  EXPECT_EQ(FileOwner::current(), (FileOwner{::getuid(), ::getgid()}));
}

// A negative limit becomes a total of 0, the used figure is held between 0 and the total, and the
// rest is available. So 50 used of 40 gives 40 used and 0 available, and 5 used of -1 gives three
// zeros.
TEST(VolumeStatisticsTest, ClampsTheServersFigures) {
  struct Case {
    std::int64_t used, limit;
    std::uint64_t total, usedBytes, available;
  };
  // The last row pairs the two ends of the signed range, where subtracting before clamping would
  // overflow.
  for (const Case& c : std::vector<Case>{{50, 40, 40, 40, 0},
                                         {-5, 100, 100, 0, 100},
                                         {5, -1, 0, 0, 0},
                                         {30, 100, 100, 30, 70},
                                         {INT64_MIN, INT64_MAX, INT64_MAX, 0, INT64_MAX}}) {
    VolumeStatistics statistics = VolumeStatistics::clamped(c.used, c.limit);
    EXPECT_EQ(statistics.totalBytes, c.total) << c.used << " of " << c.limit;
    EXPECT_EQ(statistics.usedBytes, c.usedBytes) << c.used << " of " << c.limit;
    EXPECT_EQ(statistics.availableBytes, c.available) << c.used << " of " << c.limit;
  }
  // The constructor takes the total first, the reverse of clamped, and lowers the used figure to
  // it: 25 of 10 becomes 10.
  EXPECT_EQ(VolumeStatistics(10, 25), (VolumeStatistics(10, 10)));
  EXPECT_EQ(VolumeStatistics(UINT64_MAX, 1).availableBytes, UINT64_MAX - 1);
}

TEST(VolumeStatisticsTest, ThePlaceholderIsOneHundredTebibytesFree) {
  VolumeStatistics placeholder = VolumeStatistics::placeholder();
  EXPECT_EQ(placeholder.totalBytes, 109'951'162'777'600u);
  EXPECT_EQ(placeholder.availableBytes, 109'951'162'777'600u);
  EXPECT_EQ(placeholder.usedBytes, 0u);
}

TEST(OpenModesTest, IsASetOverItsRawBits) {
  // The modes are separate bits: taking write out of 3 leaves 1, so read is 1 and write is 2.
  OpenModes both{OpenModes::read, OpenModes::write};
  EXPECT_EQ(both.rawValue(), 3u);
  EXPECT_TRUE(OpenModes().isEmpty());
  EXPECT_EQ(OpenModes().rawValue(), 0u);

  OpenModes modes = both;
  // remove and insert change the set in place and return whether it changed, so repeating either
  // one returns false.
  EXPECT_TRUE(modes.remove(OpenModes::write));
  EXPECT_EQ(modes.rawValue(), 1u);
  EXPECT_FALSE(modes.remove(OpenModes::write));
  EXPECT_FALSE(modes.insert(OpenModes::read));
  EXPECT_TRUE(modes.insert(OpenModes::write));
  EXPECT_EQ(modes, both);

  // contains is a subset test: one mode does not contain both, and the empty set passes.
  EXPECT_TRUE(both.contains(OpenModes::read));
  EXPECT_FALSE(OpenModes::read.contains(both));
  EXPECT_TRUE(both.contains(OpenModes()));
  EXPECT_EQ(OpenModes::read | OpenModes::write, both);
  EXPECT_EQ(both & OpenModes::write, OpenModes::write);
  EXPECT_EQ(both ^ OpenModes::read, OpenModes::write);
  EXPECT_EQ(both - OpenModes::read, OpenModes::write);
  EXPECT_TRUE((OpenModes::read - OpenModes::read).isEmpty());
}

TEST(ValueTypesTest, EqualityAndHashingCoverEveryField) {
  ItemAttributes attributes;
  attributes.inode = 5;
  DirectoryEntry bare;
  bare.name = "a";
  bare.inode = 5;
  DirectoryEntry withAttributes = bare;
  withAttributes.attributes = attributes;
  EXPECT_NE(bare, withAttributes);
  // bare goes in twice and must be stored once, which needs equal values to hash alike.
  std::unordered_set<DirectoryEntry> entries{bare, withAttributes, bare};
  EXPECT_EQ(entries.size(), 2u);

  RemoteChanges none;
  // One empty path still counts as a change: emptiness goes by the number of items, not their
  // content.
  RemoteChanges onePath{{}, {}, {""}};
  EXPECT_TRUE(none.isEmpty());
  EXPECT_FALSE(onePath.isEmpty());
  // The same 3 in the first list and in the second must make two different values.
  std::unordered_set<RemoteChanges> changes{none, onePath, RemoteChanges{{3}, {}, {}},
                                            RemoteChanges{{}, {3}, {}}};
  EXPECT_EQ(changes.size(), 4u);

  AttributeChanges truncate{0, std::nullopt};
  EXPECT_NE(truncate, AttributeChanges{});
  std::unordered_set<AttributeChanges> sets{AttributeChanges{}, truncate};
  EXPECT_EQ(sets.size(), 2u);

  EXPECT_FALSE(attributes.isDirectory());
  attributes.kind = ItemAttributes::Kind::directory;
  EXPECT_TRUE(attributes.isDirectory());
  EXPECT_EQ((std::unordered_set<RenameResult>{{"a", 1}, {"a", 1}, {"a", 2}}.size()), 2u);
  EXPECT_EQ((std::unordered_set<FileOwner>{{1, 2}, {2, 1}}.size()), 2u);
  EXPECT_EQ((std::unordered_set<OpenModes>{OpenModes::read, OpenModes(1)}.size()), 1u);
}

}  // namespace
}  // namespace varnel
