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
// sealed only when its local row lies below the share's root, and it is sealed from that row: the
// row's name, and the file key of the row's encryption header for the version the row holds.
//
// Nor is the server trusted to say what a share's root is. Wrapped owner material is bound to the
// item the link was made for (share_binding.h): a node by its id, or the upload row of a file that
// had no node yet. A share key held by wrapped material seals a payload or an item only when that
// material is bound to the item the share names; material bound to another item is refused as
// ShareError::otherItem, and material that proves nothing (made before links were bound, or for a
// file while it was uploading, which has become a node since) as ShareError::unbound. A new link is
// refused (ShareError::otherItem, nothing sealed) when the server answers its creation with the
// share of another item, or with a sealed share whose owner material names another item.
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
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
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
#include "Varnel/platform/os/logger.h"
#include "Varnel/sharing/share_binding.h"
#include "Varnel/sharing/share_error.h"
#include "Varnel/sharing/share_maintenance_report.h"
#include "Varnel/sharing/share_seal_progress.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/node_record.h"
#include "Varnel/store/upload_record.h"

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
  // A pending listing of this many items of one share or more may have left more out.
  static constexpr std::size_t fullPendingListing = 500;
  // The most sweeps over the pending list in one maintenance pass.
  static constexpr int maxSweeps = 40;
  // The most item seals sent with the seal of a new link, and the most rounds of the pending list
  // after it.
  static constexpr std::size_t maxInlineItems = 500;
  static constexpr int maxSealRounds = 40;

  // Called with the progress of sealing a folder link, on the sealing thread; may be empty.
  using ProgressHandler = std::function<void(const ShareSealProgress&)>;

  // The logger of the sealers a process builds: the application's subsystem, category
  // "ShareSealer", the system log.
  static Logger defaultLogger();

  ShareSealer(const APIClient& api, const DriveDatabase& database, KeyRing& keyRing,
              Logger logger = defaultLogger())
      : api_(&api), database_(&database), keyRing_(&keyRing), logger_(std::move(logger)) {}

  // One maintenance pass: seals the item seals and stale payloads the server lists at GET
  // "shares/pending", sweep after sweep, and reports what it did.
  //
  // A sweep takes on each listed share that the pass has not given up and that lists pending
  // items, or whose payload is stale and not yet attempted in this pass. The share list (GET
  // "shares") is fetched once per sweep, and only when a share taken on is missing from the list
  // the pass holds or is listed there at another generation. Each share then: a share made for an
  // upload is given up silently; one the share list lacks or shows at another generation is given
  // up as `changed`; otherwise its key is unwrapped, a stale payload sealed anew (at most once per
  // pass, success or not), and its listed items sealed with the listed generation. "SHARE_CHANGED"
  // gives the share up as `changed`; any other failure gives it up with its message (the error's
  // user-facing description) in `failures`; the pass goes on with the next share. Another sweep
  // follows only when a share of this sweep listed `fullPendingListing` items or more, the sweep
  // sealed at least one item, and fewer than `maxSweeps` sweeps were made.
  //
  // Throws, dropping the report: a failure of the pending list or of the share list; a
  // cancellation (see isCancellation) met anywhere.
  ShareMaintenanceReport maintain(std::stop_token stop = {}) const;

  // Gives the links of the upload that `record` replaces, which the server has moved to the
  // record's current upload (every listed share whose `uploadId` is the record's), a payload for
  // the new version: the record's name, MIME type (or mimeTypeForName of its name) and the file
  // key of its `enc`, sent with the share's listed generation and the record's `versionId`. Called
  // once the replacing session is prepared and before any part is sent.
  //
  // Nothing is requested when the record has no `uploadId` or no `versionId`. A link that cannot
  // be resealed never blocks the upload: a share that answers "SHARE_CHANGED", has no owner
  // material, holds owner material this device cannot open (or only in a form the server can read
  // while the file is end to end), holds wrapped material not bound to the record's file
  // (subjectOf(record)), or refuses the payload outright (a 4xx answer other than 401, 408 and
  // 429) is left as it is with a log line, and the next share is taken. Throws, ending
  // the call (shares before it keep their new payloads): a failure of the share list; the file
  // key of the record's `enc` (KeyRing::fileKey); a failed request that may succeed later (no
  // answer, 5xx, 401, 408, 429) or the API client's own errors; cancellation.
  void resealReplacedUpload(const UploadRecord& record, std::stop_token stop = {}) const;

  // The link of the server node `nodeId`: POST "shares" {"nodeId"}; a share that comes back sealed
  // is returned as it is, any other is sealed with a new secret of this device and no password
  // (sealShare). A share sealed with plain owner material counts as sealed only while the account
  // writes in the clear (KeyRing::endToEndState): on any other account its secret may be one the
  // server chose, and it is sealed anew like a pending one (so ShareError::keysUnavailable when the
  // account keys are not usable here). When the seal answers "SHARE_CHANGED", the node's share is
  // looked up again (GET "shares/by-node/<id>") and returned when it is sealed now in that sense;
  // otherwise the "SHARE_CHANGED" error is thrown. Every other failure is thrown as it is.
  //
  // ShareError::otherItem, before anything is sealed, when an answer (of the creation or of the
  // lookup) names another node than `nodeId` or an upload, or is sealed with wrapped owner
  // material bound to another item. A sealed answer whose wrapped material proves nothing (see
  // ShareBinding::unbound) is returned as before, with a log line: nothing is sealed for it.
  // Opening the wrapped material of a sealed answer throws as shareSecret does.
  Share createNodeLink(const std::string& nodeId, const ProgressHandler& progress = {},
                       std::stop_token stop = {}) const;

  // The link of a file whose upload the server knows and has not finished: ShareError::
  // uploadReplaced, before any request, when `record` has no `uploadId` or no `versionId`;
  // otherwise POST "shares" {"uploadId"} and then as createNodeLink, except that on "SHARE_CHANGED"
  // the same POST is sent once more and its answer returned when sealed. An answer for another
  // upload, or one that names a node, is refused with ShareError::otherItem, and a sealed one is
  // checked against subjectOf(record) as createNodeLink checks it.
  Share createUploadLink(const UploadRecord& record, const ProgressHandler& progress = {},
                         std::stop_token stop = {}) const;

  // Seals an existing share again, with `password` (none or empty: no password), under the link
  // secret its owner material holds (shareSecret), so that its link keeps working. When that
  // material is plain while the account now encrypts its writes, the server knows the secret: a
  // new secret is made instead, and the link's URL changes. Wrapped material must be bound to the
  // item the share names (subjectOf): material bound to another item is refused with ShareError::
  // otherItem, nothing sent; material that proves nothing (ShareBinding::unbound) cannot say
  // which item its holders were given, so a new secret is made for it as well, with a log line.
  // "SHARE_CHANGED" is thrown as ShareError::changed; other failures as they are.
  Share resumeSeal(const std::optional<std::string>& password, const Share& share,
                   const ProgressHandler& progress = {}, std::stop_token stop = {}) const;

  // Seals `share` with the link secret `secret` and `password` (none or empty: no password). The
  // new owner material binds the link to the item the share names (subjectOf): a caller that did
  // not choose that item itself checks it first, as createNodeLink and resumeSeal do.
  //   1. its root (resolveRoot), the secrets of the link (ShareLink::secrets: a secret that is not
  //      16 bytes fails with "share secret must be 16 bytes, got <n>"), its owner material;
  //   2. for a folder share, up to `maxInlineItems` item seals of the local rows below it, in
  //      depth order (rows that cannot be sealed are skipped; a stop before any row ends the call
  //      with CancellationError, nothing sent);
  //   3. PUT "shares/<id>/seal" with the owner material, the share's generation, the payload, the
  //      root's version (a file), the access hash, whether a password was given, and the item
  //      seals (a folder, even none). Its answer is the sealed share;
  //   4. for a folder: progress (inline seals, the larger of the rows read and the inline seals),
  //      then up to `maxSealRounds` rounds of GET "shares/pending", each sealing the items listed
  //      for this share with the sealed share's generation and reporting (done, the larger of total
  //      and done); another round only when the round sealed at least one item and the share
  //      listed `fullPendingListing` items or more. The rounds keep to the share as sealed here
  //      (its id, its root, the owner material sent), whatever the seal's answer says of it.
  // A failure in the rounds never undoes the seal: the sealed share is returned, unless the
  // failure is a cancellation, which is thrown. Failures of steps 1 to 3 are thrown.
  Share sealShare(const Share& share, ByteView secret, const std::optional<std::string>& password,
                  const ProgressHandler& progress = {}, std::stop_token stop = {}) const;

  // The shared item. A share with a `nodeId`: GET "nodes/<nodeId>"; its name is the one the local
  // row of the node holds, or, without a readable row, the node's plain name when neither the
  // node nor the row is marked encrypted (ShareError::unreadable otherwise: an encrypted name in
  // the answer could be another node's). A file's encryption header is never taken from the
  // server's answer: it is the local row's of the same node when that row holds the version the
  // server names; when the server names a header and no such row is here, ShareError::unreadable.
  // A share with an `uploadId`: the local upload row with that upload id, when it has a
  // `versionId` (a file). Otherwise ShareError::uploadReplaced.
  Root resolveRoot(const Share& share, std::stop_token stop = {}) const;

  // Seals the listed pending items of `share`, in the order listed, and sends them with
  // `generation` in batches of `itemBatchSize` to PUT "shares/<id>/items"; returns the number of
  // seals the server accepted (those not in an answer's `rejected`). An item is sealed only when a
  // row with its id lies below the share's root in the local database (a share without `nodeId`
  // has no items); otherwise, and when `makeItemSeal` refuses it or fails, it is skipped. No seal:
  // 0 without a request. When `shareKey` is end to end (exposureOf) and the share's owner material
  // is not bound to the share's root, nothing is sealed: ShareError::otherItem or ShareError::
  // unbound. A failed request is thrown; batches sent before it stay sent.
  std::int64_t sealItems(const std::vector<SharePendingNode>& nodes, const Share& share,
                         std::int64_t generation, const SymmetricKey& shareKey,
                         std::stop_token stop = {}) const;

  // Seals the payload of the share's root anew with `shareKey` and sends it with `generation` to
  // PUT "shares/<id>/payload" ("versionId" the root's for a file, null for a folder). Throws,
  // with nothing sent, ShareError::otherItem or ShareError::unbound when `shareKey` is end to end
  // and the share's owner material is not bound to the share's root, and ShareError::
  // keysUnavailable when the root carries end-to-end material and `shareKey` is not end to end
  // for this share; otherwise as resolveRoot, makeSealedPayload and the request throw (an
  // APIError with code "SHARE_CHANGED" when the generation is not the share's).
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
  // this account's keys to exactly `shareKey` and the share has no plain owner material beside it.
  // Never throws but std::bad_alloc.
  ShareKeyExposure exposureOf(const Share& share, const SymmetricKey& shareKey) const;

  // The item a share names: its node; for a share of an upload, the local upload row with its
  // upload id (subjectOf that row); none without either, or without such a row. Throws the
  // database's errors.
  std::optional<ShareSubject> subjectOf(const Share& share) const;
  // The item an upload row's links are made for: the node the row writes to, when it has one;
  // otherwise the row itself, by its staging name.
  static ShareSubject subjectOf(const UploadRecord& record);
  // endToEnd for wrapped owner material, serverReadable for plain.
  static ShareKeyExposure exposureOf(const ShareOwnerKeys& ownerKeys);

  // The owner material of a new seal of a link made for `subject`. Follows the account's stored
  // end-to-end state (KeyRing::endToEndState): `wrapped`, both seals bound to `subject`, when the
  // account encrypts its writes (ShareError::keysUnavailable when the account keys are not usable
  // here), `plain` when it does not, and ShareError::keysUnavailable when the key store cannot
  // say. Throws the errors of the owner seals (a secret that is not 16 bytes, a share id that is
  // no ObjectId).
  ShareOwnerKeys makeOwnerKeys(ByteView secret, const SymmetricKey& shareKey,
                               std::string_view shareId, const ShareSubject& subject) const;

  // The sealed payload of `root` for the share `shareId`: its file key (KeyRing::fileKey of `enc`;
  // its failure is thrown), its name, and for a file its MIME type or mimeTypeForName of its name.
  // Throws ShareError::keysUnavailable, before any key is unwrapped, when the root carries
  // end-to-end material (a file key or an encrypted name) and `exposure` is serverReadable.
  Bytes makeSealedPayload(const Root& root, const SymmetricKey& shareKey, std::string_view shareId,
                          ShareKeyExposure exposure) const;

  // The seal of a pending item whose local row `row` has the same id and lies below the share's
  // root. Its name is the row's, never the listed one (which could be another node's). The file
  // key comes from the row's encryption header, never from the item's `wrappedKey`. None for an
  // unreadable row, when the item and row differ in type, for a file without `versionId` or whose
  // row holds another version, and for an item with end-to-end material (a file key, an encrypted
  // name) under a serverReadable key. Throws the errors of KeyRing::fileKey and
  // ShareLink::sealItem.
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
  struct MaintenancePass;
  struct PendingWork;

  // What a share's owner material proves about a share key: whether the server can read the key
  // (`exposure`), and, for a key it cannot read, whether the material binds it to the item the
  // share names (`binding`, else `unbound`).
  struct KeyTrust {
    ShareKeyExposure exposure = ShareKeyExposure::serverReadable;
    ShareBinding binding = ShareBinding::unbound;
  };

  // exposureOf(share, shareKey) and, for an endToEnd key, what its `keyWrap` says of `subject`
  // (`unbound` without one). Never throws but std::bad_alloc.
  KeyTrust trustOf(const Share& share, const SymmetricKey& shareKey,
                   const std::optional<ShareSubject>& subject) const;
  // The same for the item the share names (subjectOf); throws the database's errors too.
  KeyTrust trustOf(const Share& share, const SymmetricKey& shareKey) const;

  // Throws, with a log line, ShareError::otherItem or ShareError::unbound when `trust` is end to
  // end and not bound; returns for a bound key and for a key the server can read.
  void requireBound(const Share& share, const KeyTrust& trust) const;

  // The answer to the creation or lookup of the link of `nodeId` or `uploadId`: ShareError::
  // otherItem unless it names exactly that node or upload; for a sealed answer, as createNodeLink
  // says. Returns the answer.
  Share checkedAnswer(Share answer, const std::optional<std::string>& nodeId,
                      const std::optional<std::string>& uploadId,
                      const ShareSubject& subject) const;

  // shareSecret(share) and what its `ownerWrap` says of `subject` (`unbound` without one).
  std::pair<Bytes, ShareBinding> boundSecret(const Share& share, const ShareSubject& subject) const;

  // The link secret resumeSeal seals with.
  Bytes resumableSecret(const Share& share) const;

  // Whether the share's secret is held only in the clear while the account does not write in the
  // clear (its stored state says it encrypts, or cannot say): the server may know or have chosen
  // it. Throws nothing but std::bad_alloc.
  bool secretKnownToServer(const Share& share) const;
  // Whether a share that the creation or lookup of a link answered may be handed out as it is:
  // sealed, and not with a secret known to the server (which it logs).
  bool isOwnersLink(const Share& share) const;

  // Works on one share of a maintenance sweep; adds what the server accepted to `sealed`.
  void maintainShare(MaintenancePass& pass, const PendingWork& work, std::int64_t& sealed,
                     const std::stop_token& stop) const;

  // The rounds of the pending list after the seal of a new folder link `sealed`.
  void sealPendingRounds(const Share& sealed, const SymmetricKey& shareKey,
                         std::int64_t inlineCount, std::int64_t total,
                         const ProgressHandler& progress, const std::stop_token& stop) const;

  // The item seal of node `id` whose payload is `payload` with the file key of `enc` added.
  ShareItemSeal sealItem(const std::string& id, const std::optional<std::string>& versionId,
                         const std::optional<FileEncryption>& enc, ShareLink::Payload payload,
                         const SymmetricKey& shareKey) const;

  const APIClient* api_;
  const DriveDatabase* database_;
  KeyRing* keyRing_;
  Logger logger_;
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
