// Varnel/sharing/web_links.h
//
// The addresses of the drive's web application: the page of a share link, of a folder, the
// settings page and the plan page. Every one is built on a base address that the caller passes:
// the web address of the running environment (DriveEnvironment::webURL, read from the application's
// info file), never a host built in here.
//
// Each address is the base with a path appended the way the platform's URL appends path
// components (one "/" between, none added at the end; the base's query is kept). Identifiers go in
// as one path segment each, percent-encoded, so that no identifier can add segments, climb out of
// its place ("..") or start a query or fragment.

#ifndef VARNEL_SHARING_WEB_LINKS_H_
#define VARNEL_SHARING_WEB_LINKS_H_

#include <optional>
#include <string>
#include <string_view>

#include "Varnel/models/drive_node.h"
#include "Varnel/platform/base/url.h"
#include "Varnel/store/node_record.h"

// Stateless functions; safe from any thread; none fails (a path that would not parse, which only a
// malformed base can cause, gives the base itself).
namespace varnel::WebLinks {

// base + "s/" + shareId, with `fragment` (percent-encoded where a fragment needs it) as the
// fragment; without a fragment when it cannot be set. For a link's fragment (the unpadded base64url
// of its secret) this is the link's URL.
Url share(std::string_view shareId, std::string_view fragment, const Url& base);

// base + "drive" for no id and for "root"; base + "drive/folders/" + id otherwise.
Url folder(const std::optional<std::string>& id, const Url& base);
// The folder of a row: its own id for a folder, its parent's for a file ("root" at the top).
Url folder(const NodeRecord& record, const Url& base);
// The folder of a server node: its own id for a folder, its parent's for a file (none at the top).
Url folder(const DriveNode& node, const Url& base);

// base + "settings".
Url settings(const Url& base);
// base + "plan".
Url plan(const Url& base);

}  // namespace varnel::WebLinks

#endif  // VARNEL_SHARING_WEB_LINKS_H_
