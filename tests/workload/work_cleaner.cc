#include "tests/workload/work_cleaner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace varnel::testing {
namespace {

// Reads the folder in use ("keep PATH", "remove PATH", or "-" for none) line by line; at the end
// of its input, cleans up after the last one named. It ignores the keyboard's signals, which a
// terminal sends to the program's whole process group, so that it outlives the program. It acts
// only on a folder that exists and is a temporary folder of the workload's (an empty or short
// path would match the command line of every process of the machine).
constexpr const char* kCleanerScript = R"(trap '' INT TERM HUP
last=-
while IFS= read -r line; do last=$line; done
mode=${last%% *}
folder=${last#* }
case $mode in keep | remove) ;; *) exit 0 ;; esac
case $folder in /?*/quillbox-?*) ;; *) exit 0 ;; esac
[ -d "$folder" ] || exit 0
for process in /proc/[0-9]*; do
  [ "${process#/proc/}" = $$ ] && continue
  case $(tr '\0' '\n' 2>/dev/null <"$process/cmdline") in
    *"$folder/"*) kill -KILL "${process#/proc/}" 2>/dev/null ;;
  esac
done
# /proc/self/mounts writes a space in a path as \040; the deepest mount goes first.
tac /proc/self/mounts | while read -r _ point _; do
  point=$(printf '%b' "$point")
  case $point in "$folder"/*) umount -l "$point" 2>/dev/null ;; esac
done
[ "$mode" = remove ] && rm -rf --one-file-system "$folder"
exit 0
)";

}  // namespace

WorkCleaner::WorkCleaner() {
  int ends[2];
  // Close-on-exec: no host inherits the program's end, which would keep the pipe open.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  FileDescriptor readEnd(ends[0]);
  writeEnd_.reset(ends[1]);
  cleaner_.emplace("/bin/bash", std::vector<std::string>{"-c", kCleanerScript}, readEnd.get());
}

WorkCleaner::~WorkCleaner() {
  writeEnd_.reset();
  cleaner_.reset();
}

void WorkCleaner::entered(const std::filesystem::path& folder, bool keep) {
  tell((keep ? "keep " : "remove ") + folder.string());
}

void WorkCleaner::left() { tell("-"); }

void WorkCleaner::tell(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t count = ::write(writeEnd_.get(), text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw std::system_error(errno, std::generic_category(), "telling the cleaner");
    done += static_cast<std::size_t>(count);
  }
}

}  // namespace varnel::testing
