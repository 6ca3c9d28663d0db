// Varnel/platform/os/file_remover.h
//
// Removes files whose storage the system is slow to free. The blocks of a file are freed once its
// last name and its last open descriptor are gone, and for a large file that takes the file system
// a long time (hundreds of milliseconds for a GiB on some, longer with online discard). A remover
// takes the name away at once and leaves the freeing to a worker thread of its own: it opens the
// file by its name (without following a link and without opening it for reading or writing),
// unlinks the name, and closes that descriptor on the worker. To everyone else the file is gone
// when `remove` returns; only its disk space comes back a moment later.

#ifndef VARNEL_PLATFORM_OS_FILE_REMOVER_H_
#define VARNEL_PLATFORM_OS_FILE_REMOVER_H_

#include <filesystem>

#include "Varnel/platform/os/thread_pool.h"

namespace varnel {

// Thread-safe: `remove` may be called from any number of threads at once.
class FileRemover final {
 public:
  FileRemover();
  // Stops the worker; the storage of files it has not released yet is released on the
  // destroying thread.
  ~FileRemover();

  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;

  // Unlinks `path`: a symbolic link itself, never what it points to. Returns false, with errno
  // telling why, when there was no such name or it could not be removed (a folder, no right).
  bool remove(const std::filesystem::path& path);

 private:
  ThreadPool worker_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_FILE_REMOVER_H_
