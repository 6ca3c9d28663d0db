/*
 * Wipes memory with OPENSSL_cleanse, making no call for null or empty blocks.
 */
#include "Varnel/platform/openssl/secret_bytes.h"

#include <openssl/crypto.h>

namespace varnel {

void cleanseMemory(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace varnel
