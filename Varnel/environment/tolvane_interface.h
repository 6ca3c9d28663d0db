// Varnel/environment/tolvane_interface.h
//
// What the main application and the mount helper agree on: the helper's service name, the path of
// its socket, the requests it serves (`TolvaneProtocol`) and the signing requirements of both ends.
// The requirements are kept as texts; Linux has no code signing, so the helper checks its peer's
// credentials on the socket instead.

#ifndef VARNEL_ENVIRONMENT_TOLVANE_INTERFACE_H_
#define VARNEL_ENVIRONMENT_TOLVANE_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/environment/drive_identifiers.h"

namespace varnel {

// The helper's two requests. Each is answered exactly once through its reply: nothing for success,
// or one complete English sentence for the user on failure.
class TolvaneProtocol {
 public:
  using Reply = std::function<void(std::optional<std::string> error)>;

  virtual ~TolvaneProtocol() = default;

  // Mounts the product's volume for the user `uid`:`gid`.
  virtual void mount(std::uint32_t uid, std::uint32_t gid, Reply reply) = 0;

  // Unmounts the product's volume.
  virtual void unmount(Reply reply) = 0;
};

namespace TolvaneInterface {

// The helper's service name.
inline constexpr std::string_view serviceName = DriveIdentifiers::helperMachServiceName;

// Where the helper listens unless told otherwise: "/run/quillbox/" + serviceName + ".sock".
inline constexpr std::string_view defaultSocketPath = "/run/quillbox/app.quillbox.mac.tolvane.sock";

// The signing requirement a client of the helper must meet.
inline constexpr std::string_view clientRequirement =
    R"(identifier "app.quillbox.mac" and anchor apple generic and certificate leaf[subject.OU] = "4QXRW7LKM2")";

// The signing requirement the helper meets.
inline constexpr std::string_view helperRequirement =
    R"(identifier "app.quillbox.mac.tolvane" and anchor apple generic and certificate leaf[subject.OU] = "4QXRW7LKM2")";

}  // namespace TolvaneInterface
}  // namespace varnel

#endif  // VARNEL_ENVIRONMENT_TOLVANE_INTERFACE_H_
