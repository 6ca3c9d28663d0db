/*
 * Passes share requests between two processes through files in a private folder. submit() encodes
 * a request, writes it under a fresh name and then notifies; drain() lists the folder, decodes
 * what it finds, keeps the recent requests and deletes the files as it goes. The JSON coder below
 * defines the content for both sides, so a change to it must still read files that are already
 * waiting.
 */
#include "Varnel/sharing/share_request.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/coding_field.h"
#include "Varnel/platform/base/hasher.h"
#include "Varnel/platform/openssl/uuid.h"
#include "Varnel/platform/os/atomic_file.h"
#include "Varnel/platform/os/private_directory.h"
#include "Varnel/platform/os/private_folder.h"

namespace varnel {
namespace {

// The match is case-sensitive, so "a.JSON" is passed over; so is a file named just ".json", since
// std::filesystem treats a leading dot as part of the stem and reports no extension.
bool isRequestFileName(const std::string& name) {
  return std::filesystem::path(name).extension() == ".json";
}

// The request in the file `name`, or nothing when the file cannot be read or decoded.
std::optional<ShareRequest> readRequest(const PrivateFolder& folder, const std::string& name) {
  std::optional<std::string> content = folder.readRegularFile(name, ShareRequest::maxFileBytes);
  if (!content) return std::nullopt;
  try {
    return APICoding::decode<ShareRequest>(*content);
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string ShareRequest::fileName(Date createdAt, std::string_view uuid) {
  double seconds = std::chrono::duration<double>(createdAt.time_since_epoch()).count();
  char stamp[64];
  // Six fixed decimals keep the fraction equally wide, which sorting names as text relies on.
  // Requests that round to the same microsecond are ordered by their UUID instead.
  std::snprintf(stamp, sizeof stamp, "%.6f", seconds);
  return std::string(stamp) + "-" + std::string(uuid) + ".json";
}

void ShareRequest::submit(const AppGroup& container, const DarwinNotificationHook& notify) const {
  const std::filesystem::path folderPath = container.shareRequestsDirectory();
  // The folders above may be made unchecked; the request folder itself must be ours alone.
  createPrivateDirectories(container.containerURL());
  ensurePrivateDirectories(folderPath, folderPath);
  std::optional<PrivateFolder> folder = PrivateFolder::open(folderPath);
  if (!folder) {
    throw std::filesystem::filesystem_error("refusing a folder that is not private", folderPath,
                                            std::error_code(EPERM, std::generic_category()));
  }
  std::string content = APICoding::encode(*this);
  // Written relative to the opened folder's descriptor, not its path, so the file lands in the
  // folder that was opened even if the path is changed meanwhile.
  replaceFileAtomically(folder->descriptor(), fileName(createdAt, randomUuidString()), content);
  // Comes last so that a receiver woken by it finds the complete file; an exception in any step
  // above skips it.
  notify(DarwinNotification::shareRequested);
}

std::vector<ShareRequest> ShareRequest::drain(const AppGroup& container, Date now) {
  std::vector<ShareRequest> fresh;
  std::optional<PrivateFolder> folder = PrivateFolder::open(container.shareRequestsDirectory());
  if (!folder) return fresh;
  std::vector<std::string> names = folder->entryNames();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!isRequestFileName(name)) continue;
    std::optional<ShareRequest> request = readRequest(*folder, name);
    // With the 120 s limit, a request 119 s old is kept and one exactly 120 s old is dropped. A
    // creation time ahead of now gives a negative age and passes.
    if (request && now - request->createdAt < maxAge) fresh.push_back(*std::move(request));
    // Fresh, stale or broken, a file that was read goes; anything but a regular file stays.
    folder->removeRegularFile(name);
  }
  return fresh;
}

// ordered_json keeps insertion order, so the order of these calls is the order of the keys in the
// file.
nlohmann::ordered_json JSONCoder<ShareRequest>::write(const ShareRequest& request) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  writeMember(object, "target", request.target);
  writeMember(object, "action", request.action);
  writeMember(object, "createdAt", request.createdAt);
  return object;
}

// A DecodingError raised while reading here makes readRequest return nothing, and drain() then
// skips the request.
ShareRequest JSONCoder<ShareRequest>::read(const nlohmann::json& value) {
  if (!value.is_object()) throwTypeMismatch("Dictionary", value);
  ShareTarget target = readRequiredMember<ShareTarget>(value, "target");
  auto action = readRequiredMember<ShareRequest::Action>(value, "action");
  return ShareRequest{std::move(target), action, readRequiredMember<Date>(value, "createdAt")};
}

}  // namespace varnel

// Combines the same three fields that equality compares; a field added to the struct belongs here
// too if it should spread the hashes.
std::size_t std::hash<varnel::ShareRequest>::operator()(
    const varnel::ShareRequest& request) const noexcept {
  varnel::Hasher hasher;
  hasher.combine(request.target);
  hasher.combine(static_cast<int>(request.action));
  hasher.combine(request.createdAt.time_since_epoch().count());
  return hasher.finalize();
}
