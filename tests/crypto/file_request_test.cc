/*
 * Covers a drop, where someone holding just the public drop key sends a file key and a name to the
 * holder of the private one. FileRequest::seal makes an ephemeral key and wraps both values
 * separately; open needs the private drop key and the same ObjectId to get them back. The drop
 * private key is itself wrapped under the owner's AccountKeys, and the last test checks that path.
 * Passing fixed randomness makes the output repeatable, while leaving it out gives fresh values
 * for each call.
 */
#include "Varnel/crypto/file_request.h"

#include <gtest/gtest.h>

#include "Varnel/crypto/name_cipher.h"
#include "Varnel/crypto/seal.h"
#include "tests/crypto/crypto_test_support.h"

namespace varnel {
namespace {

using testing::byteRun;
using testing::errorOf;
using testing::fixedFileKey;
using testing::fixedMasterKey;
using testing::fixedNonce;
using testing::fixedP256Key;
using testing::invalid;
using testing::kFixedObjectId;
using testing::kOtherObjectId;
using testing::publicBytes;
using testing::toHex;

// The order matters: the ephemeral key, the nonce for the file key wrap, then the nonce for the
// name wrap. The nonces start at a0 and b0, so the expected bytes show which wrap used which.
FileRequest::Randomness fixedRandomness() {
  return {fixedP256Key(0x61), fixedNonce(), byteRun(12, 0xb0)};
}

TEST(FileRequest, SealsTheKnownDropForFixedRandomness) {
  P256PrivateKey dropKey = fixedP256Key(0x41);
  // The name is given with "e" followed by a combining accent. Sealing normalizes it, so the
  // opened name below has the composed two-byte letter instead.
  DropSeal drop = FileRequest::seal(fixedFileKey(), "Re\xCC\x81sume\xCC\x81.txt", kFixedObjectId,
                                    publicBytes(dropKey), fixedRandomness());
  EXPECT_EQ(toHex(drop.ephemeralPublicKey),
            "04bd5714b9c20400411f1e51dbff63647f05d1d70b55fc200c6cad10c2f4614dc1e5048562f731f54573c0"
            "4224d973a916a59f526a8268076fc1cfa92a5f143f19");
  EXPECT_EQ(toHex(drop.fileKeyWrap),
            "01a0a1a2a3a4a5a6a7a8a9aaaba0600f19ca58b86fdd9f0bf345af450bb9fc59022f63d9a3b608bca45c71"
            "34553ee09cd54a299322cf0fdc56fcc65b99");
  // The composed name takes 12 bytes and is padded to 32, and sealing adds 29, which gives 61. The
  // name wrap is therefore as long as the file key wrap.
  EXPECT_EQ(toHex(drop.nameWrap),
            "01b0b1b2b3b4b5b6b7b8b9babb186a3b71e08706927a1890c5ac492274e11291bdbeb177ae784b0bd75b6e"
            "d8019fb395359e5e391770ee8353d9b01423");
  EXPECT_EQ(FileRequest::seal(fixedFileKey(), "Re\xCC\x81sume\xCC\x81.txt", kFixedObjectId,
                              publicBytes(dropKey), fixedRandomness()),
            drop);
  FileRequest::OpenedDrop opened = FileRequest::open(drop, dropKey, kFixedObjectId);
  EXPECT_EQ(opened.fileKey, fixedFileKey());
  EXPECT_EQ(opened.name, "R\xC3\xA9sum\xC3\xA9.txt");
}

// One drop makes two seals, and seal refuses to start when both would use the same nonce. It
// throws instead of replacing one of them.
TEST(FileRequest, RefusesTheSameNonceForBothSeals) {
  FileRequest::Randomness reused{fixedP256Key(0x61), fixedNonce(), fixedNonce()};
  EXPECT_EQ(errorOf([&] {
              FileRequest::seal(fixedFileKey(), "a", kFixedObjectId, publicBytes(fixedP256Key(1)),
                                reused);
            }),
            invalid("drop seal nonces must be distinct"));
  // The first nonce is valid, so the length error must come from the second: both are checked.
  FileRequest::Randomness shortNonce{fixedP256Key(0x61), fixedNonce(), byteRun(11, 0)};
  EXPECT_EQ(errorOf([&] {
              FileRequest::seal(fixedFileKey(), "a", kFixedObjectId, publicBytes(fixedP256Key(1)),
                                shortNonce);
            }),
            invalid("nonce must be 12 bytes, got 11"));
  FileRequest::Randomness drawn = FileRequest::Randomness::generate();
  EXPECT_NE(drawn.fileKeyNonce, drawn.nameNonce);
}

TEST(FileRequest, DropperAndOwnerMeetThroughTheDropKeyOnly) {
  P256PrivateKey dropKey = P256PrivateKey::generate();
  SymmetricKey fileKey = AccountKeys::newFileKey();
  DropSeal first =
      FileRequest::seal(fileKey, std::string(33, 'x'), kFixedObjectId, publicBytes(dropKey));
  DropSeal second = FileRequest::seal(fileKey, "y", kFixedObjectId, publicBytes(dropKey));
  EXPECT_EQ(first.ephemeralPublicKey.size(), 65u);
  EXPECT_EQ(first.ephemeralPublicKey[0], 0x04);
  EXPECT_EQ(first.fileKeyWrap.size(), 61u);
  // 33 bytes of name pad to 64, plus 29 makes 93. The one-byte name below pads to 32 and gives 61,
  // so the wrap reveals the length of a name only in steps of 32.
  EXPECT_EQ(first.nameWrap.size(), 93u);
  EXPECT_EQ(second.nameWrap.size(), 61u);
  EXPECT_NE(first.ephemeralPublicKey, second.ephemeralPublicKey);

  FileRequest::OpenedDrop opened = FileRequest::open(first, dropKey, kFixedObjectId);
  EXPECT_EQ(opened.fileKey, fileKey);
  EXPECT_EQ(opened.name, std::string(33, 'x'));

  DropSeal swapped = first;
  // Both wraps remain intact blobs from the same drop. They must still fail in each other's place,
  // so a name can't be taken for a file key.
  std::swap(swapped.fileKeyWrap, swapped.nameWrap);
  struct Case {
    const char* what;
    DropSeal drop;
    // Points at a key owned by the test body, which outlives the table.
    const KeyAgreementPrivateKey* key;
    const char* id;
  } cases[] = {
      {"other identifier", first, &dropKey, kOtherObjectId},
      {"wraps exchanged", swapped, &dropKey, kFixedObjectId},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { FileRequest::open(c.drop, *c.key, c.id); }),
              E2ECryptoError::authentication())
        << c.what;
  }
  P256PrivateKey otherDropKey = P256PrivateKey::generate();
  EXPECT_EQ(errorOf([&] { FileRequest::open(first, otherDropKey, kFixedObjectId); }),
            E2ECryptoError::authentication());
}

TEST(FileRequest, RefusesBadInputsWithTheirOwnErrors) {
  P256PrivateKey dropKey = P256PrivateKey::generate();
  Bytes dropPublic = publicBytes(dropKey);
  DropSeal drop = FileRequest::seal(fixedFileKey(), "a", kFixedObjectId, dropPublic);
  DropSeal shortKey = drop;
  shortKey.ephemeralPublicKey.pop_back();
  EXPECT_EQ(errorOf([&] { FileRequest::open(shortKey, dropKey, kFixedObjectId); }),
            invalid("invalid P-256 public key"));
  EXPECT_EQ(errorOf([&] { FileRequest::open(drop, dropKey, "bad"); }), invalid("invalid ObjectId"));
  DropSeal shortWrap = drop;
  // The file key wrap is left valid, so this error shows that the name wrap's length is checked as
  // well.
  shortWrap.nameWrap.resize(20);
  EXPECT_EQ(errorOf([&] { FileRequest::open(shortWrap, dropKey, kFixedObjectId); }),
            invalid("sealed blob too short"));

  EXPECT_EQ(errorOf([&] { FileRequest::seal(fixedFileKey(), "a", kFixedObjectId, Bytes(65, 4)); }),
            invalid("invalid P-256 public key"));
  EXPECT_EQ(errorOf([&] { FileRequest::seal(fixedFileKey(), "a", "bad", dropPublic); }),
            invalid("invalid ObjectId"));
  // The key is too short and the name is empty. The key error wins, and the next case repeats the
  // empty name with a good key to reach the name error.
  EXPECT_EQ(
      errorOf([&] { FileRequest::seal(SymmetricKey(Bytes(16)), "", kFixedObjectId, dropPublic); }),
      invalid("file key must be 32 bytes, got 16"));
  EXPECT_EQ(errorOf([&] { FileRequest::seal(fixedFileKey(), "", kFixedObjectId, dropPublic); }),
            invalid("name is empty or contains NUL"));
}

// NameCipher::encrypt refuses names this long, but a drop must carry them: 2,000 bytes pad to
// 2,016 and seal to 2,045.
TEST(FileRequest, NameWrapsHaveNoSizeLimit) {
  P256PrivateKey dropKey = P256PrivateKey::generate();
  std::string longName(2000, 'n');
  DropSeal drop = FileRequest::seal(fixedFileKey(), longName, kFixedObjectId, publicBytes(dropKey));
  EXPECT_GT(drop.nameWrap.size(), NameCipher::maxSealedLength);
  EXPECT_EQ(FileRequest::open(drop, dropKey, kFixedObjectId).name, longName);
}

TEST(FileRequest, WrapsTheDropPrivateKeyUnderTheAccount) {
  AccountKeys keys(fixedMasterKey());
  P256PrivateKey dropKey = fixedP256Key(0x41);
  Bytes wrapped = FileRequest::wrapDropPrivateKey(dropKey, keys, fixedNonce());
  EXPECT_EQ(toHex(wrapped),
            "01a0a1a2a3a4a5a6a7a8a9aaabb68d6ecbd1515d85b3104c3066ddbf2763443f91af6e919e61b595c39067"
            "a5e2dedb4af81ea8f1ae0dece37289046ece");
  // Compares public keys, which match only when the unwrapped scalar is the original one.
  EXPECT_EQ(FileRequest::unwrapDropPrivateKey(wrapped, keys).publicKey(), dropKey.publicKey());
  Bytes fresh = FileRequest::wrapDropPrivateKey(dropKey, keys);
  EXPECT_EQ(fresh.size(), 61u);
  // Without a nonce argument the same key wraps to different bytes, so wrapped values can't be
  // compared to tell whether two keys are equal.
  EXPECT_NE(fresh, wrapped);

  EXPECT_EQ(errorOf([&] {
              FileRequest::unwrapDropPrivateKey(wrapped, AccountKeys(SymmetricKey::random()));
            }),
            E2ECryptoError::authentication());
  // Seals arbitrary bytes with the key, label and empty context that unwrapDropPrivateKey expects.
  // Authentication then succeeds, and the checks on the scalar itself are reached.
  auto sealScalar = [&](const Bytes& scalar) {
    return Seal::seal(scalar, keys.wrapKey(), Seal::Label::dropPrivate, {});
  };
  EXPECT_EQ(errorOf([&] { FileRequest::unwrapDropPrivateKey(sealScalar(Bytes(31, 1)), keys); }),
            invalid("drop private scalar must be 32 bytes, got 31"));
  // A P-256 scalar must lie between 1 and the group order minus 1. Zero falls below that range,
  // and 32 bytes of 0xff lie above it.
  EXPECT_EQ(errorOf([&] { FileRequest::unwrapDropPrivateKey(sealScalar(Bytes(32, 0)), keys); }),
            invalid("invalid drop private key"));
  EXPECT_EQ(errorOf([&] { FileRequest::unwrapDropPrivateKey(sealScalar(Bytes(32, 0xff)), keys); }),
            invalid("invalid drop private key"));
}

}  // namespace
}  // namespace varnel
