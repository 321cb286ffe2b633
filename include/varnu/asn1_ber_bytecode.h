// The ASN.1 BER decoding program: opcodes and the program record callers pass to the decoder.
#pragma once

#include <stddef.h>

#include <varnu/types.h>

namespace varnu {

// An action on a piece of the data: (context, header length, tag, value, value length);
// negative stops decoding with that result.
using asn1_action_fn = int (*)(void* context, size_t hdrlen, unsigned char tag, const void* value,
                               size_t vlen);

struct asn1_program {
    const unsigned char* program;
    u32 program_length;
    const asn1_action_fn* actions;  // indexed by the program's action operands; no count
};

// Bits of the element-reading opcodes 0x00..0x1b.
constexpr unsigned char ASN1_OP_MATCH__SKIP = 0x01;  // optional
constexpr unsigned char ASN1_OP_MATCH__ACT = 0x02;   // call an action on the element
constexpr unsigned char ASN1_OP_MATCH__JUMP = 0x04;  // call a subprogram after the match
constexpr unsigned char ASN1_OP_MATCH__ANY = 0x08;   // any tag, never entered
constexpr unsigned char ASN1_OP_MATCH__COND = 0x10;  // skipped when the last match succeeded

// Bits of the end opcodes 0x20..0x27.
constexpr unsigned char ASN1_OP_END__MATCHED = 0x01;  // 0x21, 0x25: fail unless matched
constexpr unsigned char ASN1_OP_END__REPEAT = 0x02;
constexpr unsigned char ASN1_OP_END__ACT = 0x04;

enum asn1_opcode : unsigned char {
    ASN1_OP_MATCH = 0x00,                     // tag
    ASN1_OP_MATCH_OR_SKIP = 0x01,             // tag
    ASN1_OP_MATCH_ACT = 0x02,                 // tag, action
    ASN1_OP_MATCH_ACT_OR_SKIP = 0x03,         // tag, action
    ASN1_OP_MATCH_JUMP = 0x04,                // tag, target
    ASN1_OP_MATCH_JUMP_OR_SKIP = 0x05,        // tag, target
    ASN1_OP_MATCH_ANY = 0x08,
    ASN1_OP_MATCH_ANY_OR_SKIP = 0x09,
    ASN1_OP_MATCH_ANY_ACT = 0x0a,             // action
    ASN1_OP_MATCH_ANY_ACT_OR_SKIP = 0x0b,     // action
    ASN1_OP_COND_MATCH_OR_SKIP = 0x11,        // tag
    ASN1_OP_COND_MATCH_ACT_OR_SKIP = 0x13,    // tag, action
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP = 0x15,   // tag, target
    ASN1_OP_COND_MATCH_ANY = 0x18,
    ASN1_OP_COND_MATCH_ANY_OR_SKIP = 0x19,
    ASN1_OP_COND_MATCH_ANY_ACT = 0x1a,        // action
    ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP = 0x1b,  // action
    ASN1_OP_COND_FAIL = 0x1c,
    ASN1_OP_COMPLETE = 0x1d,
    ASN1_OP_ACT = 0x1e,                       // action
    ASN1_OP_MAYBE_ACT = 0x1f,                 // action
    ASN1_OP_END = 0x20,
    ASN1_OP_END_MATCHED = 0x21,
    ASN1_OP_END_OR_REPEAT = 0x22,             // target
    ASN1_OP_END_OR_REPEAT_2 = 0x23,           // target
    ASN1_OP_END_ACT = 0x24,                   // action
    ASN1_OP_END_ACT_MATCHED = 0x25,           // action
    ASN1_OP_END_ACT_OR_REPEAT = 0x26,         // target, action
    ASN1_OP_END_ACT_OR_REPEAT_2 = 0x27,       // target, action
    ASN1_OP_RETURN = 0x28,
    ASN1_OP__NR = 0x29,
};

}  // namespace varnu
