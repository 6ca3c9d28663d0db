/*
 * Draws random file operations for a test and keeps an in-memory picture of what the files should
 * hold after them. drawOperation reads the model to choose paths and sizes that fit its present
 * state, but does not change it. expectedError then says whether the operation should succeed, and
 * apply carries its effect into the map of path to content. Only an operation with an expected
 * error of 0 belongs in apply, which does not check for itself. Each random choice comes from the
 * one generator passed in, so an added, removed or reordered draw changes everything drawn after
 * it.
 */
#include "tests/workload/workload_model.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace varnel::testing {
namespace {

using Kind = WorkloadOperation::Kind;

// How often each kind is drawn, out of the sum.
struct Weight {
  Kind kind;
  int weight;
};
// The weights add up to 100, or to 96 when kills are left out, so the other kinds become slightly
// more frequent then.
constexpr Weight kWeights[] = {
    {Kind::write, 18}, {Kind::append, 8},  {Kind::truncate, 8}, {Kind::rewrite, 12},
    {Kind::create, 4}, {Kind::rename, 14}, {Kind::replace, 14}, {Kind::remove, 6},
    {Kind::fsync, 4},  {Kind::check, 8},   {Kind::kill, 4},
};

const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::write:
      return "write";
    case Kind::append:
      return "append";
    case Kind::truncate:
      return "truncate";
    case Kind::rewrite:
      return "rewrite";
    case Kind::create:
      return "create";
    case Kind::rename:
      return "rename";
    case Kind::replace:
      return "replace";
    case Kind::remove:
      return "remove";
    case Kind::fsync:
      return "fsync";
    case Kind::check:
      return "check";
    case Kind::kill:
      return "kill";
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new kind without a name.
  return "?";
}

// Both ends are included, and `low` must not exceed `high`; callers therefore pass a count less
// one and rule out empty ranges first.
std::int64_t uniform(std::mt19937_64& random, std::int64_t low, std::int64_t high) {
  return std::uniform_int_distribution<std::int64_t>(low, high)(random);
}

bool chance(std::mt19937_64& random, double probability) {
  return std::bernoulli_distribution(probability)(random);
}

// Random bytes, so that any two writes differ and a byte out of place shows.
std::string randomBytes(std::mt19937_64& random, std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// A size for written content: mostly a few KiB, now and then a file whose upload takes a while.
std::int64_t contentSize(std::mt19937_64& random) {
  if (chance(random, 0.15)) return uniform(random, 60'000, 300'000);
  return uniform(random, 0, 12'000);
}

// A path of an existing file most of the time (when there is one), else any path.
std::string pickPath(std::mt19937_64& random, const WorkloadModel& model, double existing = 0.85) {
  const auto& files = model.files();
  // The test for emptiness comes first, since no files would give the range 0 to -1 below.
  if (!files.empty() && chance(random, existing)) {
    auto at = files.begin();
    std::advance(at, uniform(random, 0, static_cast<std::int64_t>(files.size()) - 1));
    return at->first;
  }
  // This list holds existing and missing files alike, so operations on a missing file do turn up
  // and exercise the error results.
  const auto& paths = WorkloadModel::paths();
  return paths[static_cast<std::size_t>(uniform(random, 0, std::ssize(paths) - 1))];
}

// A temporary name in the folder of `path`, as editors make them: either an ordinary hidden
// name, which is uploaded like any file, or one of the names that stay on this device.
std::string temporaryFor(std::mt19937_64& random, const std::string& path, std::size_t index) {
  // For "dir/g01.bin" and index 7 this gives "dir/~$g01.bin.7" or "dir/.g01.bin.7.tmp". The slash
  // stays with the folder part, so a path without a folder needs no special case.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = path.substr(folder.size());
  const std::string number = std::to_string(index);
  if (chance(random, 0.3)) return folder + "~$" + base + "." + number;
  return folder + "." + base + "." + number + ".tmp";
}

// Walks the table, taking each weight off the draw until it falls inside one. A draw of 20 passes
// write (18), leaves 2 and lands in append (8). Both loops must leave out the same kinds, or the
// draw would not match the ranges.
Kind drawKind(std::mt19937_64& random, bool killsAllowed) {
  int total = 0;
  for (const Weight& weight : kWeights) {
    if (weight.kind != Kind::kill || killsAllowed) total += weight.weight;
  }
  int draw = static_cast<int>(uniform(random, 0, total - 1));
  for (const Weight& weight : kWeights) {
    if (weight.kind == Kind::kill && !killsAllowed) continue;
    if (draw < weight.weight) return weight.kind;
    draw -= weight.weight;
  }
  return Kind::check;
}

}  // namespace

std::string WorkloadOperation::describe() const {
  std::string text = nameOf(kind);
  // A kill concerns no file, and drawOperation leaves its path empty.
  if (kind == Kind::kill) return text;
  text += " " + path;
  switch (kind) {
    case Kind::write:
      text += " @" + std::to_string(offset) + " +" + std::to_string(bytes.size());
      break;
    case Kind::truncate:
      text += " to " + std::to_string(offset);
      break;
    case Kind::append:
    case Kind::rewrite:
    case Kind::create:
      text += " +" + std::to_string(bytes.size());
      break;
    case Kind::rename:
      text += " -> " + target;
      break;
    case Kind::replace:
      text += " +" + std::to_string(bytes.size()) + " via " + temporary;
      break;
    default:
      break;
  }
  // A write of 20 bytes at offset 100 reads "write f03.bin @100 +20 fsync" when the flag is set;
  // contents are given by size only.
  if (fsync) text += " fsync";
  return text;
}

const std::vector<std::string>& WorkloadModel::paths() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> names;
    for (int index = 0; index < 10; ++index) names.push_back("f0" + std::to_string(index) + ".bin");
    for (int index = 0; index < 4; ++index) {
      names.push_back(std::string(kFolder) + "/g0" + std::to_string(index) + ".bin");
    }
    return names;
  }();
  return all;
}

// Write, append, rewrite and replace fall to the default because they make a missing file
// themselves.
int WorkloadModel::expectedError(const WorkloadOperation& operation) const {
  const bool exists = files_.contains(operation.path);
  switch (operation.kind) {
    case Kind::truncate:
    case Kind::rename:
    case Kind::remove:
    case Kind::fsync:
    case Kind::check:
      return exists ? 0 : ENOENT;
    case Kind::create:
      return exists ? EEXIST : 0;
    default:
      return 0;
  }
}

void WorkloadModel::apply(const WorkloadOperation& operation) {
  switch (operation.kind) {
    case Kind::write: {
      std::string& content = files_[operation.path];
      const auto end = static_cast<std::size_t>(operation.offset) + operation.bytes.size();
      // A write past the end leaves a gap of zeros: 4 bytes at offset 15 of a 10-byte file give 19
      // bytes, with 10 to 14 zero.
      if (content.size() < end) content.resize(end, '\0');
      std::copy(operation.bytes.begin(), operation.bytes.end(),
                content.begin() + static_cast<std::ptrdiff_t>(operation.offset));
      break;
    }
    case Kind::append:
      files_[operation.path] += operation.bytes;
      break;
    case Kind::truncate:
      // Growing fills with zeros. On a missing path the lookup would add an empty file, hence the
      // need for expectedError first.
      files_[operation.path].resize(static_cast<std::size_t>(operation.offset), '\0');
      break;
    case Kind::rewrite:
    case Kind::create:
    case Kind::replace:
      // The temporary name of a replace never enters the model; only the final content does.
      files_[operation.path] = operation.bytes;
      break;
    case Kind::rename: {
      // The content is moved out before the erase destroys its entry. A missing source makes `at`
      // throw, and a file already at the target loses its content.
      std::string content = std::move(files_.at(operation.path));
      files_.erase(operation.path);
      files_[operation.target] = std::move(content);
      break;
    }
    case Kind::remove:
      files_.erase(operation.path);
      break;
    case Kind::fsync:
    case Kind::check:
    case Kind::kill:
      break;
  }
}

WorkloadOperation drawOperation(std::mt19937_64& random, const WorkloadModel& model,
                                std::size_t index, bool killsAllowed) {
  WorkloadOperation operation;
  operation.kind = drawKind(random, killsAllowed);
  if (operation.kind == Kind::kill) return operation;
  operation.path = pickPath(random, model);
  // A missing file counts as size 0, so the ranges below stay valid for it.
  auto existingSize = [&] {
    auto file = model.files().find(operation.path);
    return file == model.files().end() ? std::int64_t{0} : std::ssize(file->second);
  };
  switch (operation.kind) {
    case Kind::write: {
      const std::int64_t size = existingSize();
      // For a file of 5000 bytes, one draw in ten starts at 5001 to 25000 and leaves a gap; the
      // others start at 0 to 5000, where 5000 extends the file without one.
      operation.offset =
          chance(random, 0.1) ? size + uniform(random, 1, 20'000) : uniform(random, 0, size);
      operation.bytes = randomBytes(
          random, chance(random, 0.1) ? uniform(random, 20'000, 80'000) : uniform(random, 1, 6000));
      operation.fsync = chance(random, 0.25);
      break;
    }
    case Kind::append:
      operation.bytes = randomBytes(random, uniform(random, 1, 10'000));
      operation.fsync = chance(random, 0.25);
      break;
    case Kind::truncate: {
      const std::int64_t size = existingSize();
      operation.offset =
          chance(random, 0.5) ? uniform(random, 0, size) : size + uniform(random, 1, 30'000);
      break;
    }
    case Kind::rewrite:
    case Kind::create:
      operation.bytes = randomBytes(random, contentSize(random));
      operation.fsync = chance(random, 0.25);
      break;
    case Kind::rename:
      // Over another file most of the time, else to a free name; now and then across folders.
      do {
        // Repeats until the names differ. It ends even when the source is the only file, as three
        // draws in ten choose from the full list of paths.
        operation.target = pickPath(random, model, 0.7);
      } while (operation.target == operation.path);
      break;
    case Kind::replace:
      operation.bytes = randomBytes(random, contentSize(random));
      operation.temporary = temporaryFor(random, operation.path, index);
      operation.fsync = chance(random, 0.5);
      break;
    default:
      break;
  }
  return operation;
}

}  // namespace varnel::testing
