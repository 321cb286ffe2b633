// BER decoding by program. All state lives in this frame: two fixed stacks of ten entries
// (open constructed elements, subprogram returns) and the positions. The data is at most
// 65535 bytes, which is why 16-bit stack entries suffice.
#include <varnu/asn1_decoder.h>

#include <varnu/errno.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

// Bytes taken by each instruction, opcode included; zero marks an opcode that the main loop
// rejects. The lengths must agree with the operands read below: a repeating end op with an action
// reads a jump target at pc + 1 and an action index at pc + 2, so it needs 3.
constexpr unsigned char asn1_op_lengths[ASN1_OP__NR] = {
    2, 2, 3, 3, 3, 3, 0, 0,  // 0x00..0x07
    1, 1, 2, 2, 0, 0, 0, 0,  // 0x08..0x0f
    0, 2, 0, 3, 0, 3, 0, 0,  // 0x10..0x17
    1, 1, 2, 2,              // 0x18..0x1b
    1, 1, 2, 2,              // 0x1c..0x1f
    1, 1, 2, 2, 2, 2, 3, 3,  // 0x20..0x27
    1,                       // 0x28
};

constexpr unsigned FLAG_INDEFINITE = 0x01;
// Set by a match and by a subprogram's return. Conditional match ops are stepped over while it is
// set, which is how a list of alternatives stops at its first hit.
constexpr unsigned FLAG_MATCHED = 0x02;
// Set by ASN1_OP_RETURN but not by a plain match, so ASN1_OP_MAYBE_ACT acts after a subprogram
// that really ran.
constexpr unsigned FLAG_LAST_MATCHED = 0x04;

constexpr unsigned NR_CONS_STACK = 10;
constexpr unsigned NR_JUMP_STACK = 10;

constexpr unsigned char ASN1_CONS_BIT = 0x20;
constexpr unsigned char ASN1_LONG_TAG = 0x1f;
constexpr unsigned char ASN1_INDEFINITE_LENGTH = 0x80;

// Finds the end of an indefinite-length element that is not entered: walks nested elements
// until the end-of-contents marker that closes it. Returns the contents' length including
// that marker, or -EBADMSG.
long asn1_find_indefinite_length(const unsigned char* data, size_t limit, size_t start)
{
    size_t dp = start;
    // The element being measured counts as open, so its own marker brings the depth to zero. For
    // contents 02 01 05 00 00 the integer moves dp to 3, the marker moves it to 5, and 5 is
    // returned.
    unsigned depth = 1;

    for (;;) {
        // dp never passes limit, so the subtraction cannot wrap. Two bytes cover a tag with its
        // length, or both bytes of the marker.
        if (limit - dp < 2)
            return -EBADMSG;
        unsigned char tag = data[dp++];
        if (tag == 0) {
            if (data[dp++] != 0)
                return -EBADMSG;  // end-of-contents is two zero bytes
            if (--depth == 0)
                return long(dp - start);
            continue;
        }
        if ((tag & ASN1_LONG_TAG) == ASN1_LONG_TAG) {
            unsigned char b;
            do {
                // Two bytes must be left, not one, so that a length byte still follows the last
                // byte of the tag.
                if (limit - dp < 2)
                    return -EBADMSG;
                b = data[dp++];
            } while (b & 0x80);
        }

        size_t len = data[dp++];
        if (len <= 0x7f) {
            // short form
        } else if (len == ASN1_INDEFINITE_LENGTH) {
            if (!(tag & ASN1_CONS_BIT))
                return -EBADMSG;  // only constructed elements may be indefinite
            depth++;
            continue;
        } else {
            size_t n = len & 0x7f;
            if (n > 3 || n > limit - dp)
                return -EBADMSG;
            // The length bytes are big-endian: after 82, the bytes 01 00 take len from 0 to 1 to
            // 256.
            len = 0;
            for (; n > 0; n--)
                len = (len << 8) | data[dp++];
        }
        if (len > limit - dp)
            return -EBADMSG;
        dp += len;
    }
}

}  // namespace

// Runs the program until ASN1_OP_COMPLETE or an error. Match ops advance dp and record the element
// in tag, hdr, tdp and len; later action ops use that record, and end ops point tdp, len and hdr
// at the element they close. Actions run as they are reached, so a decode that fails late may
// already have changed what `context` refers to.
int asn1_ber_decoder(const asn1_program* decoder, void* context, const unsigned char* data,
                     u32 datalen)
{
    const unsigned char* machine = decoder->program;
    const size_t machlen = decoder->program_length;
    const asn1_action_fn* actions = decoder->actions;

    size_t pc = 0, dp = 0, tdp = 0, len = 0, hdr = 0;
    // The end of the innermost open element of definite length, or of the whole data. Entering an
    // element narrows it and the end op restores it, so contents cannot run past their parent.
    size_t limit = datalen;
    unsigned char tag = 0;
    unsigned flags = 0;

    u16 cons_dp_stack[NR_CONS_STACK];
    u8 cons_hdrlen_stack[NR_CONS_STACK];
    // Zero is free to serve as that mark: a limit saved here had room for a two-byte header, so it
    // is at least 2.
    u16 cons_limit_stack[NR_CONS_STACK];  // 0: the element has an indefinite length
    unsigned csp = 0;
    // Return positions are one byte wide, like the jump operands, so jumps and returns can only
    // land in the first 256 bytes of a program.
    u8 jump_stack[NR_JUMP_STACK];
    unsigned jsp = 0;

    if (datalen > 65535)
        return -EMSGSIZE;
    if (machlen == 0)
        return -EBADMSG;

    for (;;) {
        if (pc >= machlen)
            return -EBADMSG;
        unsigned char op = machine[pc];
        size_t oplen = op < ASN1_OP__NR ? asn1_op_lengths[op] : 0;
        // Checked once here so that the operand reads at pc + 1 and pc + 2 stay inside the
        // program.
        if (pc + oplen > machlen)
            return -EBADMSG;
        if (oplen == 0) {
            printk(KERN_ERR "ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", op, pc);
            return -EBADMSG;
        }

        if (op <= ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP) {
            // Element-reading ops.
            if (((op & ASN1_OP_MATCH__COND) && (flags & FLAG_MATCHED)) ||
                ((op & ASN1_OP_MATCH__SKIP) && dp == limit)) {
                // FLAG_MATCHED is left as it was, so the remaining alternatives are stepped over
                // too, while a following ASN1_OP_MAYBE_ACT finds nothing to act on.
                flags &= ~FLAG_LAST_MATCHED;
                pc += oplen;
                continue;
            }

            // Cleared only after the test above has read it. If the tag then differs, the flags
            // stay zero and the next alternative gets its turn.
            flags = 0;
            hdr = 2;
            if (limit - dp < 2)
                return -EBADMSG;
            unsigned char dtag = data[dp];
            if ((dtag & ASN1_LONG_TAG) == ASN1_LONG_TAG)
                return -EBADMSG;  // multi-byte tags are never matched

            const bool any = op & ASN1_OP_MATCH__ANY;
            unsigned char want = any ? 0 : machine[pc + 1];
            if (!any) {
                // An operand 0x30 thus accepts 0x30 and 0x10, but an operand 0x02 does not accept
                // 0x22.
                unsigned char diff = dtag ^ want;
                // A constructed operand also accepts the primitive form of the same tag.
                if (diff && !((want & ASN1_CONS_BIT) && diff == ASN1_CONS_BIT)) {
                    tag = dtag;
                    if (op & ASN1_OP_MATCH__SKIP) {
                        // dp has not moved, so the next instruction looks at the same element.
                        pc += oplen;
                        continue;
                    }
                    return -EBADMSG;
                }
            }

            size_t elen = data[dp + 1];
            if (elen <= 0x7f) {
                if (elen > limit - (dp + 2))
                    return -EBADMSG;
            } else if (elen == ASN1_INDEFINITE_LENGTH) {
                if (!(dtag & ASN1_CONS_BIT) || limit - (dp + 2) < 2)
                    return -EBADMSG;
                flags |= FLAG_INDEFINITE;
            } else {
                size_t n = elen & 0x7f;
                if (n > 2 || n > limit - (dp + 2))
                    return -EBADMSG;
                elen = 0;
                for (size_t k = 0; k < n; k++)
                    elen = (elen << 8) | data[dp + 2 + k];
                // For the header 30 82 01 00, elen is 256 and hdr becomes 4.
                hdr += n;
                if (elen > limit - (dp + hdr))
                    return -EBADMSG;
            }

            flags |= FLAG_MATCHED;
            tag = dtag;
            tdp = dp + hdr;
            len = elen;

            // An entered element has its contents matched by the following instructions up to an
            // end op; the others are consumed whole.
            const bool entered = !any && (want & ASN1_CONS_BIT);
            if (entered) {
                if (csp >= NR_CONS_STACK)
                    return -EBADMSG;
                cons_dp_stack[csp] = u16(tdp);
                cons_hdrlen_stack[csp] = u8(hdr);
                if (flags & FLAG_INDEFINITE) {
                    cons_limit_stack[csp] = 0;
                } else {
                    cons_limit_stack[csp] = u16(limit);
                    limit = tdp + len;
                }
                csp++;
            }

            dp = tdp;

            if (op & ASN1_OP_MATCH__JUMP) {
                if (jsp >= NR_JUMP_STACK)
                    return -EBADMSG;
                jump_stack[jsp++] = u8(pc + oplen);
                pc = machine[pc + 2];
                continue;
            }

            // The real length has to be found before the action or the skip below can use it. It
            // includes the end marker, so dp lands behind the marker.
            if (!entered && (flags & FLAG_INDEFINITE)) {
                long l = asn1_find_indefinite_length(data, limit, tdp);
                if (l < 0)
                    return int(l);
                len = size_t(l);
            }
            if (op & ASN1_OP_MATCH__ACT) {
                unsigned char act = any ? machine[pc + 1] : machine[pc + 2];
                int ret = actions[act](context, hdr, tag, data + dp, len);
                if (ret < 0)
                    return ret;
            }
            // After entering, dp stays at the first byte of the contents, ready for the first
            // child.
            if (!entered)
                dp += len;
            pc += oplen;
            continue;
        }

        switch (op) {
        case ASN1_OP_COND_FAIL:
            if (!(flags & FLAG_MATCHED))
                return -EBADMSG;
            pc += oplen;
            break;

        case ASN1_OP_COMPLETE:
            if (jsp != 0 || csp != 0) {
                printk(KERN_ERR "ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n",
                       jsp, csp);
                return -EBADMSG;
            }
            return 0;

        case ASN1_OP_MAYBE_ACT:
            if (!(flags & FLAG_LAST_MATCHED)) {
                pc += oplen;
                break;
            }
            [[fallthrough]];
        case ASN1_OP_ACT: {
            // Uses tdp rather than dp: dp may already be behind the element the action is meant
            // for.
            int ret = actions[machine[pc + 1]](context, hdr, tag, data + tdp, len);
            if (ret < 0)
                return ret;
            pc += oplen;
            break;
        }

        case ASN1_OP_RETURN:
            if (jsp == 0)
                return -EBADMSG;
            pc = jump_stack[--jsp];
            // The subprogram's own matches may have cleared the flags; its caller must see the
            // jump as a match.
            flags |= FLAG_MATCHED | FLAG_LAST_MATCHED;
            break;

        default: {
            // End ops 0x20..0x27.
            if ((op & ASN1_OP_END__MATCHED) && !(op & ASN1_OP_END__REPEAT) &&
                !(flags & FLAG_MATCHED))
                return -EBADMSG;
            if (csp == 0)
                return -EBADMSG;
            // The entry is popped only once the element is really closed, since another round
            // still needs it.
            unsigned top = csp - 1;
            size_t saved_limit = cons_limit_stack[top];
            const bool repeat = op & ASN1_OP_END__REPEAT;

            if (saved_limit != 0) {
                if (dp < limit) {
                    if (!repeat)
                        return -EBADMSG;
                    pc = machine[pc + 1];  // another round of the element's contents
                    break;
                }
                if (dp > limit)
                    return -EBADMSG;
                tdp = cons_dp_stack[top];
                // Must be computed before limit goes back to the enclosing element's end.
                len = limit - tdp;
                limit = saved_limit;
            } else {
                if (limit - dp < 2)
                    return -EBADMSG;
                if (data[dp] != 0) {
                    if (!repeat)
                        return -EBADMSG;  // the end-of-contents marker is missing
                    pc = machine[pc + 1];
                    break;
                }
                if (data[dp + 1] != 0)
                    return -EBADMSG;
                tdp = cons_dp_stack[top];
                // Here the end marker is left out of the length, unlike for an indefinite element
                // that was not entered.
                len = dp - tdp;
                dp += 2;
            }
            hdr = cons_hdrlen_stack[top];
            csp = top;

            if (op & ASN1_OP_END__ACT) {
                unsigned char act = repeat ? machine[pc + 2] : machine[pc + 1];
                // Tags are not kept on the stack, so the action gets 0 in place of the closed
                // element's tag.
                int ret = actions[act](context, hdr, 0, data + tdp, len);
                if (ret < 0)
                    return ret;
            }
            pc += oplen;
            break;
        }
        }
    }
}

}  // namespace varnu
