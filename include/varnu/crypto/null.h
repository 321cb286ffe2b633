// The null algorithms' shared transform: a synchronous "ecb(cipher_null)" that copies between
// two scatterlists through the symmetric key cipher interface.
#pragma once

#include <varnu/crypto/skcipher.h>

namespace varnu {

// The shared transform, or an error; every success is matched by one put.
[[nodiscard]] skcipher_transform* crypto_get_default_null_skcipher();
void crypto_put_default_null_skcipher();

}  // namespace varnu
