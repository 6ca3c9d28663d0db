// The uploader object: construction, progress streams, the row-write helper, the run claim, the
// snapshot sweep and removal, and the part layout of a session.

#include "Varnel/upload/uploader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/upload/upload_error.h"
#include "tests/support/other_user.h"
#include "tests/support/thrown_error.h"
#include "tests/upload/uploader_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

class UploaderTest : public testing::UploaderFixture {
 protected:
  // Makes empty files with these names in the staging folder.
  void makeStagingFiles(std::initializer_list<std::string> names) {
    // Each file holds a single "x": the sweep tests look at names alone, so the content does not
    // matter.
    for (const std::string& name : names) writeStaging(name, "x");
  }
};

// A window below one part is raised to 1, so 0 and -5 both read back as 1, while 1 and 6 pass
// unchanged.
TEST_F(UploaderTest, ConstructionClampsThePartWindowAndBuildsTheSealerOnlyWithKeys) {
  struct Case {
    int given;
    int stored;
  };
  for (Case c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{6, 6}}) {
    EXPECT_EQ(makeUploader(true, c.given)->maxConcurrentParts(), c.stored) << c.given;
  }
  // The first argument decides whether there are keys: with true a share sealer is present, with
  // false it is empty. A new uploader also starts without the run claim and with no live
  // snapshots.
  std::unique_ptr<Uploader> withKeys = makeUploader(true);
  EXPECT_TRUE(withKeys->shareSealer().has_value());
  EXPECT_EQ(withKeys->retryBaseDelay(), 1s);
  EXPECT_FALSE(makeUploader(false)->shareSealer().has_value());
  EXPECT_FALSE(withKeys->holdsRunClaim());
  EXPECT_TRUE(withKeys->liveSnapshots().empty());

  // Goes around makeUploader to pass null in the first and third places. The refusal comes from
  // construction itself, so no half-made uploader is left to use.
  EXPECT_THROW(Uploader(nullptr, database_, nullptr, group_.stagingDirectory(), transport_, {}, 1,
                        {}, {}, temp_ / "lock", clock_, Logger("test", "uploader", log_)),
               std::invalid_argument);
}

TEST_F(UploaderTest, EveryProgressSubscriberGetsEveryEventInOrder) {
  std::unique_ptr<Uploader> uploader = makeUploader();
  // Both subscribe before anything is published, so each is owed the whole run: 1001 events
  // counted 0 to 1000, then the failure.
  ChannelReceiver<UploadProgress> first = uploader->progressUpdates();
  ChannelReceiver<UploadProgress> second = uploader->progressUpdates();
  UploadRecord row = pendingRow(newLocalFile("a.txt"), "s1", "hello");

  // A slow subscriber loses nothing: all of them are buffered until it reads.
  for (int sent = 0; sent <= 1000; ++sent) {
    // The count goes far past the file's five bytes; here it only serves as a sequence number that
    // shows a lost or swapped event.
    uploader->publishProgress(row, sent, UploadProgress::State::uploading());
  }
  uploader->publishProgress(row, 5, UploadProgress::State::failed("boom"));
  for (ChannelReceiver<UploadProgress>* receiver : {&first, &second}) {
    for (int sent = 0; sent <= 1000; ++sent) {
      // The assertion stops the test on an empty result before the event is dereferenced.
      std::optional<UploadProgress> event = receiver->tryNext();
      ASSERT_TRUE(event);
      EXPECT_EQ(event->bytesSent, sent);
    }
    std::optional<UploadProgress> last = receiver->tryNext();
    ASSERT_TRUE(last);
    // The sent count is the 5 given to publishProgress; the total, also 5, is the length of
    // "hello" in the row. Id, inode and name come from the row too.
    EXPECT_EQ(*last, (UploadProgress{*row.id, row.nodeInode, "a.txt", 5, 5,
                                     UploadProgress::State::failed("boom")}));
    // Nothing is left after the failure event, so no event was delivered twice.
    EXPECT_FALSE(receiver->tryNext());
  }

  // A row without id publishes nothing.
  UploadRecord unsaved = row;
  // Only the copy loses its id. The receiver was drained above, so an event found below could come
  // only from this row.
  unsaved.id.reset();
  uploader->publishProgress(unsaved, 1, UploadProgress::State::completed());
  EXPECT_FALSE(first.tryNext());
}

TEST_F(UploaderTest, ASubscriberThatGoesAwayIsRemovedAndTheUploaderEndsTheRest) {
  std::unique_ptr<Uploader> uploader = makeUploader();
  ChannelReceiver<UploadProgress> staying = uploader->progressUpdates();
  {
    // The inner scope ends this receiver's life, and its destruction alone must take it off the
    // uploader's list: the count goes from 2 to 1 with no call to the uploader.
    ChannelReceiver<UploadProgress> leaving = uploader->progressUpdates();
    EXPECT_EQ(uploader->TEST_progressSubscriberCount(), 2u);
  }
  EXPECT_EQ(uploader->TEST_progressSubscriberCount(), 1u);
  // Cancelling unsubscribes as destruction does, though the receiver object still exists.
  staying.cancel();
  EXPECT_EQ(uploader->TEST_progressSubscriberCount(), 0u);

  ChannelReceiver<UploadProgress> outliving = uploader->progressUpdates();
  UploadRecord row = pendingRow(newLocalFile("b.txt"), "s2", "x");
  uploader->publishProgress(row, 1, UploadProgress::State::completed());
  // The uploader goes first while the receiver lives on, so the receiver must not need the
  // uploader to hand out what is buffered.
  uploader.reset();
  EXPECT_TRUE(outliving.next());   // what was sent still arrives
  EXPECT_FALSE(outliving.next());  // then the end
}

// One steady subscriber must miss nothing while others join and leave under four publishing
// threads.
TEST_F(UploaderTest, ProgressFromManyThreadsWhileSubscribersComeAndGo) {
  std::unique_ptr<Uploader> uploader = makeUploader();
  UploadRecord row = pendingRow(newLocalFile("c.txt"), "s3", "x");
  // Subscribed before the threads start; a later start could miss the first events and make the
  // total below uncertain.
  ChannelReceiver<UploadProgress> counting = uploader->progressUpdates();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // Atomic because the churn thread reads it while this thread writes it.
  std::atomic<bool> publishing = true;
  // Each pass subscribes and at once unsubscribes, so the set of subscribers keeps changing while
  // events are handed out.
  std::jthread churn([&] {
    while (publishing) ChannelReceiver<UploadProgress> passing = uploader->progressUpdates();
  });
  {
    // The vector's destructor joins the publishers at the end of this scope, so every event has
    // been published before the churn is told to stop.
    std::vector<std::jthread> publishers;
    for (int thread = 0; thread < kThreads; ++thread) {
      publishers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          uploader->publishProgress(row, i, UploadProgress::State::uploading());
        }
      });
    }
  }
  // Must come before the join: the loop watches only this flag, and the join would otherwise never
  // return.
  publishing = false;
  churn.join();
  int received = 0;
  while (counting.tryNext()) ++received;
  // 4 threads with 200 events each make 800. Only the number is checked, since events of different
  // threads may interleave in any order.
  EXPECT_EQ(received, kThreads * kEach);
  // The steady subscriber alone remains; each passing one took itself off the list.
  EXPECT_EQ(uploader->TEST_progressSubscriberCount(), 1u);
}

TEST_F(UploaderTest, UpdateRecordWritesOneChangeOrReportsARemovedRow) {
  std::unique_ptr<Uploader> uploader = makeUploader();
  UploadRecord row = pendingRow(newLocalFile("d.txt"), "s4", "x");
  // Moves the time on after the row was made, so that the check of updatedAt can tell a fresh
  // stamp from the old one.
  clock_->advance(90s);

  UploadRecord written =
      uploader->updateRecord(*row.id, [](UploadRecord& record) { record.attempts = 3; });
  EXPECT_EQ(written.attempts, 3);
  EXPECT_EQ(written.updatedAt, clock_->now());
  // What updateRecord returns equals the stored row, so a caller can go on with it without reading
  // again.
  EXPECT_EQ(rowNow(*row.id), written);

  // A change that throws writes nothing.
  EXPECT_THROW(uploader->updateRecord(*row.id,
                                      [](UploadRecord& record) {
                                        // The field is changed before the throw, so a record saved
                                        // in spite of the exception would show 9 instead of 3.
                                        record.attempts = 9;
                                        throw std::runtime_error("no");
                                      }),
               std::runtime_error);
  EXPECT_EQ(rowNow(*row.id).attempts, 3);

  // The change passed next does nothing, so the error can come only from the missing row.
  database_->deleteUpload(*row.id);
  EXPECT_EQ(testing::thrownBy<UploadError>(
                [&] { uploader->updateRecord(*row.id, [](UploadRecord&) {}); }),
            UploadError::uploadRemoved());
}

TEST_F(UploaderTest, OneRunClaimPerContainerAcrossUploaders) {
  // Both uploaders share the fixture's container, so they compete for one claim.
  std::unique_ptr<Uploader> first = makeUploader();
  std::unique_ptr<Uploader> second = makeUploader();
  std::optional<Uploader::RunClaim> claim = first->tryClaimRun();
  ASSERT_TRUE(claim);
  EXPECT_TRUE(first->holdsRunClaim());
  // Claiming twice through the same uploader is a caller's mistake and throws, while a claim held
  // by another uploader is an ordinary outcome and gives an empty result.
  EXPECT_THROW(first->tryClaimRun(), std::logic_error);
  EXPECT_FALSE(second->tryClaimRun());

  // A waiting claim says once that it waits, and takes over when the running one stops.
  std::optional<Uploader::RunClaim> taken;
  // claimRun does not return until the claim is free, so it needs a thread of its own while this
  // one moves the clock.
  std::jthread waiter([&] { taken.emplace(second->claimRun()); });
  // The clock may move only once the waiter sleeps on it; an earlier advance would pass before the
  // sleep began and not wake it.
  ASSERT_TRUE(clock_->waitForSleepers(1));
  // The first poll finds the claim still held and the waiter sleeps again. This second round is
  // what makes the count of one log line below meaningful.
  clock_->advance(Uploader::kRunClaimPollInterval);
  ASSERT_TRUE(clock_->waitForSleepers(1));
  // Released before the next advance, so that the second poll finds the claim free.
  claim.reset();
  EXPECT_FALSE(first->holdsRunClaim());
  clock_->advance(Uploader::kRunClaimPollInterval);
  // Joined before `taken` is read, because the waiter's thread writes it.
  waiter.join();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(second->holdsRunClaim());
  std::vector<std::string> lines = log_->messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("another process runs the account's uploader");
                          }),
            1);
  EXPECT_EQ(lines.back(), "this process runs the account's uploader");

  // A stopped wait ends with a cancellation.
  std::stop_source stop;
  // Here `first` has to wait because `taken` still holds the claim for `second`.
  std::jthread cancelled(
      [&] { EXPECT_THROW(first->claimRun(stop.get_token()), CancellationError); });
  ASSERT_TRUE(clock_->waitForSleepers(1));
  // The clock is not advanced, so the stop request itself must end the sleep. The thread is joined
  // at the end of the test, while the uploaders still exist.
  stop.request_stop();
}

TEST_F(UploaderTest, AnotherUserCannotHoldTheRunLockAgainstTheAccount) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  std::unique_ptr<Uploader> uploader = makeUploader();
  { std::optional<Uploader::RunClaim> made = uploader->tryClaimRun(); }  // the file exists now
  struct stat status {};
  ASSERT_EQ(::stat(uploader->runLockFile().c_str(), &status), 0);
  // The mask drops the file type and leaves the permissions: read and write for the owner, nothing
  // for others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The other user can neither open the lock file nor make one in its place.
  std::string lock = uploader->runLockFile().string();
  // Opening for append would create or open the file without emptying it; a refused open gives the
  // shell a status other than 0.
  EXPECT_NE(testing::runShellAsOtherUser("exec 9>>'" + lock + "'"), 0);
  EXPECT_NE(testing::runShellAsOtherUser("rm -f '" + lock + "' && : > '" + lock + "'"), 0);
  // The claim can still be taken after both attempts, so neither left a lock in the way.
  EXPECT_TRUE(uploader->tryClaimRun());
}

TEST_F(UploaderTest, SweepKeepsNamedSnapshotsAndRemovesEveryOtherAtOnce) {
  std::unique_ptr<Uploader> uploader = makeUploader();
  std::optional<Uploader::RunClaim> claim = uploader->tryClaimRun();
  ASSERT_TRUE(claim);
  // Two names carry the ".snap-" mark and "c" does not; the mark is what makes a file a candidate
  // for the sweep.
  makeStagingFiles({"a.snap-1", "b.snap-2", "c"});
  UploadRecord row = pendingRow(newLocalFile("e.txt"), "e-staging", "x");
  std::set<std::string> all{"a.snap-1", "b.snap-2", "c", "e-staging"};

  // Named by rows: kept.
  uploader->updateRecord(*row.id, [](UploadRecord& record) { record.snapshotName = "a.snap-1"; });
  UploadRecord other = pendingRow(newLocalFile("f.txt"), "f-staging", "y");
  uploader->updateRecord(*other.id, [](UploadRecord& record) { record.snapshotName = "b.snap-2"; });
  all.insert("f-staging");
  uploader->sweepSnapshots();
  EXPECT_EQ(stagingNames(), all);

  // Named by no row and used by no attempt here, while this uploader holds the claim: left by an
  // attempt that is over, removed by the next sweep; a file without the mark is never touched.
  uploader->updateRecord(*row.id, [](UploadRecord& record) { record.snapshotName.reset(); });
  // The two snapshots lose their rows in different ways: one row stays but drops the name, the
  // other is deleted whole.
  database_->deleteUpload(*other.id);
  uploader->sweepSnapshots();
  // "f-staging" stays although its row is gone, because it has no mark.
  EXPECT_EQ(stagingNames(), (std::set<std::string>{"c", "e-staging", "f-staging"}));
}

TEST_F(UploaderTest, AnUploaderThatDoesNotRunNeverSweeps) {
  std::unique_ptr<Uploader> running = makeUploader();
  std::unique_ptr<Uploader> idle = makeUploader();
  std::optional<Uploader::RunClaim> claim = running->tryClaimRun();
  makeStagingFiles({"h.snap-1"});
  // No row names the file, so the missing claim is the only thing that keeps it: it may belong to
  // an attempt of the running uploader.
  idle->sweepSnapshots();
  EXPECT_TRUE(stagingNames().contains("h.snap-1"));
}

TEST_F(UploaderTest, RemoveSnapshotTakesOnlyAPlainNameInTheStagingFolder) {
  std::unique_ptr<Uploader> uploader = makeUploader();
  makeStagingFiles({"i.snap-1"});
  // This file carries the snapshot mark as well, so only the check of the path can spare it.
  std::ofstream(group_.containerURL() / "outside.snap-1") << "keep";

  uploader->removeSnapshot(std::nullopt);
  uploader->removeSnapshot("../outside.snap-1");
  uploader->removeSnapshot("missing.snap-9");  // nothing to remove is no failure
  EXPECT_TRUE(std::filesystem::exists(group_.containerURL() / "outside.snap-1"));
  uploader->removeSnapshot("i.snap-1");
  EXPECT_FALSE(stagingNames().contains("i.snap-1"));

  // The last name is built with its length, 3; without it the string would end at the zero byte
  // and be the valid name "a".
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(uploader->stagingPath(name)) << name;
  }
  // No such file was made: the path is formed from the name alone.
  EXPECT_EQ(uploader->stagingPath("x.snap-1"), group_.stagingDirectory() / "x.snap-1");
}

TEST(SessionPartsTest, LaysOutTheStoredSession) {
  constexpr std::int64_t kMiB = 1'048'576;
  // A cipher chunk is 16 bytes longer than the 1 MiB of plaintext it carries.
  constexpr std::int64_t kCipherChunk = 1'048'592;
  auto rowWith = [](std::optional<std::int64_t> partSize, std::optional<std::int64_t> partCount) {
    UploadRecord row;
    row.partSize = partSize;
    row.partCount = partCount;
    return row;
  };
  // Single sessions are one part whatever the row says.
  EXPECT_EQ(sessionParts(rowWith(std::nullopt, std::nullopt), false, 12345, true),
            (std::vector<UploadPart>{{1, 0, 12345}}));

  // An encrypted part size of 16 cipher chunks is 16 MiB of plaintext.
  std::vector<UploadPart> parts =
      sessionParts(rowWith(16 * kCipherChunk, 3), true, 40 * kMiB, true);
  // Offsets and sizes count plaintext: 40 MiB splits into 16, 16 and a last part of 8.
  EXPECT_EQ(parts, (std::vector<UploadPart>{
                       {1, 0, 16 * kMiB}, {2, 16 * kMiB, 16 * kMiB}, {3, 32 * kMiB, 8 * kMiB}}));
  // Without encryption the part size is used as it stands, so 2500 bytes give 1000, 1000 and 500.
  EXPECT_EQ(sessionParts(rowWith(1000, 3), true, 2500, false),
            (std::vector<UploadPart>{{1, 0, 1000}, {2, 1000, 1000}, {3, 2000, 500}}));

  struct Failure {
    std::optional<std::int64_t> partSize;
    std::optional<std::int64_t> partCount;
    std::int64_t size;
    bool encrypted;
    std::string text;
  };
  // An absent part count is reported as 0, and 2500 bytes in parts of 1000 round up to 3. 16 MiB
  // is 256 bytes short of 16 cipher chunks. In the last case the row's count agrees with the
  // file's, so only the limit of 10000 refuses it.
  for (const Failure& f : {
           Failure{std::nullopt, 1, 10, false, "missing part size"},
           Failure{0, 1, 10, false, "missing part size"},
           Failure{16 * kMiB, 1, 10, true, "part size 16777216 is not whole cipher chunks"},
           Failure{1000, std::nullopt, 2500, false, "expected 0 parts, file has 3"},
           Failure{1000, 2, 2500, false, "expected 2 parts, file has 3"},
           // A server that cuts a file into more parts than any session has is refused before
           // the parts are made.
           Failure{1, 4'000'000'000, 4'000'000'000, false,
                   "expected at most 10000 parts, file has 4000000000"},
       }) {
    EXPECT_EQ(testing::thrownBy<UploadError>([&] {
                sessionParts(rowWith(f.partSize, f.partCount), true, f.size, f.encrypted);
              }),
              UploadError::sessionUnusable(f.text))
        << f.text;
  }
}

TEST(UploadProgressTest, EqualityAndHashCoverEveryField) {
  UploadProgress base{7, 3, "n", 10, 20, UploadProgress::State::failed("x")};
  // Six copies, one for each field, so a field left out of the comparison or the hash fails in its
  // own round.
  std::vector<UploadProgress> changed(6, base);
  changed[0].uploadID = 8;
  changed[1].nodeInode = 4;
  changed[2].name = "m";
  changed[3].bytesSent = 11;
  changed[4].totalBytes = 21;
  changed[5].state = UploadProgress::State::failed("y");
  std::hash<UploadProgress> hash;
  for (const UploadProgress& other : changed) {
    EXPECT_NE(other, base);
    // A hash may collide in general; for these fixed values a difference shows that the changed
    // field takes part.
    EXPECT_NE(hash(other), hash(base));
  }
  EXPECT_EQ(hash(UploadProgress(base)), hash(base));
  EXPECT_NE(UploadProgress::State::waiting(), UploadProgress::State::uploading());
}

}  // namespace
}  // namespace varnel
