#include "Varnel/keys/key_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Varnel/crypto/seal.h"
#include "Varnel/platform/base/date.h"
#include "tests/crypto/crypto_test_support.h"
#include "tests/keys/keys_test_support.h"
#include "tests/support/manual_clock.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::CountingKeyStore;
using testing::errorOf;
using testing::fixedMasterKey;
using testing::invalid;
using testing::ManualClock;
using testing::storedKeysWith;
using testing::throwsLocked;

FileEncryption wrapped(const AccountKeys& keys, const SymmetricKey& fileKey, std::int64_t v = 1) {
  return FileEncryption{v, base64URLEncode(keys.wrapFileKey(fileKey)), 1};
}

class KeyRingTest : public ::testing::Test {
 protected:
  void unlockStore(bool encryptsWrites = true) {
    store.inner.saveAccountKeys(storedKeysWith(fixedMasterKey(), encryptsWrites));
  }

  AccountKeys keys{fixedMasterKey()};
  CountingKeyStore store;
  ManualClock clock;
  KeyRing ring{store, clock};
};

TEST_F(KeyRingTest, LockedRingReadsTheStoreAgainOnlyAfterFiveSeconds) {
  FileEncryption encryption = wrapped(keys, AccountKeys::newFileKey());
  EXPECT_TRUE(throwsLocked([&] { ring.fileKey(encryption); }));
  EXPECT_EQ(store.accountKeyReads, 1);

  unlockStore();
  clock.advance(4999ms);
  EXPECT_TRUE(throwsLocked([&] { ring.fileKey(encryption); }));
  EXPECT_TRUE(throwsLocked([&] { ring.newFileKey(); }));
  EXPECT_FALSE(ring.accountKeys());
  EXPECT_EQ(store.accountKeyReads, 1);

  clock.advance(1ms);
  EXPECT_NO_THROW(ring.fileKey(encryption));
  EXPECT_EQ(store.accountKeyReads, 2);
  ASSERT_TRUE(ring.accountKeys());
  EXPECT_EQ(*ring.accountKeys(), keys);
}

TEST_F(KeyRingTest, FailingStoreLooksEmptyAndIsRetriedAfterFiveSeconds) {
  unlockStore();
  store.failing = true;
  EXPECT_FALSE(ring.storedKeys());
  clock.advance(2s);
  // Unreadable keys are no reason to write in the clear.
  EXPECT_TRUE(throwsLocked([&] { ring.encryptsWrites(); }));
  EXPECT_EQ(store.accountKeyReads, 1);

  store.failing = false;
  clock.advance(3s);
  EXPECT_TRUE(ring.encryptsWrites());
  EXPECT_EQ(store.accountKeyReads, 2);
}

TEST_F(KeyRingTest, LoadedKeysOutliveTheStoreUntilResetWhichRereadsAtOnce) {
  unlockStore();
  ASSERT_TRUE(ring.accountKeys());
  store.inner.deleteAccountKeys();
  clock.advance(1h);
  EXPECT_TRUE(ring.accountKeys());
  EXPECT_EQ(ring.storedKeys(), storedKeysWith(fixedMasterKey()));
  EXPECT_EQ(store.accountKeyReads, 1);

  ring.reset();
  EXPECT_FALSE(ring.accountKeys());
  EXPECT_EQ(store.accountKeyReads, 2);
  // A reset right after a locked read reads again without waiting.
  unlockStore();
  ring.reset();
  EXPECT_TRUE(ring.accountKeys());
  EXPECT_EQ(store.accountKeyReads, 3);
}

TEST_F(KeyRingTest, CachedKeysAnswerWithoutVersionCheckOrStoreRead) {
  unlockStore();
  SymmetricKey fileKey = AccountKeys::newFileKey();
  FileEncryption encryption = wrapped(keys, fileKey);
  EXPECT_EQ(ring.fileKey(encryption), fileKey);

  store.inner.deleteAccountKeys();
  FileEncryption laterVersion = encryption;
  laterVersion.v = 2;
  EXPECT_EQ(ring.fileKey(laterVersion), fileKey);

  ring.reset();
  int reads = store.accountKeyReads;
  EXPECT_EQ(errorOf([&] { ring.fileKey(laterVersion); }), E2ECryptoError::unsupportedFormat());
  EXPECT_EQ(store.accountKeyReads, reads);
  EXPECT_TRUE(throwsLocked([&] { ring.fileKey(encryption); }));
}

TEST_F(KeyRingTest, RefusesMalformedWrappedKeysAndLeavesTheCacheAlone) {
  unlockStore();
  Bytes shortKey = Seal::seal(Bytes(31, 7), keys.wrapKey(), Seal::Label::fileKey, {});
  Bytes otherAccount = AccountKeys(SymmetricKey(Bytes(32, 9))).wrapFileKey(fixedMasterKey());
  struct Case {
    std::string wrappedKey;
    E2ECryptoError expected;
  } cases[] = {
      {"not base64url!", invalid("invalid wrappedKey")},
      {base64URLEncode(shortKey) + "=", invalid("invalid wrappedKey")},
      {base64URLEncode(shortKey), invalid("file key must be 32 bytes, got 31")},
      {base64URLEncode(otherAccount), E2ECryptoError::authentication()},
      {base64URLEncode(Bytes(10, 1)), invalid("sealed blob too short")},
  };
  for (const Case& c : cases) {
    FileEncryption encryption{1, c.wrappedKey, 1};
    EXPECT_EQ(errorOf([&] { ring.fileKey(encryption); }), c.expected) << c.wrappedKey;
    // Still not cached: a later version is refused rather than answered from the cache.
    encryption.v = 2;
    EXPECT_EQ(errorOf([&] { ring.fileKey(encryption); }), E2ECryptoError::unsupportedFormat());
  }
}

TEST_F(KeyRingTest, EvictsTheOldestInsertionFirstEvenWhenItWasJustHit) {
  unlockStore();
  std::vector<FileEncryption> encryptions;
  for (std::size_t i = 0; i <= KeyRing::fileKeyCacheCapacity; ++i) {
    encryptions.push_back(wrapped(keys, AccountKeys::newFileKey()));
  }
  auto cached = [&](std::size_t index) {
    FileEncryption probe = encryptions[index];
    probe.v = 2;  // answered only from the cache
    try {
      ring.fileKey(probe);
      return true;
    } catch (const E2ECryptoError&) {
      return false;
    }
  };
  for (std::size_t i = 0; i < KeyRing::fileKeyCacheCapacity; ++i) ring.fileKey(encryptions[i]);
  EXPECT_TRUE(cached(0));  // a hit, which does not move the entry
  ring.fileKey(encryptions[KeyRing::fileKeyCacheCapacity]);

  EXPECT_FALSE(cached(0));
  EXPECT_TRUE(cached(1));
  EXPECT_TRUE(cached(KeyRing::fileKeyCacheCapacity));

  // Unwrapping the evicted key again makes it the newest and evicts the next oldest.
  ring.fileKey(encryptions[0]);
  EXPECT_TRUE(cached(0));
  EXPECT_FALSE(cached(1));
  EXPECT_TRUE(cached(2));
}

TEST_F(KeyRingTest, ConcurrentCallersAllGetTheRightKeys) {
  unlockStore();
  // More keys than the cache holds, so that hits, unwrappings, insertions of the same key by two
  // threads and evictions all overlap.
  constexpr std::size_t keyCount = KeyRing::fileKeyCacheCapacity + 88;
  std::vector<SymmetricKey> fileKeys;
  std::vector<FileEncryption> encryptions;
  for (std::size_t i = 0; i < keyCount; ++i) {
    fileKeys.push_back(AccountKeys::newFileKey());
    encryptions.push_back(wrapped(keys, fileKeys.back()));
  }
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t round = 0; round < 3; ++round) {
          for (std::size_t i = 0; i < keyCount; ++i) {
            std::size_t index = (i * 7 + t * 97 + round * 31) % keyCount;
            if (!(ring.fileKey(encryptions[index]) == fileKeys[index])) ++wrong;
          }
          if (t == 0 && round == 1) ring.reset();
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(KeyRingTest, NewFileKeysCarryVersionOneAndUnwrapToTheSameKey) {
  EXPECT_TRUE(throwsLocked([&] { ring.newFileKey(); }));
  clock.advance(5s);
  unlockStore();
  NewFileKey made = ring.newFileKey();
  EXPECT_EQ(made.encryption.v, 1);
  EXPECT_EQ(made.encryption.keyVersion, 1);
  EXPECT_EQ(made.encryption.wrappedKey.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(keys.unwrapFileKey(*base64URLDecode(made.encryption.wrappedKey)), made.key);
  EXPECT_EQ(ring.fileKey(made.encryption), made.key);
}

TEST_F(KeyRingTest, WritesInTheClearOnlyOnAStoredFactAndEncryptedOnlyWithUsableKeys) {
  enum class Writes { plain, encrypted, locked };
  struct Case {
    const char* what;
    std::optional<StoredAccountKeys> stored;
    bool recordedWithoutEncryption;
    Writes writes;
  } cases[] = {
      // Keys removed, or not there yet: nothing says the account writes in the clear.
      {"nothing stored", std::nullopt, false, Writes::locked},
      {"an account recorded without encryption", std::nullopt, true, Writes::plain},
      {"the user turned encryption off", storedKeysWith(fixedMasterKey(), false), false,
       Writes::plain},
      {"flag on, unusable key", storedKeysWith(SymmetricKey(Bytes(31, 1)), true), false,
       Writes::locked},
      {"flag on", storedKeysWith(fixedMasterKey(), true), false, Writes::encrypted},
  };
  for (const Case& c : cases) {
    store.inner.deleteAccountKeys();
    store.inner.saveUnencryptedAccount(std::nullopt);
    if (c.stored) store.inner.saveAccountKeys(*c.stored);
    if (c.recordedWithoutEncryption) store.inner.saveUnencryptedAccount(testing::kUserId);
    ring.reset();
    if (c.writes == Writes::locked) {
      EXPECT_TRUE(throwsLocked([&] { ring.encryptsWrites(); })) << c.what;
      EXPECT_TRUE(throwsLocked([&] { ring.encryptNameIfNeeded("Report.txt"); })) << c.what;
      continue;
    }
    EXPECT_EQ(ring.encryptsWrites(), c.writes == Writes::encrypted) << c.what;
    NodeName name = ring.encryptNameIfNeeded("Report.txt");
    if (c.writes == Writes::encrypted) {
      ASSERT_TRUE(name.encryptedName());
      EXPECT_EQ(name.encryptedName()->nameHmac, keys.nameHmac("Report.txt"));
      EXPECT_EQ(ring.decryptName(name.encryptedName()->encryptedName), "Report.txt");
    } else {
      EXPECT_EQ(name, NodeName::plain("Report.txt")) << c.what;
    }
  }
  // An unusable master key is not reported as stored keys either.
  EXPECT_TRUE(ring.storedKeys());
  store.inner.saveAccountKeys(storedKeysWith(SymmetricKey(Bytes(31, 1))));
  ring.reset();
  EXPECT_FALSE(ring.storedKeys());
}

TEST_F(KeyRingTest, WritesOnHoldGoNeitherEncryptedNorInTheClear) {
  StoredAccountKeys onHold = storedKeysWith(fixedMasterKey(), true);
  onHold.writesOnHold = true;
  store.inner.saveAccountKeys(onHold);
  ring.reset();
  auto onHoldError = [](const auto& write) {
    try {
      write();
    } catch (const KeyRingError& error) {
      return error == KeyRingError::writesOnHold();
    }
    return false;
  };
  EXPECT_TRUE(onHoldError([&] { ring.encryptsWrites(); }));
  EXPECT_TRUE(onHoldError([&] { ring.encryptNameIfNeeded("Report.txt"); }));
  // The account still encrypts: what exists stays readable, shares stay sealed.
  EndToEndState state = ring.endToEndState();
  EXPECT_EQ(state.writes, EndToEndState::Writes::encrypted);
  EXPECT_TRUE(state.keys);
  EXPECT_EQ(ring.decryptName(ring.encryptName("Report.txt").encryptedName), "Report.txt");

  store.inner.saveAccountKeys(storedKeysWith(fixedMasterKey(), true));
  ring.reset();
  EXPECT_TRUE(ring.encryptsWrites());
}

TEST_F(KeyRingTest, EndToEndStateTellsAStoreThatCannotGiveKeysFromOneThatHoldsNone) {
  using Writes = EndToEndState::Writes;
  struct Case {
    const char* what;
    bool failing;
    std::optional<StoredAccountKeys> stored;
    Writes writes;
    bool keys;
  } cases[] = {
      {"nothing stored", false, std::nullopt, Writes::unknown, false},
      {"flag off", false, storedKeysWith(fixedMasterKey(), false), Writes::plain, true},
      {"flag on", false, storedKeysWith(fixedMasterKey(), true), Writes::encrypted, true},
      {"flag on, unusable key", false, storedKeysWith(SymmetricKey(Bytes(31, 1)), true),
       Writes::encrypted, false},
      {"store failing", true, storedKeysWith(fixedMasterKey(), true), Writes::unknown, false},
  };
  for (const Case& c : cases) {
    store.inner.deleteAccountKeys();
    if (c.stored) store.inner.saveAccountKeys(*c.stored);
    store.failing = c.failing;
    ring.reset();
    EndToEndState state = ring.endToEndState();
    EXPECT_EQ(state.writes, c.writes) << c.what;
    EXPECT_EQ(state.keys != nullptr, c.keys) << c.what;
    // Neither answer is "encrypts writes" without usable keys, nor "in the clear" without the
    // stored fact.
    if (c.writes == Writes::plain) {
      EXPECT_FALSE(ring.encryptsWrites()) << c.what;
    } else if (c.keys) {
      EXPECT_TRUE(ring.encryptsWrites()) << c.what;
    } else {
      EXPECT_TRUE(throwsLocked([&] { ring.encryptsWrites(); })) << c.what;
    }
  }
}

TEST_F(KeyRingTest, DecryptNameAnswersNothingOnEveryFailure) {
  unlockStore();
  std::string sealed = ring.encryptName("Ünïcode name").encryptedName;
  std::string foreign =
      base64URLEncode(AccountKeys(SymmetricKey(Bytes(32, 9))).encryptName("Ünïcode name"));
  EXPECT_EQ(ring.decryptName(sealed), "Ünïcode name");
  EXPECT_EQ(ring.decryptName(sealed + "="), std::nullopt);
  EXPECT_EQ(ring.decryptName(foreign), std::nullopt);
  EXPECT_EQ(ring.decryptName(""), std::nullopt);

  store.inner.deleteAccountKeys();
  ring.reset();
  EXPECT_EQ(ring.decryptName(sealed), std::nullopt);
  EXPECT_TRUE(throwsLocked([&] { ring.encryptName("a"); }));
}

TEST_F(KeyRingTest, WithPlainNameFillsInTheDecryptedNameOrNone) {
  unlockStore();
  DriveNode plain{};
  plain.id = "65a1b2c3d4e5f60718293a4c";
  plain.name = "Plain";
  EXPECT_EQ(ring.withPlainName(plain), plain);

  DriveNode encrypted = plain;
  encrypted.encrypted = true;
  encrypted.name = "stale";
  encrypted.encryptedName = ring.encryptName("Secret").encryptedName;
  DriveNode opened = ring.withPlainName(encrypted);
  EXPECT_EQ(opened.name, "Secret");
  opened.name = encrypted.name;
  EXPECT_EQ(opened, encrypted);

  encrypted.encryptedName = base64URLEncode(Bytes(40, 3));
  EXPECT_EQ(ring.withPlainName(encrypted).name, std::nullopt);
  encrypted.encryptedName.reset();
  EXPECT_EQ(ring.withPlainName(encrypted).name, std::nullopt);
  DriveNode nameless = plain;
  nameless.name.reset();
  EXPECT_EQ(ring.withPlainName(nameless).name, std::nullopt);
}

}  // namespace
}  // namespace varnel
