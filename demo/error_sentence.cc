/*
 * Turns a caught exception into one plain sentence for the person at the terminal. errorSentence
 * finds the dynamic type of the error and hands it to the helper for that type, which switches on
 * the error's kind or code. Cases with a known cause get fixed wording, and the rest fall out of
 * the switch to a closing line that appends the error's own text. Nothing is stored between calls;
 * databaseSentence can also be called directly by code that knows the database file.
 */
#include "demo/error_sentence.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/sqlite/database_error.h"

namespace varnel {
namespace {

std::string transportSentence(const TransportError& error, std::string_view server) {
  // Worded to fit both the middle and the start of a sentence: for server "box", timedOut gives
  // "the server at box did not answer in time; try again".
  const std::string at = "the server at " + std::string(server);
  // There is no default label, so a compiler that checks enum switches can warn when a new kind is
  // added without a sentence.
  switch (error.kind()) {
    case TransportError::Kind::cannotConnect:
      return "cannot connect to " + at + ": nothing accepts connections there (is the server " +
             "running, and is --server its address?)";
    case TransportError::Kind::cannotFindHost:
    case TransportError::Kind::dnsFailed:
      return "cannot find the host of " + at + " (check the name in --server)";
    case TransportError::Kind::notConnected:
      return "cannot reach " + at + ": this machine has no route to it (is the network up?)";
    case TransportError::Kind::timedOut:
      return at + " did not answer in time; try again";
    case TransportError::Kind::connectionLost:
      return "the connection to " + at + " broke off; try again";
    case TransportError::Kind::secureConnectionFailed:
      return "no secure connection to " + at + ": " + error.detail();
    case TransportError::Kind::badServerResponse:
    case TransportError::Kind::dataLengthExceedsMaximum:
      return at + " gave an answer that is not a valid one (is --server the drive's API?)";
    case TransportError::Kind::cancelled:
      return "stopped before " + at + " answered";
    case TransportError::Kind::other:
      break;
  }
  // Reached for `other`, as the kinds above return. The match is on the start of the detail text,
  // so if that wording changes where it is thrown, the general sentence below is given instead.
  if (error.detail().starts_with("refused URL")) {
    return "refused to send to an address that is neither https:// nor http:// to this machine "
           "(the server gave, or --server names, such an address)";
  }
  return "the request to " + at + " failed: " + error.detail();
}

std::string cryptoSentence(const E2ECryptoError& error) {
  switch (error.kind()) {
    // A failed authentication check cannot tell a wrong key from altered data, so the sentence
    // names both.
    case E2ECryptoError::Kind::authentication:
      return "what the server handed over does not open with this device's keys: it was not "
             "made for this device, or it was changed on the way";
    case E2ECryptoError::Kind::unsupportedFormat:
      return "the data is in a format this version does not know; update the program";
    case E2ECryptoError::Kind::checksum:
      return "the recovery key is mistyped: its check digits do not match";
    case E2ECryptoError::Kind::commitment:
      return "the other device's pairing answer does not match what it promised; pair again";
    case E2ECryptoError::Kind::invalidInput:
      break;
  }
  return "the data is not valid: " + error.message();
}

// A file or folder of this machine that could not be made or used: which one, and why in words.
std::string fileSentence(const std::filesystem::filesystem_error& error) {
  // A filesystem_error may be built without a path. With two paths, as from a rename, only the
  // first is named.
  const std::string path =
      error.path1().empty() ? std::string("a file or folder") : error.path1().string();
  // The labels are errno numbers, which std::filesystem reports on POSIX systems.
  switch (error.code().value()) {
    case ENOTDIR:
      return "cannot make or use " + path + ": a part of that path is a file, not a folder";
    case EEXIST:
      return "cannot make the folder " + path + ": a file of that name is in the way";
    case EACCES:
    case EPERM:
      return "cannot make or use " + path + ": this user has no permission there";
    case ENOSPC:
    case EDQUOT:
      return "cannot make or use " + path + ": the disk (or this user's quota) is full";
    case EROFS:
      return "cannot make or use " + path + ": it is on a read-only file system";
    default:
      break;
  }
  // Uses the code's message rather than what(), which commonly repeats the path.
  return "cannot make or use " + path + ": " + error.code().message();
}

}  // namespace

std::string databaseSentence(const DatabaseError& error, std::string_view file) {
  const std::string database =
      "the drive's database" + (file.empty() ? std::string() : " " + std::string(file));
  // The result code is read for the sqlite kind alone; other kinds go straight to the last line.
  if (error.kind() == DatabaseError::Kind::sqlite) {
    switch (error.resultCode()) {
      case SQLITE_NOTADB:
      case SQLITE_CORRUPT:
        return database +
               " is damaged, or another file is in its place, and cannot be read. Moving it "
               "away lets the next start make a new one from the server's copy of the drive; "
               "what this device had not uploaded yet is then left out";
      case SQLITE_CANTOPEN:
      case SQLITE_PERM:
      case SQLITE_READONLY:
        return "cannot open or write " + database +
               ": this user has no permission there, or its folder is missing";
      case SQLITE_FULL:
        return "cannot write " + database + ": the disk is full";
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return database + " is held by another program for too long; try again";
      default:
        break;
    }
  }
  return database + " failed: " + error.message();
}

// The casts need the original object, so catch by reference: a copy sliced to std::exception would
// match none of them and end at what().
std::string errorSentence(const std::exception& error, std::string_view server) {
  if (const auto* transport = dynamic_cast<const TransportError*>(&error)) {
    return transportSentence(*transport, server);
  }
  if (const auto* crypto = dynamic_cast<const E2ECryptoError*>(&error)) {
    return cryptoSentence(*crypto);
  }
  if (const auto* api = dynamic_cast<const APIError*>(&error)) {
    return "the server at " + std::string(server) + " refused: " + api->errorDescription();
  }
  if (const auto* database = dynamic_cast<const DatabaseError*>(&error)) {
    return databaseSentence(*database, "");
  }
  if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    return fileSentence(*file);
  }
  return error.what();
}

}  // namespace varnel
