#include "Varnel/sharing/share_binding.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/seal.h"
#include "Varnel/platform/openssl/key_derivation.h"
#include "Varnel/platform/openssl/sha256.h"

namespace varnel {
namespace {

constexpr std::array<std::uint8_t, 3> kMarker = {'q', 'b', 'b'};
constexpr std::size_t kKindIndex = kMarker.size();
constexpr std::size_t kSubjectHashLength = Seal::nonceLength - kMarker.size() - 1;

std::uint8_t kindByte(ShareSubject::Kind kind) {
  return kind == ShareSubject::Kind::node ? 'n' : 'u';
}

// The part of the nonce that the seal's own inputs decide.
Bytes nonceMask(const AccountKeys& keys, Seal::Label label, std::string_view shareId,
                ByteView plaintext) {
  SecretBytes bindingKey = hkdfSha256(keys.masterKey().bytes(), {},
                                      versionedLabel(PurposeWord::shareBinding).bytes(), 32);
  const std::uint8_t separator = 0;
  Bytes input = concat({versionedLabel(Seal::rawValue(label)).bytes(), ByteView(&separator, 1),
                        objectIdBytes(shareId), plaintext});
  Bytes mask = hmacSha256(bindingKey, input);
  mask.resize(Seal::nonceLength);
  return mask;
}

// The marker, the subject's kind and its hash: what a bound nonce hides under its mask.
Bytes markedSubject(const ShareSubject& subject) {
  Bytes marked(kMarker.begin(), kMarker.end());
  marked.push_back(kindByte(subject.kind()));
  Bytes hash = sha256(asBytes(subject.text()));
  marked.insert(marked.end(), hash.begin(),
                hash.begin() + static_cast<std::ptrdiff_t>(kSubjectHashLength));
  return marked;
}

}  // namespace

Bytes shareBindingNonce(const AccountKeys& keys, Seal::Label label, std::string_view shareId,
                        ByteView plaintext, const ShareSubject& subject) {
  Bytes nonce = nonceMask(keys, label, shareId, plaintext);
  Bytes marked = markedSubject(subject);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] ^= marked[i];
  return nonce;
}

ShareBinding shareBindingOf(ByteView sealed, ByteView plaintext, const AccountKeys& keys,
                            Seal::Label label, std::string_view shareId,
                            const ShareSubject& subject) {
  ByteView nonce = sealed.subspan(1, Seal::nonceLength);
  Bytes hidden = nonceMask(keys, label, shareId, plaintext);
  for (std::size_t i = 0; i < hidden.size(); ++i) hidden[i] ^= nonce[i];
  if (!std::equal(kMarker.begin(), kMarker.end(), hidden.begin())) return ShareBinding::unbound;
  if (hidden == markedSubject(subject)) return ShareBinding::bound;
  // A link made for an uploading file names the upload row; once the upload is done it is a link
  // of the node, which nothing here can tie to that row. The other way round never happens.
  const bool madeForUpload = hidden[kKindIndex] == kindByte(ShareSubject::Kind::upload);
  if (madeForUpload && subject.kind() == ShareSubject::Kind::node) return ShareBinding::unbound;
  return ShareBinding::otherSubject;
}

}  // namespace varnel
