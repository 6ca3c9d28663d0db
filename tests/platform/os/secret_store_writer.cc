// Saves one item of a FileSecretStore over and over, alternating between two contents of different
// sizes, until it is killed. Usage: secret_store_writer <folder>. For the crash-safety test.

#include <cstdio>
#include <exception>

#include "Varnel/platform/os/secret_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: secret_store_writer <folder>\n");
    return 2;
  }
  const varnel::FileSecretStore store(argv[1]);
  const varnel::SecretItem item{"app.quillbox.auth", "tokens"};
  const varnel::Bytes first(200'000, 'a');
  const varnel::Bytes second(300'000, 'b');
  try {
    for (unsigned long i = 0;; ++i) store.save(item, i % 2 == 0 ? first : second);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "secret_store_writer: %s\n", error.what());
    return 1;
  }
}
