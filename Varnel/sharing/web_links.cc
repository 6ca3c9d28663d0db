/*
 * Builds the web application's addresses by joining a path to the base the caller passes. The path
 * has to arrive encoded, so identifiers are escaped before they reach the shared append step. The
 * folder overloads for a row and a server node only choose an id and leave the address to the
 * overload that takes one.
 */
#include "Varnel/sharing/web_links.h"

#include "Varnel/api/request.h"

namespace varnel::WebLinks {
namespace {

// The characters a fragment may hold besides the unreserved ones (RFC 3986: pchar, "/", "?").
constexpr std::string_view kFragmentCharacters = "!$&'()*+,;=:@/?";

Url appending(const Url& base, const std::string& encodedPath) {
  std::optional<Url> url = base.appendingPath(encodedPath);
  return url ? *std::move(url) : base;
}

}  // namespace

Url share(std::string_view shareId, std::string_view fragment, const Url& base) {
  Url url = appending(base, "s/" + escapePathSegment(shareId));
  std::optional<Url> withFragment = url.withFragment(percentEncode(fragment, kFragmentCharacters));
  return withFragment ? *std::move(withFragment) : url;
}

Url folder(const std::optional<std::string>& id, const Url& base) {
  if (!id || *id == NodeRecord::rootId) return appending(base, "drive");
  return appending(base, "drive/folders/" + escapePathSegment(*id));
}

Url folder(const NodeRecord& record, const Url& base) {
  // A folder row without a server id passes no id on, and so leads to the "drive" page.
  return folder(record.isFolder() ? record.id : record.parentId, base);
}

Url folder(const DriveNode& node, const Url& base) {
  return folder(node.type == DriveNodeType::folder ? std::optional(node.id) : node.parentId, base);
}

Url settings(const Url& base) { return appending(base, "settings"); }

Url plan(const Url& base) { return appending(base, "plan"); }

}  // namespace varnel::WebLinks
