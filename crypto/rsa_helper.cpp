// RSA's key grammars for the BER decoder: RSAPublicKey and RSAPrivateKey of PKCS#1 (without
// the multi-prime extension). The actions check each INTEGER's place and length and keep a
// pointer to its contents, leading zero byte included.
#include <varnu/asn1_decoder.h>
#include <varnu/crypto/rsa.h>
#include <varnu/errno.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Turns a DER key blob into a set of pointers and lengths without copying any number. A parse
// function clears the caller's record and hands it to the BER decoder as context; the decoder
// follows a small byte program and calls an action at each INTEGER that matters. The modulus
// action must run first, since the length it stores bounds every later field, and both programs
// keep that order. The stored pointers lead into the blob, so the blob must stay in place while
// the record is in use.
inline rsa_key_fields* fields_of(void* context) { return static_cast<rsa_key_fields*>(context); }

// Takes any nonempty length, because this is the value the others are measured against. Whether
// the size is one RSA supports is decided later, once the number has been read.
int rsa_take_modulus(void* context, size_t hdrlen, unsigned char tag, const void* value, size_t vlen)
{
    rsa_key_fields* key = fields_of(context);
    if (!value || !vlen)
        return -EINVAL;
    key->n = static_cast<const u8*>(value);
    key->n_sz = u32(vlen);
    return 0;
}

// A field no longer than the modulus's, which must come first.
int rsa_take_field(void* context, const void* value, size_t vlen, const u8* rsa_key_fields::*field,
                   u32 rsa_key_fields::*size, bool after_modulus)
{
    // The bound counts content bytes, sign byte included: a 2048-bit modulus with its top bit set
    // takes 257 bytes, so the other fields may have up to 257. Before the modulus n_sz is 0, so
    // any nonempty value exceeds it and is refused even with after_modulus false.
    rsa_key_fields* key = fields_of(context);
    if (!value || (after_modulus && !key->n_sz) || !vlen || vlen > key->n_sz)
        return -EINVAL;
    key->*field = static_cast<const u8*>(value);
    key->*size = u32(vlen);
    return 0;
}

int rsa_take_public_exponent(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    return rsa_take_field(context, value, vlen, &rsa_key_fields::e, &rsa_key_fields::e_sz, true);
}

int rsa_take_private_exponent(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    return rsa_take_field(context, value, vlen, &rsa_key_fields::d, &rsa_key_fields::d_sz, true);
}

int rsa_take_prime1(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    return rsa_take_field(context, value, vlen, &rsa_key_fields::p, &rsa_key_fields::p_sz, false);
}

int rsa_take_prime2(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    return rsa_take_field(context, value, vlen, &rsa_key_fields::q, &rsa_key_fields::q_sz, false);
}

int rsa_take_exponent1(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    return rsa_take_field(context, value, vlen, &rsa_key_fields::dp, &rsa_key_fields::dp_sz, false);
}

int rsa_take_exponent2(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    return rsa_take_field(context, value, vlen, &rsa_key_fields::dq, &rsa_key_fields::dq_sz, false);
}

int rsa_take_coefficient(void* context, size_t, unsigned char, const void* value, size_t vlen)
{
    return rsa_take_field(context, value, vlen, &rsa_key_fields::qinv, &rsa_key_fields::qinv_sz, false);
}

constexpr unsigned char SEQUENCE = 0x30;
constexpr unsigned char INTEGER = 0x02;

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
const unsigned char rsa_pub_key_program[] = {
    ASN1_OP_MATCH, SEQUENCE,
    ASN1_OP_MATCH_ACT, INTEGER, 1,
    ASN1_OP_MATCH_ACT, INTEGER, 0,
    ASN1_OP_END,
    ASN1_OP_COMPLETE,
};
// The operand after each ASN1_OP_MATCH_ACT INTEGER is an index into this table, so 1 runs the
// modulus action and 0 the exponent's. Reordering the table means renumbering the program.
const asn1_action_fn rsa_pub_key_actions[] = {rsa_take_public_exponent, rsa_take_modulus};
static_assert(sizeof(rsa_pub_key_program) == 10);

// RSAPrivateKey ::= SEQUENCE { version, modulus, publicExponent, privateExponent, prime1,
//                              prime2, exponent1, exponent2, coefficient }, all INTEGER
const unsigned char rsa_priv_key_program[] = {
    ASN1_OP_MATCH, SEQUENCE,
    ASN1_OP_MATCH, INTEGER,
    ASN1_OP_MATCH_ACT, INTEGER, 4,
    ASN1_OP_MATCH_ACT, INTEGER, 3,
    ASN1_OP_MATCH_ACT, INTEGER, 0,
    ASN1_OP_MATCH_ACT, INTEGER, 5,
    ASN1_OP_MATCH_ACT, INTEGER, 6,
    ASN1_OP_MATCH_ACT, INTEGER, 1,
    ASN1_OP_MATCH_ACT, INTEGER, 2,
    ASN1_OP_MATCH_ACT, INTEGER, 7,
    ASN1_OP_END,
    ASN1_OP_COMPLETE,
};
// Read through these indices, the program's 4, 3, 0, 5, 6, 1, 2, 7 gives the order of the grammar
// above. The version has no action: only its tag is matched.
const asn1_action_fn rsa_priv_key_actions[] = {
    rsa_take_private_exponent, rsa_take_exponent1, rsa_take_exponent2, rsa_take_public_exponent,
    rsa_take_modulus,          rsa_take_prime1,    rsa_take_prime2,    rsa_take_coefficient,
};
// Two plain matches of 2 bytes, eight matches with an action of 3 bytes, and two closing opcodes:
// 4 + 24 + 2 = 30.
static_assert(sizeof(rsa_priv_key_program) == 30);

const asn1_program rsa_pub_key_decoder = {rsa_pub_key_program, sizeof(rsa_pub_key_program), rsa_pub_key_actions};
const asn1_program rsa_priv_key_decoder = {rsa_priv_key_program, sizeof(rsa_priv_key_program), rsa_priv_key_actions};

}  // namespace

// Clearing the record first makes n_sz 0, which the order check relies on, and leaves the private
// fields null after a public key. After an error the record may be partly filled.
int rsa_parse_pub_key(rsa_key_fields* fields, const void* key, unsigned keylen)
{
    *fields = {};
    return asn1_ber_decoder(&rsa_pub_key_decoder, fields, static_cast<const unsigned char*>(key), keylen);
}

int rsa_parse_priv_key(rsa_key_fields* fields, const void* key, unsigned keylen)
{
    *fields = {};
    return asn1_ber_decoder(&rsa_priv_key_decoder, fields, static_cast<const unsigned char*>(key), keylen);
}

}  // namespace varnu
