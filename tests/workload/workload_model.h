// tests/workload/workload_model.h
//
// The seeded random workload of the mount and the model it is checked against: the operations a
// user's programs make on a handful of files in the drive's root and one folder (writes at random
// offsets, appends, truncates that grow and shrink, whole rewrites, exclusive creates, renames over
// other files and into the other folder, replaces through a temporary name, removes, fsyncs,
// reads that check what was saved) and kills of the host between them. The model holds what each
// acknowledged call saved, and says for each operation whether it must succeed or which error the
// file system must answer. Pure values: no file system is touched here.

#ifndef TESTS_WORKLOAD_WORKLOAD_MODEL_H_
#define TESTS_WORKLOAD_WORKLOAD_MODEL_H_

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace varnel::testing {

struct WorkloadOperation {
  enum class Kind {
    write,     // open(O_RDWR | O_CREAT), pwrite `bytes` at `offset`, close
    append,    // open(O_WRONLY | O_APPEND | O_CREAT), write `bytes`, close
    truncate,  // truncate(path, offset)
    rewrite,   // open(O_WRONLY | O_CREAT | O_TRUNC), write `bytes`, close
    create,    // open(O_WRONLY | O_CREAT | O_EXCL), write `bytes`, close
    rename,    // rename(path, target)
    replace,   // `bytes` written to the new file `temporary`, then rename(temporary, path)
    remove,    // unlink(path)
    fsync,     // open(O_RDWR), fsync, close
    check,     // reads the whole file and compares it with the model
    kill,      // kill -9 of the process serving the mount, then a restart
  };
  Kind kind = Kind::check;
  std::string path;  // relative to the mount: "f03.bin" or "Docs/g01.bin"
  std::string target;
  std::string temporary;
  std::int64_t offset = 0;  // write: where; truncate: the new size
  std::string bytes;
  bool fsync = false;  // the written file is fsynced before its close

  // One short line: "write Docs/g01.bin @1200 +300 fsync".
  std::string describe() const;
};

class WorkloadModel {
 public:
  // The folder made before the workload starts, beside the drive's root.
  static constexpr const char* kFolder = "Docs";

  // Every file path the workload uses (ten in the root, four in the folder).
  static const std::vector<std::string>& paths();

  // The content each existing file holds, by path.
  const std::map<std::string, std::string>& files() const { return files_; }

  // 0 when `operation` must succeed on the model's files, else the errno it must fail with.
  int expectedError(const WorkloadOperation& operation) const;

  // Records what `operation` saved; only for an operation that succeeded.
  void apply(const WorkloadOperation& operation);

 private:
  std::map<std::string, std::string> files_;
};

// Draws the next operation for the model's files. `index` names the operation (it makes the
// temporary names unique); kills are drawn only when `killsAllowed`.
WorkloadOperation drawOperation(std::mt19937_64& random, const WorkloadModel& model,
                                std::size_t index, bool killsAllowed);

}  // namespace varnel::testing

#endif  // TESTS_WORKLOAD_WORKLOAD_MODEL_H_
