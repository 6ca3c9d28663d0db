/*
 * Checks that a token pair is kept as one JSON item in a FileSecretStore and read back by another
 * store opened on the same folder. The fixture keeps the secret store at hand beside the token
 * store built on it, so tests can read the raw item or put damaged bytes underneath. Failures have
 * to surface as errors whose text quotes no token.
 */
#include "Varnel/api/keychain_token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Varnel/models/decoding_error.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Both tokens contain the word SECRET, so one search of an error text finds a leak of either.
const AuthTokens kTokens{"access-SECRET-1", "refresh-SECRET-1"};

class KeychainTokenStoreTest : public ::testing::Test {
 protected:
  fs::path itemFile() const { return temp_ / "secrets" / "app.quillbox@auth-tokens"; }

  // Declared first because the secret store's path is built from it, and the token store in turn
  // from the secret store.
  testing::TempDir temp_;
  std::shared_ptr<FileSecretStore> secrets_ = std::make_shared<FileSecretStore>(temp_ / "secrets");
  KeychainTokenStore store_{secrets_, "app.quillbox", "auth-tokens", "group.app.quillbox"};
};

TEST_F(KeychainTokenStoreTest, KeepsThePairAsJSONInOneItem) {
  EXPECT_EQ(store_.load(), std::nullopt);
  EXPECT_NO_THROW(store_.clear());
  store_.save(kTokens);
  EXPECT_EQ(toString(*secrets_->load({"app.quillbox", "auth-tokens"})),
            R"({"accessToken":"access-SECRET-1","refreshToken":"refresh-SECRET-1"})");
  store_.save({"a2", "r2"});
  EXPECT_EQ(store_.load(), (AuthTokens{"a2", "r2"}));

  // Another process opening the same folder sees the same pair.
  KeychainTokenStore other(std::make_shared<FileSecretStore>(temp_ / "secrets"), "app.quillbox",
                           "auth-tokens");
  EXPECT_EQ(other.load(), (AuthTokens{"a2", "r2"}));
  other.clear();
  EXPECT_EQ(store_.load(), std::nullopt);
}

TEST_F(KeychainTokenStoreTest, ADamagedItemIsAnErrorThatQuotesNothingOfIt) {
  // JSON cut off in the middle, JSON without its refreshToken, and text that is not JSON at all:
  // each has to fail as a DecodingError.
  for (const char* data : {R"({"accessToken":"access-SECRET-1","refreshTok)",
                           R"({"accessToken":"access-SECRET-1"})", "access-SECRET-1"}) {
    secrets_->save({"app.quillbox", "auth-tokens"}, asBytes(data));
    try {
      (void)store_.load();
      ADD_FAILURE() << "a damaged item read as " << data;
    } catch (const DecodingError& error) {
      EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
    }
  }
}

TEST_F(KeychainTokenStoreTest, FailuresOfTheSecretStoreBecomeKeychainErrorsWithoutSecrets) {
  store_.save(kTokens);
  // The save comes first so that the folder exists. Mode 0755 opens it to other users, and load,
  // save and clear must then all be refused with EACCES, which is 13 on Linux.
  ASSERT_EQ(::chmod((temp_ / "secrets").c_str(), 0755), 0);
  for (const auto& operation : std::vector<std::function<void()>>{
           [&] { (void)store_.load(); }, [&] { store_.save(kTokens); }, [&] { store_.clear(); }}) {
    try {
      operation();
      ADD_FAILURE() << "no error";
    } catch (const KeychainTokenStore::Error& error) {
      EXPECT_EQ(error, KeychainTokenStore::Error(EACCES));
      EXPECT_STREQ(error.what(), "Keychain error 13: Permission denied");
    }
  }
}

TEST(KeychainTokenStoreError, SaysTheStatusAndItsText) {
  EXPECT_STREQ(KeychainTokenStore::Error(ENOENT).what(),
               "Keychain error 2: No such file or directory");
  // A negative status matches no errno value, so the text falls back to "unknown".
  EXPECT_STREQ(KeychainTokenStore::Error(-25300).what(), "Keychain error -25300: unknown");
}

}  // namespace
}  // namespace varnel
