// The share endpoints.

#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/share_bodies.h"

namespace varnel {
namespace {

// Builds paths for calls that address a share by its own id. The suffix brings its own slash and
// is not escaped: "s1" with "/seal" gives "shares/s1/seal".
std::string sharePath(const std::string& id, std::string_view suffix = "") {
  return "shares/" + escapePathSegment(id) + std::string(suffix);
}

}  // namespace

std::vector<Share> APIClient::listShares(std::stop_token stop) const {
  return sendForItems<Share>(Request::bare("GET", "shares"), std::move(stop));
}

Share APIClient::createShare(const std::string& nodeId, const std::optional<Date>& expiresAt,
                             std::stop_token stop) const {
  // The body has one slot for a node and one for an upload. This call fills the first and
  // createUploadShare the second, so exactly one of them is set; keep the positions in step with
  // CreateShareBody.
  return send<Share>(Request::post("shares", CreateShareBody{nodeId, std::nullopt, expiresAt}),
                     true, std::move(stop));
}

Share APIClient::createUploadShare(const std::string& uploadId,
                                   const std::optional<Date>& expiresAt,
                                   std::stop_token stop) const {
  // The same endpoint as createShare, with the node slot none and the upload in its place.
  return send<Share>(Request::post("shares", CreateShareBody{std::nullopt, uploadId, expiresAt}),
                     true, std::move(stop));
}

std::optional<Share> APIClient::fetchShareForNode(const std::string& nodeId,
                                                  std::stop_token stop) const {
  // The id here is a node's, not a share's, hence the separate path. A 404 becomes nothing, so a
  // node without a share is not an error to the caller.
  return sendOrNoneOn404<Share>(Request::bare("GET", "shares/by-node/" + escapePathSegment(nodeId)),
                                std::move(stop));
}

Share APIClient::sealShare(const std::string& id, const SealSharePayload& payload,
                           std::stop_token stop) const {
  return send<Share>(Request::withBody("PUT", sharePath(id, "/seal"), payload), true,
                     std::move(stop));
}

void APIClient::putSharePayload(const std::string& id, std::int64_t generation,
                                const std::string& payload,
                                const std::optional<std::string>& versionId,
                                std::stop_token stop) const {
  // The generation is passed on as the caller gave it, here and in putShareItems. It is not
  // compared with anything on this side, so the caller must supply the one its payload was made
  // for.
  perform(Request::withBody("PUT", sharePath(id, "/payload"),
                            SharePayloadBody{generation, payload, versionId}),
          true, std::move(stop));
}

PutShareItemsResponse APIClient::putShareItems(const std::string& id, std::int64_t generation,
                                               const std::vector<ShareItemSeal>& items,
                                               std::stop_token stop) const {
  // The whole list goes out in one request; it is not split, and an empty list is sent too.
  return send<PutShareItemsResponse>(
      Request::withBody("PUT", sharePath(id, "/items"), ShareItemsBody{generation, items}), true,
      std::move(stop));
}

SharePendingResponse APIClient::fetchPendingShares(std::stop_token stop) const {
  return send<SharePendingResponse>(Request::bare("GET", "shares/pending"), true, std::move(stop));
}

Share APIClient::updateShare(const std::string& id, const std::optional<Date>& expiresAt,
                             std::stop_token stop) const {
  // The expiry is the only thing this call carries. A none is still put into the body and the
  // request is sent regardless.
  return send<Share>(Request::withBody("PATCH", sharePath(id), UpdateShareBody{expiresAt}), true,
                     std::move(stop));
}

void APIClient::deleteShare(const std::string& id, std::stop_token stop) const {
  perform(Request::bare("DELETE", sharePath(id)), true, std::move(stop));
}

ShareEmailResponse APIClient::emailShare(const std::string& id, const ShareEmailPayload& payload,
                                         std::stop_token stop) const {
  return send<ShareEmailResponse>(Request::post(sharePath(id, "/email"), payload), true,
                                  std::move(stop));
}

}  // namespace varnel
