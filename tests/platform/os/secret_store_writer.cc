// Saves one item of a FileSecretStore over and over, alternating between two contents of different
// sizes, until it is killed or has made `saves` saves. Usage: secret_store_writer <folder> [saves].
// For the crash-safety tests. Exits 1 (naming the error) when a save fails.

#include <cstdio>
#include <exception>
#include <string>

#include "Varnel/platform/os/secret_store.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: secret_store_writer <folder> [saves]\n");
    return 2;
  }
  const varnel::FileSecretStore store(argv[1]);
  const varnel::SecretItem item{"app.quillbox.auth", "tokens"};
  const varnel::Bytes first(200'000, 'a');
  const varnel::Bytes second(300'000, 'b');
  try {
    const unsigned long saves = argc == 3 ? std::stoul(argv[2]) : ~0UL;
    for (unsigned long i = 0; i < saves; ++i) store.save(item, i % 2 == 0 ? first : second);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "secret_store_writer: %s\n", error.what());
    return 1;
  }
  return 0;
}
