// tests/support/fake_drive_server/chunked_body.h
//
// A body that the fake drive server produces while it sends it, chunked: the server asks for the
// next step again and again on the connection's own thread, with no lock of the server held.

#ifndef TESTS_SUPPORT_FAKE_DRIVE_SERVER_CHUNKED_BODY_H_
#define TESTS_SUPPORT_FAKE_DRIVE_SERVER_CHUNKED_BODY_H_

#include <string>

namespace varnel::testing {

class ChunkedBody {
 public:
  enum class Step {
    piece,  // send `piece` (not empty) as one chunk
    end,    // end the body cleanly (the last chunk)
    drop,   // close the connection without ending the body
  };

  virtual ~ChunkedBody() = default;

  // Waits until there is something to do and says what.
  virtual Step next(std::string& piece) = 0;

  // The server is done with the body: it ended, was dropped, or the client left.
  virtual void finished() {}
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FAKE_DRIVE_SERVER_CHUNKED_BODY_H_
