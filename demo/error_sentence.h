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

// One sentence (no final full stop) for `error`, a failure of a step that talked to the drive's
// server at `server` (named in what concerns the connection): a TransportError says what kept the
// request from an answer and what to check, an E2ECryptoError what did not open or decode, an
// APIError the server's own description; anything else its `what()`.
std::string errorSentence(const std::exception& error, std::string_view server);

}  // namespace varnel

#endif  // DEMO_ERROR_SENTENCE_H_
