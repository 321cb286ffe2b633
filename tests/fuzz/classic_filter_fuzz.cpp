// Classic filter programs as a socket option hands them in, run on a packet. The first input
// byte gives the head's length (the rest of the frame goes to a chain member), the second the
// instruction count; the instructions follow, then the frame. A program the check accepts is
// converted and run; its answer must equal the plain interpreter's, and neither the check,
// the conversion nor the run may read outside the program or the packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_bpf_env.h>
#include <host_hooks.h>
#include <net/flow_dissector.h>
#include <varnu/byteorder.h>
#include <varnu/filter.h>
#include <varnu/skbuff.h>

#include "classic_reference.h"
#include "skb_fuzz_common.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static bool ready = [] {
        skbuff_caches_init();
        // Program records carry per-CPU statistics and are freed by a work item.
        host::host_bpf_env_once();
        flow_dissector_builtin_init();
        return true;
    }();
    (void)ready;
    const size_t linear_pick = data[0];
    const size_t count = data[1];
    data += 2, size -= 2;
    if (count == 0 || count * sizeof(::classic_insn) > size)
        return 0;
    // An exact-size copy: a read past the last instruction is caught.
    std::vector<::classic_insn> prog(count);
    memcpy(prog.data(), data, count * sizeof(::classic_insn));
    data += count * sizeof(::classic_insn), size -= count * sizeof(::classic_insn);

    if (classic_prog_check(prog.data(), unsigned(count)) != 0)
        return 0;
    bpf_prog* fp = nullptr;
    classic_prog_kdesc desc{u16(count), prog.data()};
    if (bpf_prog_create(&fp, &desc) != 0)
        return 0;

    const size_t linear = size ? linear_pick % (size + 1) : 0;
    skbuff* skb = fuzz_skb_split(data, size, linear, 32);
    if (!skb) {
        bpf_prog_destroy(fp);
        host::host_bpf_settle();
        return 0;
    }
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    if (size >= 14)
        skb->hdr.proto = cpu_to_be16(u16(data[12] << 8 | data[13]));
    skb->hdr.mark = 0x5a5a0001;
    skb->hdr.hash = 0x0badcafe;

    const u32 got = bpf_prog_run(fp, skb);
    if (classic_reference::models(prog.data(), count)) {
        classic_reference::packet ref;
        ref.bytes.assign(data, data + size);
        ref.headlen = skb_headlen(skb);
        ref.mac_off = 0;
        ref.net_off = 14;
        ref.proto = be16_to_cpu(skb->hdr.proto);
        ref.mark = skb->hdr.mark;
        ref.hash = skb->hdr.hash;
        if (classic_reference::run(prog.data(), count, ref) != got)
            abort();
    }
    kfree_skb(skb);
    bpf_prog_destroy(fp);
    host::host_bpf_settle();
    return 0;
}
