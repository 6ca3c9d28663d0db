// Tolvane/directory_stream.h
//
// A folder's listing as the C library reads it (a DIR stream), closed with its owner.

#ifndef TOLVANE_DIRECTORY_STREAM_H_
#define TOLVANE_DIRECTORY_STREAM_H_

#include <dirent.h>

#include <memory>

namespace tolvane {

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Owns a stream from opendir() or fdopendir() (which then owns its descriptor as well).
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

}  // namespace tolvane

#endif  // TOLVANE_DIRECTORY_STREAM_H_
