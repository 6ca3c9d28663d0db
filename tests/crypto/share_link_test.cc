/*
 * Follows a share link from its 16-byte secret to the data it opens. The secret travels as the URL
 * fragment and, with an optional password, yields an access token, an access hash and a share key;
 * the share key seals a payload of file key, name and type written as JSON in one fixed form. The
 * account's own keys can seal the secret and the share key too, so that the account can open them
 * again. Sealed blobs are bound to a purpose and an identifier, and opening one for another fails.
 */
#include "Varnel/crypto/share_link.h"

#include <gtest/gtest.h>

#include <string>

#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/seal.h"
#include "tests/crypto/crypto_test_support.h"

namespace varnel {
namespace {

using testing::byteRun;
using testing::errorOf;
using testing::fixedFileKey;
using testing::fixedMasterKey;
using testing::fixedNonce;
using testing::invalid;
using testing::kFixedObjectId;
using testing::kOtherObjectId;
using testing::toHex;

const Bytes kSecret = byteRun(16, 0xc0);

TEST(ShareLink, WritesAndReadsTheFragment) {
  // 16 bytes are 128 bits, so they take 22 characters of six bits with four bits to spare, written
  // without padding: c0 c1 c2 becomes wMHC.
  std::string fragment = ShareLink::fragment(kSecret);
  EXPECT_EQ(fragment, "wMHCw8TFxsfIycrLzM3Ozw");
  EXPECT_EQ(ShareLink::parseFragment(fragment), kSecret);
  EXPECT_EQ(ShareLink::parseFragment("#" + fragment), kSecret);
  // One leading # is accepted, two are not. Others are one character short or long, hold + or /
  // from the standard alphabet, or end in 0 rather than w: w stands for 110000 and 0 for 110100,
  // which sets one of the four spare bits. Accepting that would give one secret several spellings.
  for (const std::string& bad :
       {"##" + fragment, fragment.substr(1), fragment + "A", std::string("wMHCw8TFxsfIycrLzM3Oz+"),
        std::string("wMHCw8TFxsfIycrLzM3Oz/"), std::string("wMHCw8TFxsfIycrLzM3Oz0"),
        std::string()}) {
    EXPECT_EQ(errorOf([&] { ShareLink::parseFragment(bad); }), invalid("invalid share fragment"))
        << bad;
  }
  EXPECT_EQ(errorOf([] { ShareLink::fragment(Bytes(15)); }),
            invalid("share secret must be 16 bytes, got 15"));
  EXPECT_EQ(ShareLink::newSecret().size(), 16u);
  EXPECT_NE(ShareLink::newSecret(), ShareLink::newSecret());
}

TEST(ShareLink, DerivesTheKnownSecretsWithoutAPasswordIgnoringTheIdentifier) {
  ShareLink::Secrets secrets = ShareLink::secrets(kSecret, kFixedObjectId, std::nullopt);
  EXPECT_EQ(toHex(secrets.accessToken),
            "67649aa38e9903cb6dc19e8c879537924ecf503638307838eb34770031dbefd8");
  EXPECT_EQ(toHex(secrets.shareKey.bytes()),
            "6f3e08895ec85591fdbb244e3fa325523d5351ce7c58b72ba6dd3644e1d9795d");
  EXPECT_EQ(secrets.accessHash, "1e3f30430800e1e4a56846c2908f6672845f722266abd1dcf958883cd1aaf55a");
  // An identifier that is not valid passes here, since without a password it is not used; an empty
  // password counts as none.
  ShareLink::Secrets emptyPassword = ShareLink::secrets(kSecret, "not an id", "");
  EXPECT_EQ(emptyPassword.accessToken, secrets.accessToken);
  EXPECT_EQ(emptyPassword.shareKey, secrets.shareKey);
  EXPECT_EQ(errorOf([] { ShareLink::secrets(Bytes(15), kFixedObjectId, std::nullopt); }),
            invalid("share secret must be 16 bytes, got 15"));
}

TEST(ShareLink, DerivesPasswordSecretsFromTheNfcPasswordAndTheShare) {
  // Same secret and share as in the derivation without a password, yet all three values differ.
  ShareLink::Secrets secrets = ShareLink::secrets(kSecret, kFixedObjectId, "correct horse");
  EXPECT_EQ(toHex(secrets.accessToken),
            "9f273475432dc4b5680ae74e1cb91b4bddbf914a7749452ba62080c13786ad49");
  EXPECT_EQ(toHex(secrets.shareKey.bytes()),
            "758a492beb6abecd2b888396291632ed9a5c69278573490da1e92e5feac4e6d6");
  EXPECT_EQ(secrets.accessHash, "0a134c52e4b18e796211d32be227d3e3fc64555e22d8639a12272d3ce96d3df4");

  // The same letter as the single code point U+00E9 and as e followed by the combining accent
  // U+0301: normalization makes them one password, so both spellings derive one key.
  EXPECT_EQ(ShareLink::passwordKey("caf\xC3\xA9", kFixedObjectId),
            ShareLink::passwordKey("cafe\xCC\x81", kFixedObjectId));
  // The identifier goes into the derivation, so the same password gives another key on another
  // share; here it must also be valid.
  EXPECT_NE(ShareLink::passwordKey("caf\xC3\xA9", kFixedObjectId),
            ShareLink::passwordKey("caf\xC3\xA9", kOtherObjectId));
  EXPECT_EQ(errorOf([] { ShareLink::passwordKey("pw", "not an id"); }),
            invalid("invalid ObjectId"));
}

TEST(ShareLink, LimitsPasswordsToOneTo128Scalars) {
  // 128 emoji: 512 bytes and 256 UTF-16 units, but 128 scalars.
  std::string emoji;
  for (int i = 0; i < 128; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(ShareLink::passwordKey(emoji, kFixedObjectId).size(), 32u);
  // One scalar over the limit, none at all, and a byte that is not UTF-8. The empty text is
  // refused here although secrets() takes it as no password.
  for (const std::string& bad : {emoji + "x", std::string(), std::string("\xFF")}) {
    EXPECT_EQ(errorOf([&] { ShareLink::passwordKey(bad, kFixedObjectId); }),
              invalid("invalid share password"));
  }
}

TEST(ShareLink, WritesPayloadJsonWithSortedKeysAndNoWhiteSpace) {
  // The name is given with combining accents and comes out composed, as C3 A9; the 32-byte key
  // becomes 43 characters without padding.
  ShareLink::Payload file{fixedFileKey(), "Re\xCC\x81sume\xCC\x81.txt", "text/plain"};
  EXPECT_EQ(toString(ShareLink::encodePayload(file)),
            "{\"fileKey\":\"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8\",\"mimeType\":\"text/"
            "plain\",\"name\":\"R\xC3\xA9sum\xC3\xA9.txt\"}");
  // Absent values are written as null rather than left out.
  ShareLink::Payload folder{std::nullopt, "Photos", std::nullopt};
  EXPECT_EQ(toString(ShareLink::encodePayload(folder)),
            "{\"fileKey\":null,\"mimeType\":null,\"name\":\"Photos\"}");
  EXPECT_EQ(errorOf([] {
              ShareLink::encodePayload({SymmetricKey(Bytes(16, 1)), "x", std::nullopt});
            }),
            invalid("file key must be 32 bytes, got 16"));
}

TEST(ShareLink, ReadsPayloadJsonStrictly) {
  // Reading accepts more than writing produces: mimeType may be missing, unknown keys are skipped
  // and the order is free. fileKey must be present even when its value is null.
  ShareLink::Payload folder =
      ShareLink::decodePayload(asBytes("{\"fileKey\":null,\"name\":\"a\"}"));
  EXPECT_EQ(folder, (ShareLink::Payload{std::nullopt, "a", std::nullopt}));
  ShareLink::Payload file = ShareLink::decodePayload(
      asBytes("{\"name\":\"b\",\"extra\":[1],\"mimeType\":\"image/png\",\"fileKey\":\"" +
              base64URLEncode(fixedFileKey().bytes()) + "\"}"));
  EXPECT_EQ(file, (ShareLink::Payload{fixedFileKey(), "b", "image/png"}));
  const char* refused[] = {
      "{\"name\":\"a\"}",                                  // no fileKey
      "{\"fileKey\":null}",                                // no name
      "{\"fileKey\":null,\"name\":3}",                     // name not a text
      "{\"fileKey\":5,\"name\":\"a\"}",                    // fileKey neither text nor null
      "{\"fileKey\":\"QUJD=\",\"name\":\"a\"}",            // fileKey not strict base64url
      "{\"fileKey\":null,\"name\":\"a\",\"mimeType\":1}",  // mimeType of the wrong type
      "[\"fileKey\",\"name\"]",                            // not an object
      "{\"fileKey\":null,\"name\":\"a\"",                  // does not parse
      "",
  };
  for (const char* json : refused) {
    EXPECT_EQ(errorOf([&] { ShareLink::decodePayload(asBytes(json)); }),
              invalid("invalid share payload"))
        << json;
  }
  // This is valid base64url, so it passes the format check; the 31 decoded bytes then get the
  // length error instead of the general one.
  EXPECT_EQ(errorOf([] {
              ShareLink::decodePayload(asBytes("{\"fileKey\":\"" + base64URLEncode(Bytes(31, 1)) +
                                               "\",\"name\":\"a\"}"));
            }),
            invalid("file key must be 32 bytes, got 31"));
}

TEST(ShareLink, SealsPayloadsItemsSecretsAndKeysForTheirOwnPurposeOnly) {
  ShareLink::Payload payload{fixedFileKey(), "R\xC3\xA9sum\xC3\xA9.txt", "text/plain"};
  // The JSON is 103 bytes, so the blob is 103 + 29 = 132. The fixed nonce makes the bytes
  // repeatable.
  Bytes sealed = ShareLink::sealPayload(payload, fixedFileKey(), kFixedObjectId, fixedNonce());
  EXPECT_EQ(toHex(sealed),
            "01a0a1a2a3a4a5a6a7a8a9aaabacad60568e8ed748004d7bdcd8f976b5be27a781be04e164b1899ed6bd87"
            "4fb70ea63011953c6af4be0cf2c609aa4ba8b57d7f02b3952a32f652f08c1cbb81e9f7fc982a3c8284e142"
            "105e02d67639c98d38d72567386001d2ac42f819ec8942519a37b60675b55169d11e75905271591d34959d"
            "803c22");
  EXPECT_EQ(ShareLink::openPayload(sealed, fixedFileKey(), kFixedObjectId), payload);
  // Key and identifier are the same; only the purpose differs between a payload and an item, and
  // that is enough to refuse it.
  EXPECT_EQ(errorOf([&] { ShareLink::openItem(sealed, fixedFileKey(), kFixedObjectId); }),
            E2ECryptoError::authentication());
  EXPECT_EQ(errorOf([&] { ShareLink::openPayload(sealed, fixedFileKey(), kOtherObjectId); }),
            E2ECryptoError::authentication());
  EXPECT_EQ(errorOf([&] { ShareLink::openPayload(sealed, fixedFileKey(), "bad"); }),
            invalid("invalid ObjectId"));
  Bytes item = ShareLink::sealItem(payload, fixedFileKey(), kOtherObjectId);
  EXPECT_EQ(ShareLink::openItem(item, fixedFileKey(), kOtherObjectId), payload);
  EXPECT_EQ(errorOf([&] { ShareLink::sealItem(payload, fixedFileKey(), "bad"); }),
            invalid("invalid ObjectId"));

  AccountKeys keys(fixedMasterKey());
  Bytes sealedSecret = ShareLink::sealSecret(kSecret, keys, kFixedObjectId);
  EXPECT_EQ(sealedSecret.size(), 45u);
  EXPECT_EQ(ShareLink::openSecret(sealedSecret, keys, kFixedObjectId), kSecret);
  // Both the secret and the identifier are bad, and the secret's length is reported first.
  EXPECT_EQ(errorOf([&] { ShareLink::sealSecret(Bytes(15), keys, "bad"); }),
            invalid("share secret must be 16 bytes, got 15"));
  EXPECT_EQ(errorOf([&] {
              ShareLink::openSecret(sealedSecret, AccountKeys(SymmetricKey::random()),
                                    kFixedObjectId);
            }),
            E2ECryptoError::authentication());

  SymmetricKey shareKey = SymmetricKey::random();
  Bytes sealedKey = ShareLink::sealShareKey(shareKey, keys.wrapKey(), kFixedObjectId);
  EXPECT_EQ(sealedKey.size(), 61u);
  EXPECT_EQ(ShareLink::openShareKey(sealedKey, keys.wrapKey(), kFixedObjectId), shareKey);
  // A sealed secret handed over as the share key of the same share is refused, not opened as a
  // 16-byte key.
  EXPECT_EQ(errorOf([&] { ShareLink::openShareKey(sealedSecret, keys.wrapKey(), kFixedObjectId); }),
            E2ECryptoError::authentication());
  EXPECT_EQ(errorOf([&] {
              ShareLink::sealShareKey(SymmetricKey(Bytes(31)), keys.wrapKey(), kFixedObjectId);
            }),
            invalid("share key must be 32 bytes, got 31"));
  // Made directly with Seal under the label and context that openShareKey expects, so it
  // authenticates and reaches the length check that follows.
  Bytes shortShareKey =
      Seal::seal(Bytes(16), keys.wrapKey(), Seal::Label::shareKey, objectIdBytes(kFixedObjectId));
  EXPECT_EQ(
      errorOf([&] { ShareLink::openShareKey(shortShareKey, keys.wrapKey(), kFixedObjectId); }),
      invalid("share key must be 32 bytes, got 16"));
}

TEST(ShareLink, OwnerAndLinkHolderReachTheSamePayload) {
  Bytes secret = ShareLink::newSecret();
  std::string id = "65a1b2c3d4e5f60718293a4b";
  // Both sides derive from the same secret, identifier and password; the holder needs nothing else
  // but the sealed payload.
  ShareLink::Secrets owner = ShareLink::secrets(secret, id, "hunter2");
  ShareLink::Payload payload{AccountKeys::newFileKey(), "plan.pdf", "application/pdf"};
  Bytes sealed = ShareLink::sealPayload(payload, owner.shareKey, id);
  // The holder has only the URL fragment and the password.
  ShareLink::Secrets holder = ShareLink::secrets(
      ShareLink::parseFragment("#" + ShareLink::fragment(secret)), id, "hunter2");
  EXPECT_EQ(holder.accessHash, owner.accessHash);
  EXPECT_EQ(ShareLink::openPayload(sealed, holder.shareKey, id), payload);
  // A wrong password is not reported as such: the derivation succeeds with other values, and the
  // mistake shows only in a different access hash and in the failed opening.
  ShareLink::Secrets wrongPassword = ShareLink::secrets(secret, id, "hunter3");
  EXPECT_NE(wrongPassword.accessHash, owner.accessHash);
  EXPECT_EQ(errorOf([&] { ShareLink::openPayload(sealed, wrongPassword.shareKey, id); }),
            E2ECryptoError::authentication());
}

}  // namespace
}  // namespace varnel
