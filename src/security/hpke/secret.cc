/*
 * Zeroes a SecretBytes buffer with OPENSSL_cleanse, a wipe the compiler cannot optimise away.
 */
#include "security/hpke/secret.h"

#include <openssl/crypto.h>

namespace corvane::hpke {

void SecretBytes::Wipe() {
  // An empty buffer, such as a moved-from one, has nothing to wipe.
  if (!bytes_.empty()) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
}

}  // namespace corvane::hpke
