// Varnel/sharing/share_sealer.h
//
// The owner's side of share links: what each seal of a share covers and with which key, label and
// context; the owner's copy of the link secret and share key in its two forms; the root of a share;
// the payload and item seals; the sending of pending folder items in batches; the resealing of a
// payload; the reading back of a share's key and secret; and the link URL.
//
//   seal             plaintext                      key            label        context
//   root payload     ShareLink::Payload of the root  share key      share        the share's id
//   folder item      ShareLink::Payload of an item   share key      shareItem    the item's node id
//   owner secret     the 16-byte link secret         account wrap   shareSecret  the share's id
//   owner share key  the 32-byte share key           account wrap   shareKey     the share's id
//
// Owner material is `wrapped` (the two owner seals, "ownerWrap" and "keyWrap") or `plain` (the
// secret and the share key in unpadded base64url, "ownerSecret" and "ownerShareKey"). Which form is
// made follows the account's end-to-end state as this device's key store records it, never whether
// the keys happen to be loaded at the moment.
//
// End-to-end material (a file key, or a name that the account keeps encrypted) is sealed only under
// a share key that the server cannot read: one held by wrapped owner material that opens to it with
// this account's keys. Under any other share key such an item is skipped and such a payload refused
// (ShareError::keysUnavailable), so that a link made in the clear, or owner material the server
// swapped, never carries an end-to-end key to the server.
//
// The server's list of pending items is not trusted to say what belongs to a share: an item is
// sealed only when its local row lies below the share's root, and its file key comes from that
// row's encryption header for the version the row holds.
//
// Every operation that talks to the server blocks the calling thread, sends its requests one after
// another and ends with TransportError::cancelled when `stop` is requested. Failures of the API
// client, the database, the key ring and the crypto formats are passed on unchanged unless an
// operation says otherwise.

#ifndef VARNEL_SHARING_SHARE_SEALER_H_
#define VARNEL_SHARING_SHARE_SEALER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/crypto/share_link.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/models/seal_share_payload.h"
#include "Varnel/models/share.h"
#include "Varnel/models/share_pending_response.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/url.h"
#include "Varnel/platform/openssl/symmetric_key.h"
#include "Varnel/sharing/share_error.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/node_record.h"

namespace varnel {

// Whether the server can read a share key: `endToEnd` when only the account's keys open the owner
// material that holds it, `serverReadable` otherwise (plain owner material, or material this device
// cannot check).
enum class ShareKeyExposure { endToEnd, serverReadable };

// A cheap copyable value over borrowed collaborators (which must outlive every copy). It keeps no
// state between calls: every call reads the key ring, the database and the server afresh. Any
// number of threads may use copies or one instance at once.
class ShareSealer final {
 public:
  // The item a share gives access to.
  struct Root {
    bool isFolder = false;
    std::string name;                      // the plain name
    std::optional<std::string> versionId;  // the content version of a file
    std::optional<FileEncryption> enc;     // the encryption header of that version
    std::optional<std::string> mimeType;
    bool nameEncrypted = false;  // the name is one the account keeps end-to-end encrypted

    friend bool operator==(const Root&, const Root&) = default;
  };

  // How many item seals travel in one request.
  static constexpr std::size_t itemBatchSize = 500;

  ShareSealer(const APIClient& api, const DriveDatabase& database, KeyRing& keyRing)
      : api_(&api), database_(&database), keyRing_(&keyRing) {}

  // The shared item. A share with a `nodeId`: GET "nodes/<nodeId>"; its name is the node's plain
  // name when it is not marked encrypted, else its decrypted `encryptedName` (ShareError::
  // unreadable when there is neither). A share with an `uploadId`: the local upload row with that
  // upload id, when it has a `versionId` (a file). Otherwise ShareError::uploadReplaced.
  Root resolveRoot(const Share& share, std::stop_token stop = {}) const;

  // Seals the listed pending items of `share`, in the order listed, and sends them with
  // `generation` in batches of `itemBatchSize` to PUT "shares/<id>/items"; returns the number of
  // seals the server accepted (those not in an answer's `rejected`). An item is sealed only when a
  // row with its id lies below the share's root in the local database (a share without `nodeId`
  // has no items); otherwise, and when `makeItemSeal` refuses it or fails, it is skipped. No seal:
  // 0 without a request. A failed request is thrown; batches sent before it stay sent.
  std::int64_t sealItems(const std::vector<SharePendingNode>& nodes, const Share& share,
                         std::int64_t generation, const SymmetricKey& shareKey,
                         std::stop_token stop = {}) const;

  // Seals the payload of the share's root anew with `shareKey` and sends it with `generation` to
  // PUT "shares/<id>/payload" ("versionId" the root's for a file, null for a folder). Throws
  // ShareError::keysUnavailable (nothing sent) when the root carries end-to-end material and
  // `shareKey` is not end to end for this share (`exposureOf`); otherwise as resolveRoot,
  // makeSealedPayload and the request throw (an APIError with code "SHARE_CHANGED" when the
  // generation is not the share's).
  void sealPayload(const Share& share, std::int64_t generation, const SymmetricKey& shareKey,
                   std::stop_token stop = {}) const;

  // The share key held by the share's owner material. With `keyWrap`: opened under the account's
  // wrapping key (ShareError::keysUnavailable without account keys); else with `ownerShareKey`:
  // its bytes; else ShareError::notSealed. Throws E2ECryptoError::invalidInput "invalid base64url"
  // for text that is not strict base64url, "invalid ObjectId" for a share id that is none (wrapped
  // form), the errors of Seal::open, and "share key must be 32 bytes, got <n>" for a key of
  // another length in either form.
  SymmetricKey unwrapShareKey(const Share& share) const;

  // The link secret held by the share's owner material: as unwrapShareKey with `ownerWrap` (16
  // bytes, "share secret") and `ownerSecret` (returned as decoded, whatever its length).
  Bytes shareSecret(const Share& share) const;

  // The link's URL: `base` + "s/" + the share id (one path segment), with the 22-character
  // base64url of `secret` as fragment. Throws E2ECryptoError::invalidInput "share secret must be
  // 16 bytes, got <n>" for a secret of another length.
  static Url linkURL(std::string_view shareId, ByteView secret, const Url& base);
  // The same with the share's id and shareSecret(share); throws as shareSecret does.
  Url linkURL(const Share& share, const Url& base) const;

  // Whether the server can read `shareKey`: endToEnd only when the share's `keyWrap` opens with
  // this account's keys to exactly `shareKey` and no plain `ownerShareKey` of the share equals it.
  // Never throws but std::bad_alloc.
  ShareKeyExposure exposureOf(const Share& share, const SymmetricKey& shareKey) const;
  // endToEnd for wrapped owner material, serverReadable for plain.
  static ShareKeyExposure exposureOf(const ShareOwnerKeys& ownerKeys);

  // The owner material of a new seal. Follows the account's stored end-to-end state
  // (KeyRing::endToEndState): `wrapped` when the account encrypts its writes (ShareError::
  // keysUnavailable when the account keys are not usable here), `plain` when it does not, and
  // ShareError::keysUnavailable when the key store cannot say. Throws the errors of the owner
  // seals (a secret that is not 16 bytes, a share id that is no ObjectId).
  ShareOwnerKeys makeOwnerKeys(ByteView secret, const SymmetricKey& shareKey,
                               std::string_view shareId) const;

  // The sealed payload of `root` for the share `shareId`: its file key (KeyRing::fileKey of `enc`;
  // its failure is thrown), its name, and for a file its MIME type or mimeTypeForName of its name.
  // Throws ShareError::keysUnavailable, before any key is unwrapped, when the root carries
  // end-to-end material (a file key or an encrypted name) and `exposure` is serverReadable.
  Bytes makeSealedPayload(const Root& root, const SymmetricKey& shareKey, std::string_view shareId,
                          ShareKeyExposure exposure) const;

  // The seal of a pending item whose local row `row` has the same id and lies below the share's
  // root. Its name is the item's plain name, else its decrypted `encryptedName`, else the row's
  // name unless the row is unreadable. The file key comes from the row's encryption header, never
  // from the item's `wrappedKey`. None when there is no name, when the item and row differ in
  // type, for a file without `versionId` or whose row holds another version, and for an item with
  // end-to-end material (a file key, an encrypted name) under a serverReadable key. Throws the
  // errors of KeyRing::fileKey and ShareLink::sealItem.
  std::optional<ShareItemSeal> makeItemSeal(const SharePendingNode& node, const NodeRecord& row,
                                            const SymmetricKey& shareKey,
                                            ShareKeyExposure exposure) const;

  // The seal of a local row below a shared folder: none for a row without server id, an
  // unreadable row, a file without `versionId`, and a row with end-to-end material under a
  // serverReadable key. Throws as makeItemSeal does.
  std::optional<ShareItemSeal> makeRecordItemSeal(const NodeRecord& record,
                                                  const SymmetricKey& shareKey,
                                                  ShareKeyExposure exposure) const;

  // None for a folder; the row's MIME type or mimeTypeForName of its name for a file.
  static std::optional<std::string> recordMimeType(const NodeRecord& record);

 private:
  // The item seal of node `id` whose payload is `payload` with the file key of `enc` added.
  ShareItemSeal sealItem(const std::string& id, const std::optional<std::string>& versionId,
                         const std::optional<FileEncryption>& enc, ShareLink::Payload payload,
                         const SymmetricKey& shareKey) const;

  const APIClient* api_;
  const DriveDatabase* database_;
  KeyRing* keyRing_;
};

// The MIME type of a file name by its extension (the text after the last "." of the last path
// component), from the system's shared MIME-info data (MimeDatabase::system); none when the name
// has no extension or the data knows no type for it. Thread-safe.
std::optional<std::string> mimeTypeForName(std::string_view name);

// Consecutive slices of at most `size` elements (REQUIRES: size > 0), in order, the last possibly
// shorter; none for an empty list.
template <typename T>
std::vector<std::vector<T>> chunked(std::size_t size, const std::vector<T>& list) {
  std::vector<std::vector<T>> slices;
  for (std::size_t start = 0; start < list.size(); start += size) {
    std::size_t end = std::min(list.size(), start + size);
    slices.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(start),
                        list.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return slices;
}

}  // namespace varnel

#endif  // VARNEL_SHARING_SHARE_SEALER_H_
