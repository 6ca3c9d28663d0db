// demo/error_sentence.h
//
// What the drive's programs tell a person when a step fails. The library's errors name their kind
// for logs and callers ("cannotConnect: Couldn't connect to server", "authentication"); a person
// needs to know what went wrong, where, and what to do. Errors that carry a text meant for users
// already (the server's message, the key manager's refusals) keep it.

#ifndef DEMO_ERROR_SENTENCE_H_
#define DEMO_ERROR_SENTENCE_H_

#include <exception>
#include <string>
#include <string_view>

namespace varnel {

class DatabaseError;

// One sentence (no final full stop) for `error`, a failure of a step that talked to the drive's
// server at `server` (named in what concerns the connection): a TransportError says what kept the
// request from an answer and what to check, an E2ECryptoError what did not open or decode, an
// APIError the server's own description, a DatabaseError as `databaseSentence` says it (no file
// named), a std::filesystem::filesystem_error which file or folder could not be made or used and
// why; anything else its `what()`.
std::string errorSentence(const std::exception& error, std::string_view server);

// What went wrong with the drive's database `file` (none: not named), in words: damaged or not a
// database (and what moving it away costs), no permission, a full disk, held by another program;
// any other failure with SQLite's own message.
std::string databaseSentence(const DatabaseError& error, std::string_view file);

}  // namespace varnel

#endif  // DEMO_ERROR_SENTENCE_H_
