// The BER decoder over untrusted data, run by a few small decoding programs that together use
// every kind of step: matches with and without actions, optional and conditional elements,
// subprograms, repeats and "any" elements. The first input byte picks the program; the data
// sits in a block of exactly its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/asn1_decoder.h>

using namespace varnu;

namespace {

int act(void* context, size_t hdrlen, unsigned char tag, const void* value, size_t vlen)
{
    // Touch every byte handed over, so that a value past the data is reported.
    auto* v = static_cast<const unsigned char*>(value);
    unsigned sum = 0;
    for (size_t i = 0; i < vlen; i++)
        sum += v[i];
    *static_cast<unsigned*>(context) += sum + unsigned(hdrlen) + tag;
    return 0;
}

int refuse(void*, size_t, unsigned char, const void*, size_t) { return -22; }

const asn1_action_fn actions[] = {act, act, act, refuse};

// SEQUENCE { INTEGER -> 1, INTEGER -> 0 }
const unsigned char key[] = {0x00, 0x30, 0x02, 0x02, 0x01, 0x02, 0x02, 0x00, 0x20, 0x1d};
// SEQUENCE OF INTEGER -> 0, the end acting with 2
const unsigned char seq_of[] = {0x00, 0x30, 0x02, 0x02, 0x00, 0x26, 0x02, 0x02, 0x1d};
// [optional] BOOLEAN -> 0, OCTET STRING or (conditionally) NULL, any element, optional
const unsigned char choice[] = {0x03, 0x01, 0x00, 0x03, 0x04, 0x01, 0x13, 0x05, 0x02,
                                0x09, 0x1d};
// SEQUENCE { SET (a subprogram) { OID -> 0, any -> 1 optional }, OCTET STRING optional }
const unsigned char nested[] = {0x00, 0x30, 0x04, 0x31, 0x09, 0x01, 0x04, 0x20, 0x1d,
                                0x02, 0x06, 0x00, 0x0b, 0x01, 0x20, 0x28};
// an action that fails
const unsigned char failing[] = {0x0a, 0x03, 0x1d};

struct program {
    const unsigned char* code;
    u32 len;
};
const program programs[] = {
    {key, sizeof(key)},       {seq_of, sizeof(seq_of)}, {choice, sizeof(choice)},
    {nested, sizeof(nested)}, {failing, sizeof(failing)},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const program& p = programs[data[0] % (sizeof(programs) / sizeof(programs[0]))];
    asn1_program prog = {p.code, p.len, actions};
    size_t len = size - 1;
    auto* copy = static_cast<unsigned char*>(std::malloc(len ? len : 1));
    memcpy(copy, data + 1, len);
    unsigned sum = 0;
    (void)asn1_ber_decoder(&prog, &sum, copy, u32(len));
    std::free(copy);
    return 0;
}
