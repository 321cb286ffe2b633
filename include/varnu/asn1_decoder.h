// The ASN.1 BER decoder: runs a decoding program over BER data, calling the program's
// actions on the pieces the caller keeps.
#pragma once

#include <stddef.h>

#include <varnu/asn1_ber_bytecode.h>
#include <varnu/types.h>

namespace varnu {

// 0 when the program completed with both stacks empty; an action's negative result;
// -EMSGSIZE for more than 65535 bytes of data; -EBADMSG for any decoding error.
[[nodiscard]] int asn1_ber_decoder(const asn1_program* decoder, void* context,
                                   const unsigned char* data, u32 datalen);

}  // namespace varnu
