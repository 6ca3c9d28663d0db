// Posts one folder-refresh request from a process of its own, as another process of the product
// does: folder_refresh_post <queue folder> <path>... Exits 0 when the request was written and
// posted, 1 (with the reason on stderr) when it was not.

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/filesystem/folder_refresh.h"
#include "Varnel/store/darwin_notifier.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: folder_refresh_post <queue folder> <path>...\n";
    return 2;
  }
  std::vector<std::string> paths(argv + 2, argv + argc);
  try {
    varnel::FolderRefresh::post(paths, argv[1],
                                [](std::string_view name) { varnel::DarwinNotifier::post(name); });
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
  return 0;
}
