// The PTP classifier: a fixed classic filter program run on a frame from its link-layer
// header. Event messages go to UDP port 319 over IPv4 or IPv6 (not in fragments), or
// directly over Ethernet (type 0x88f7) with bit 3 of the message type clear; each may sit
// behind one 802.1Q tag. The answer is the transport's bits with the version from the PTP
// header's second byte, or 0.
#include <varnu/ptp_classify.h>

#include <varnu/bug.h>
#include <varnu/filter.h>
#include <varnu/kernel.h>

namespace varnu {

namespace {

bpf_prog* ptp_insns;

const ::classic_insn ptp_filter[] = {
    {CL_LD_H_ABS, 0, 0, 12},  // Ethernet type
    {CL_JEQ_K, 4, 0, 0x800},
    {CL_JEQ_K, 15, 0, 0x86dd},
    {CL_JEQ_K, 23, 0, 0x8100},
    {CL_JEQ_K, 54, 0, 0x88f7},
    {CL_RET_K, 0, 0, 0},
    {CL_LD_B_ABS, 0, 0, 23},  // IP protocol
    {CL_JEQ_K, 0, 9, 17},
    {CL_LD_H_ABS, 0, 0, 20},  // fragment offset
    {CL_JSET_K, 7, 0, 0x1fff},
    {CL_LDX_MSH, 0, 0, 14},  // IP header length
    {CL_LD_H_IND, 0, 0, 16},  // UDP destination port
    {CL_JEQ_K, 0, 4, PTP_EVENT_PORT},
    {CL_LD_H_IND, 0, 0, 22},  // PTP version word
    {CL_AND_K, 0, 0, 0xf},
    {CL_OR_K, 0, 0, 0x10},
    {CL_RET_A, 0, 0, 0},
    {CL_RET_K, 0, 0, 0},
    {CL_LD_B_ABS, 0, 0, 20},  // next header
    {CL_JEQ_K, 0, 6, 17},
    {CL_LD_H_ABS, 0, 0, 56},  // UDP destination port
    {CL_JEQ_K, 0, 4, PTP_EVENT_PORT},
    {CL_LD_H_ABS, 0, 0, 62},  // PTP version word
    {CL_AND_K, 0, 0, 0xf},
    {CL_OR_K, 0, 0, 0x20},
    {CL_RET_A, 0, 0, 0},
    {CL_RET_K, 0, 0, 0},
    {CL_LD_H_ABS, 0, 0, 16},  // inner Ethernet type
    {CL_JEQ_K, 2, 0, 0x88f7},
    {CL_JEQ_K, 8, 0, 0x800},
    {CL_JEQ_K, 19, 6, 0x86dd},
    {CL_LD_B_ABS, 0, 0, 18},  // message type
    {CL_JSET_K, 4, 0, 8},
    {CL_LD_H_ABS, 0, 0, 18},  // PTP version word
    {CL_AND_K, 0, 0, 0xf},
    {CL_OR_K, 0, 0, 0xc0},
    {CL_RET_A, 0, 0, 0},
    {CL_RET_K, 0, 0, 0},
    {CL_LD_B_ABS, 0, 0, 27},  // IP protocol
    {CL_JEQ_K, 0, 9, 17},
    {CL_LD_H_ABS, 0, 0, 24},  // fragment offset
    {CL_JSET_K, 7, 0, 0x1fff},
    {CL_LDX_MSH, 0, 0, 18},  // IP header length
    {CL_LD_H_IND, 0, 0, 20},  // UDP destination port
    {CL_JEQ_K, 0, 4, PTP_EVENT_PORT},
    {CL_LD_H_IND, 0, 0, 26},  // PTP version word
    {CL_AND_K, 0, 0, 0xf},
    {CL_OR_K, 0, 0, 0x90},
    {CL_RET_A, 0, 0, 0},
    {CL_RET_K, 0, 0, 0},
    {CL_LD_B_ABS, 0, 0, 24},  // next header
    {CL_JEQ_K, 0, 6, 17},
    {CL_LD_H_ABS, 0, 0, 60},  // UDP destination port
    {CL_JEQ_K, 0, 4, PTP_EVENT_PORT},
    {CL_LD_H_ABS, 0, 0, 66},  // PTP version word
    {CL_AND_K, 0, 0, 0xf},
    {CL_OR_K, 0, 0, 0xa0},
    {CL_RET_A, 0, 0, 0},
    {CL_RET_K, 0, 0, 0},
    {CL_LD_B_ABS, 0, 0, 14},  // message type
    {CL_JSET_K, 4, 0, 8},
    {CL_LD_H_ABS, 0, 0, 14},  // PTP version word
    {CL_AND_K, 0, 0, 0xf},
    {CL_OR_K, 0, 0, 0x40},
    {CL_RET_A, 0, 0, 0},
    {CL_RET_K, 0, 0, 0},
};

}  // namespace

void ptp_classifier_init()
{
    classic_prog_kdesc desc{u16(ARRAY_SIZE(ptp_filter)), ptp_filter};
    BUG_ON(bpf_prog_create(&ptp_insns, &desc));
}

unsigned ptp_classify_raw(const skbuff* skb)
{
    return bpf_prog_run(ptp_insns, skb);
}

}  // namespace varnu
