// The channel of the concurrency kit: its two buffering policies, the two ends of a stream
// (producers finishing, the reader stopping, with its hook), waits with a stop token and with a
// deadline on a manual clock, and many producers at once.

#include "Varnel/platform/os/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// Takes what is buffered without waiting. tryNext() gives nullopt as soon as the buffer is empty,
// also while senders still live, so the loop ends without the stream having to finish.
template <typename T>
std::vector<T> drain(ChannelReceiver<T>& receiver) {
  std::vector<T> values;
  while (std::optional<T> value = receiver.tryNext()) values.push_back(std::move(*value));
  return values;
}

TEST(Channel, KeepsTheNewestValuesOrEveryValueInOrder) {
  auto [newest, newestReader] = Channel<int>::make(ChannelBuffer::keepingNewest(2));
  EXPECT_EQ(newest.send(1), ChannelSendResult::enqueued);
  EXPECT_EQ(newest.send(2), ChannelSendResult::enqueued);
  // The limit is 2 and the buffer holds 1 and 2, so 3 pushes out 1. The new value is still
  // accepted; the result only tells the producer that an older one was lost.
  EXPECT_EQ(newest.send(3), ChannelSendResult::droppedOldest);
  EXPECT_EQ(drain(newestReader), (std::vector<int>{2, 3}));
  EXPECT_EQ(newest.send(4), ChannelSendResult::enqueued);
  EXPECT_EQ(drain(newestReader), std::vector<int>{4});

  auto [every, everyReader] = Channel<std::string>::make(ChannelBuffer::unbounded());
  std::vector<std::string> sent;
  for (int i = 0; i < 1000; ++i) {
    sent.push_back(std::to_string(i));
    EXPECT_EQ(every.send(sent.back()), ChannelSendResult::enqueued);
  }
  EXPECT_EQ(drain(everyReader), sent);

  // A limit of zero could not hold even the newest value, so it is refused when the policy is
  // made, before there is a channel.
  EXPECT_THROW(ChannelBuffer::keepingNewest(0), std::invalid_argument);
  EXPECT_EQ(ChannelBuffer::keepingNewest(16).limit(), 16u);
  EXPECT_EQ(ChannelBuffer::unbounded().limit(), std::nullopt);
}

TEST(Channel, AFinishedStreamIsReadToItsEndAndRunsNoReaderHook) {
  int hookRuns = 0;
  auto [sender, receiver] =
      Channel<int>::make(ChannelBuffer::unbounded(), [&hookRuns] { ++hookRuns; });
  // Both handles feed one stream, so finish() on the copy ends it for `sender` too, and the send
  // of 3 is refused although that handle never finished anything.
  ChannelSender<int> copy = sender;
  sender.send(1);
  copy.send(2);
  copy.finish();
  EXPECT_EQ(sender.send(3), ChannelSendResult::terminated);
  EXPECT_TRUE(sender.isTerminated());
  // The end is already declared, but 1 and 2 are still buffered: a finished stream keeps its
  // values, and the reader counts as finished only after they are read.
  EXPECT_FALSE(receiver.finished());
  EXPECT_EQ(receiver.next(), 1);
  EXPECT_EQ(receiver.next(), 2);
  EXPECT_EQ(receiver.next(), std::nullopt);
  EXPECT_TRUE(receiver.finished());
  // The receiver is still alive here, so this covers reading to the end alone; the hook belongs to
  // a reader that stops early.
  EXPECT_EQ(hookRuns, 0);
}

TEST(Channel, TheLastSenderGoingAwayFinishesTheStream) {
  // Lives outside the block so that the reader outlasts the senders. The closing brace destroys
  // the last of them, and the 7 sent before must still be read ahead of the end.
  std::optional<ChannelReceiver<int>> receiver;
  {
    auto [sender, reader] = Channel<int>::make(ChannelBuffer::keepingNewest(1));
    receiver.emplace(std::move(reader));
    ChannelSender<int> copy = sender;
    copy.send(7);
    {
      // The move passes on the copy's share in the stream, and the inner brace gives it up. The
      // stream stays open because one sender remains.
      ChannelSender<int> moved = std::move(copy);
      EXPECT_EQ(copy.send(8), ChannelSendResult::terminated);  // a moved-from sender feeds nothing
    }
    EXPECT_FALSE(receiver->finished());  // `sender` still lives
  }
  EXPECT_EQ(receiver->next(), 7);
  EXPECT_EQ(receiver->next(), std::nullopt);
}

TEST(Channel, AReaderThatStopsRunsItsHookOnceAndRefusesLaterValues) {
  std::atomic<int> hookRuns = 0;
  auto [sender, receiver] = Channel<int>::make(ChannelBuffer::unbounded(), [&] { ++hookRuns; });
  sender.send(1);
  receiver.cancel();
  // Cancelling twice is allowed; the second call finds the reader already stopped and does not run
  // the hook again.
  receiver.cancel();
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(sender.send(2), ChannelSendResult::terminated);
  EXPECT_EQ(receiver.tryNext(), std::nullopt);  // the buffer went with the reader
  EXPECT_EQ(receiver.next(), std::nullopt);
  EXPECT_TRUE(receiver.finished());

  // Going away stops the reader too; a moved-from receiver stops nothing.
  auto [other, otherReceiver] = Channel<int>::make(ChannelBuffer::unbounded(), [&] { ++hookRuns; });
  {
    // The hook travels with the receiver: the move leaves the count at 1, and the end of this
    // block, which destroys `moved`, raises it to 2.
    ChannelReceiver<int> moved = std::move(otherReceiver);
    EXPECT_EQ(hookRuns, 1);
  }
  EXPECT_EQ(hookRuns, 2);
  EXPECT_EQ(other.send(3), ChannelSendResult::terminated);
}

// The hook runs without the channel's lock: it may call into the producer, which sends.
TEST(Channel, TheReaderHookMayUseTheChannel) {
  // The hook has to be passed to make() before the sender it uses exists, so it refers to an
  // optional that is filled afterwards. Cancelling before the emplace below would make the hook
  // use an empty optional.
  std::optional<ChannelSender<int>> sender;
  ChannelSendResult fromHook = ChannelSendResult::enqueued;
  auto [made, receiver] = Channel<int>::make(ChannelBuffer::unbounded(), [&] {
    fromHook = sender->send(1);
    // Drops the last sender while cancel() is still running the hook, so the channel must bear
    // losing its sending side in the middle of that call.
    sender.reset();
  });
  sender.emplace(std::move(made));
  receiver.cancel();
  EXPECT_EQ(fromHook, ChannelSendResult::terminated);
  EXPECT_FALSE(sender);
}

TEST(Channel, AWaitEndsWithAValueTheEndOrTheCallersStop) {
  auto channel = Channel<int>::make(ChannelBuffer::unbounded());
  ChannelSender<int>& sender = channel.first;
  ChannelReceiver<int>& receiver = channel.second;
  std::jthread producer([&sender] {
    // The pause makes it likely that the reader is already blocked in next() when the value comes.
    // The result is the same if it is not.
    std::this_thread::sleep_for(20ms);
    sender.send(5);
  });
  EXPECT_EQ(receiver.next(), 5);

  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_THROW(receiver.next(stop.get_token()), CancellationError);
  // A value already waiting wins over a stop already requested.
  sender.send(6);
  EXPECT_EQ(receiver.next(stop.get_token()), 6);
  EXPECT_FALSE(receiver.finished());  // stopping a wait does not stop the reader
}

TEST(Channel, AWaitWithADeadlineFollowsTheClock) {
  testing::ManualClock clock;
  auto channel = Channel<int>::make(ChannelBuffer::keepingNewest(1));
  ChannelSender<int>& sender = channel.first;
  ChannelReceiver<int>& receiver = channel.second;
  const Instant deadline = clock.monotonicNow() + 10s;

  std::optional<int> received = -1;
  std::jthread reader([&] { received = receiver.next(clock, deadline); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  sender.send(3);  // wakes the reader before its deadline
  // `received` is a plain variable written by the reader thread; joining first orders that write
  // before the check and before the next thread reuses it.
  reader.join();
  EXPECT_EQ(received, 3);

  std::jthread timedOut([&] { received = receiver.next(clock, deadline); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  // The clock has not moved since the deadline was set 10 s ahead, so 9 s leaves the reader asleep
  // with 1 s to go. The next advance lands exactly on the deadline, which already ends the wait.
  clock.advance(9s);
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(1s);
  timedOut.join();
  EXPECT_EQ(received, std::nullopt);
  EXPECT_FALSE(receiver.finished());  // it timed out; the stream goes on

  std::stop_source stop;
  std::jthread stopped([&] {
    // No advance of the clock is made for this wait, so only the stop can end it.
    EXPECT_THROW(receiver.next(clock, Instant::max(), stop.get_token()), CancellationError);
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  stopped.join();

  std::jthread ended([&] { received = receiver.next(clock, Instant::max()); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  sender.finish();
  ended.join();
  EXPECT_EQ(received, std::nullopt);
  // A timeout and the end of the stream both give nullopt; finished() is what tells them apart,
  // false after the timeout above and true here.
  EXPECT_TRUE(receiver.finished());
}

TEST(Channel, ManyProducersReachOneReaderEachInItsOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kValues = 2000;
  auto [sender, receiver] = Channel<std::pair<int, int>>::make(ChannelBuffer::unbounded());
  // Holds the last index seen from each producer; -1 makes 0 the first one expected. Until the
  // join, only the reader thread touches this and `received`.
  std::vector<int> last(kProducers, -1);
  int received = 0;
  std::jthread reader([&receiver = receiver, &last, &received] {
    while (std::optional<std::pair<int, int>> value = receiver.next()) {
      auto [producer, index] = *value;
      // Order holds within one producer, not between them. After {2, 6}, values of other producers
      // may come, but the next one from producer 2 must be {2, 7}, with no gap and no repeat.
      EXPECT_EQ(index, last[producer] + 1);
      last[producer] = index;
      ++received;
    }
  });
  {
    // A jthread joins when it is destroyed, so leaving this block waits for all producers.
    // Finishing the stream before that would refuse the values they had yet to send.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, copy = sender] {
        for (int i = 0; i < kValues; ++i) copy.send({p, i});
      });
    }
  }
  // The original sender still holds the stream open after its copies are gone; without this call
  // the reader would wait for more values and the join below would not return.
  sender.finish();
  reader.join();
  EXPECT_EQ(received, kProducers * kValues);
}

}  // namespace
}  // namespace varnel
