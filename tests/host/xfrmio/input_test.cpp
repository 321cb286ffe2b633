// IPsec input: transforms removed by SPI, nested ones in one call, the security path, the
// checks that drop, asynchronous resumption, the mode steps and the reinjection queue.
#include "xfrm_fixture.h"

#include <varnu/netdev_path.h>

namespace varnu::xfrmtest {
namespace {

// Packets wrapped for the null transform go into xfrm_input, and the outcome is read from what
// they leave behind: flog's finished list and callbacks, the association's counters and the
// security path. The return value says little, because the drops expected here also return 0.
// Transport packets end up in flog.finished, while tunnel and BEET packets leave through the GRO
// cells, so those cases take d0 down and look for a device drop or keep a second reference to the
// packet. Loops that reuse an SPI must clear flog and remove the association at the end of each
// pass.
class XfrmInput : public XfrmTest {};

std::vector<u8> udp_payload(unsigned n = 12) { return std::vector<u8>(n, 0x5a); }

TEST_F(XfrmInput, TransportModeRecordsTheAssociationAndRestoresTheHeader)
{
    xfrm_state* x = add_state(0x100, XFRM_MODE_TRANSPORT);
    skbuff* skb = esp_packet(0x100, 1, IPPROTO_UDP, udp_payload());
    EXPECT_EQ(xfrm_input(skb, IPPROTO_ESP, 0, 0), 0);

    ASSERT_EQ(flog.finished.size(), 1u);
    skbuff* out = flog.finished[0];
    xfrm_security_path* sp = skb_sec_path(out);
    ASSERT_NE(sp, nullptr);
    ASSERT_EQ(sp->len, 1u);
    // Slot 0 holds the association that was just applied, the one found by SPI 0x100.
    EXPECT_EQ(sp->xvec[0], x);
    // The header moved up against the payload: 20 + 12 bytes, UDP again, no null bytes left.
    const ipv4_hdr* iph = ip_hdr(out);
    EXPECT_EQ(be16_to_cpu(iph->tot_len), 32);
    EXPECT_EQ(iph->protocol, IPPROTO_UDP);
    // The IP header now lies in front of data, so data and len cover the 12 payload bytes alone.
    EXPECT_EQ(skb_transport_header(out), out->data);
    EXPECT_EQ(out->len, 12u);
    EXPECT_EQ(x->curlft.packets, 1u);
    ASSERT_EQ(flog.callbacks.size(), 1u);
    // The second member is the verdict the protocol is told: 0 for an accepted packet, -1 in the
    // drop cases further down.
    EXPECT_EQ(flog.callbacks[0], std::make_pair(int(IPPROTO_ESP), 0));
}

TEST_F(XfrmInput, TwoTransportTransformsAreRemovedInOneCall)
{
    xfrm_state* outer = add_state(0x200, XFRM_MODE_TRANSPORT);
    xfrm_state* inner = add_state(0x201, XFRM_MODE_TRANSPORT);
    // The packet is built from the inside out. The inner layer names UDP as its next header and
    // the outer one names ESP, and that ESP value is what sends the input loop round again to look
    // up SPI 0x201.
    std::vector<u8> nested = null_wrap(0x201, 1, IPPROTO_UDP, udp_payload());
    skbuff* skb = esp_packet(0x200, 1, IPPROTO_ESP, nested);
    EXPECT_EQ(xfrm_input(skb, IPPROTO_ESP, 0, 0), 0);

    ASSERT_EQ(flog.finished.size(), 1u);
    xfrm_security_path* sp = skb_sec_path(flog.finished[0]);
    ASSERT_EQ(sp->len, 2u);
    // The path lists associations in the order they were removed, so the outer one comes first.
    EXPECT_EQ(sp->xvec[0], outer);
    EXPECT_EQ(sp->xvec[1], inner);
    EXPECT_EQ(xfrm_null.inputs, 2u);
    EXPECT_EQ(ip_hdr(flog.finished[0])->protocol, IPPROTO_UDP);
}

TEST_F(XfrmInput, TheSeventhNestedTransformIsDropped)
{
    std::vector<u8> body = udp_payload();
    // The count runs downwards because the innermost layer must be wrapped first: 0x307 encloses
    // UDP, then 0x306 down to 0x302 each enclose ESP. The packet itself adds 0x301, which makes
    // seven layers.
    for (u32 i = 7; i >= 2; i--) {
        add_state(0x300 + i, XFRM_MODE_TRANSPORT);
        body = null_wrap(0x300 + i, 1, i == 7 ? IPPROTO_UDP : IPPROTO_ESP, body);
    }
    add_state(0x301, XFRM_MODE_TRANSPORT);
    skbuff* skb = esp_packet(0x301, 1, IPPROTO_ESP, body);
    EXPECT_EQ(xfrm_input(skb, IPPROTO_ESP, 0, 0), 0);
    EXPECT_TRUE(flog.finished.empty());
    // Layers 0x301 to 0x306 reach the transform. The seventh is refused before its transform runs,
    // so the count stops at 6 although an association for 0x307 exists.
    EXPECT_EQ(xfrm_null.inputs, 6u);
    ASSERT_FALSE(flog.callbacks.empty());
    EXPECT_EQ(flog.callbacks.back().second, -1);
}

// One way for a packet to fail. The association under test has SPI 0x400 in each row, so the row
// with 0x999 is the one that misses the lookup; the others find the association and fail a later
// check.
struct drop_case {
    const char* name;
    u32 packet_spi;
    int encap_type;  // the receive's
    u16 state_encap; // the association's UDP encapsulation (0 none)
    bool replayed;   // the sequence was seen already
};

TEST_F(XfrmInput, PacketsFailingTheChecksAreDroppedAndTheFamilyIsTold)
{
    const drop_case cases[] = {
        {"unknown SPI", 0x999, 0, 0, false},
        {"UDP-encapsulated packet for a plain association", 0x400, 2, 0, false},
        {"plain packet for a UDP-encapsulated association", 0x400, 0, 2, false},
        {"replayed sequence", 0x400, 0, 0, true},
    };
    for (const drop_case& c : cases) {
        SCOPED_TRACE(c.name);
        flog = {};
        xfrm_state* x = add_state(0x400, XFRM_MODE_TRANSPORT);
        // This template lives for a single pass of the loop, so the association's pointer to it
        // has to be cleared before the pass ends.
        xfrm_encap_tmpl encap{};
        encap.encap_type = c.state_encap;
        if (c.state_encap)
            x->encap = &encap;
        if (c.replayed) {
            // The packet below carries sequence 5. With 5 as the highest sequence seen, its
            // distance is 5 - 5 = 0, and bit 0 of the bitmap marks that position as already
            // received.
            x->replay.seq = 5;
            x->replay.bitmap = 1;
        }
        skbuff* skb = esp_packet(c.packet_spi, 5, IPPROTO_UDP, udp_payload());
        EXPECT_EQ(xfrm_input(skb, IPPROTO_ESP, 0, c.encap_type), 0);
        EXPECT_TRUE(flog.finished.empty());
        ASSERT_EQ(flog.callbacks.size(), 1u);
        EXPECT_EQ(flog.callbacks[0].second, -1);
        // A packet refused by these checks must not count towards the association's lifetime.
        EXPECT_EQ(x->curlft.packets, 0u);
        x->encap = nullptr;
        // The next row adds SPI 0x400 again, so this association has to go now. pop_back is right
        // because it was the last one added.
        states.pop_back();
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
}

TEST_F(XfrmInput, AnIntegrityFailureIsCounted)
{
    xfrm_state* x = add_state(0x500, XFRM_MODE_TRANSPORT);
    xfrm_null.fail_input = true;
    EXPECT_EQ(xfrm_input(esp_packet(0x500, 1, IPPROTO_UDP, udp_payload()), IPPROTO_ESP, 0, 0), 0);
    // The SPI matched and the checks passed, so the failure can be charged to this association.
    EXPECT_EQ(x->stats.integrity_failed, 1u);
    EXPECT_TRUE(flog.finished.empty());
}

TEST_F(XfrmInput, AnAsynchronousTransformResumesIntoTunnelDecapsulation)
{
    xfrm_state* x = add_state(0x600, XFRM_MODE_TUNNEL);
    // The inner header announces 20 + 12 = 32 bytes, which the payload appended below makes true.
    std::vector<u8> inner = ipv4(IPPROTO_UDP, INNER_A, INNER_B, 20 + 12);
    std::vector<u8> pl = udp_payload();
    inner.insert(inner.end(), pl.begin(), pl.end());
    xfrm_null.async_input = true;
    skbuff* skb = esp_packet(0x600, 1, IPPROTO_IPIP, inner);
    // A transform still in progress also returns 0; the held packet is what shows that input
    // stopped half way.
    EXPECT_EQ(xfrm_input(skb, IPPROTO_ESP, 0, 0), 0);
    ASSERT_EQ(xfrm_null.held, skb);
    EXPECT_EQ(x->curlft.packets, 0u);  // charged only once the transform is done

    // The device is down, so the GRO cells' hand-off shows as a drop on it.
    d0.dev.flags &= ~IFACE_UP;
    long dropped = atomic_read(&d0.dev.rx_dropped);
    // Resuming gives the packet away, and here it ends in a drop, so the pointer is cleared before
    // it can go stale.
    xfrm_null.held = nullptr;
    // The next header found by the transform is passed in by hand, since its original caller has
    // long returned.
    EXPECT_EQ(xfrm_input_resume(skb, xfrm_null.held_nexthdr), 0);
    EXPECT_EQ(atomic_read(&d0.dev.rx_dropped), dropped + 1);
    EXPECT_EQ(x->curlft.packets, 1u);
    EXPECT_EQ(flog.extract_inputs, 1u);
    EXPECT_TRUE(flog.finished.empty());
    ASSERT_EQ(flog.callbacks.size(), 1u);
    // Input itself succeeded, so the protocol hears 0; the drop on the device comes afterwards.
    EXPECT_EQ(flog.callbacks[0].second, 0);
}

TEST_F(XfrmInput, AResumedTransportPacketFinishesAsynchronously)
{
    add_state(0x610, XFRM_MODE_TRANSPORT);
    xfrm_null.async_input = true;
    skbuff* skb = esp_packet(0x610, 1, IPPROTO_UDP, udp_payload());
    EXPECT_EQ(xfrm_input(skb, IPPROTO_ESP, 0, 0), 0);
    ASSERT_EQ(xfrm_null.held, skb);
    EXPECT_EQ(dev_refs, 1);  // the device is held while the transform works
    xfrm_null.held = nullptr;
    EXPECT_EQ(xfrm_input_resume(skb, xfrm_null.held_nexthdr), 0);
    // Resumption must give back the device reference taken for the wait, or the device could not
    // be released.
    EXPECT_EQ(dev_refs, 0);
    ASSERT_EQ(flog.finish_async.size(), 1u);
    // The 1 tells the family's finish step that it runs from a resumption and not within the
    // receive call.
    EXPECT_EQ(flog.finish_async[0], 1);
    ASSERT_EQ(flog.finished.size(), 1u);
    EXPECT_EQ(ip_hdr(flog.finished[0])->protocol, IPPROTO_UDP);
}

TEST_F(XfrmInput, TunnelModeCopiesCongestionIntoAnEcnCapableInnerHeader)
{
    // The upper six bits of the TOS byte are the DSCP and the lower two are ECN. In the last row
    // the outer 0xb8 has ECN 0 and the inner byte has ECN 1, so the result is 0xb8 | 0x01 = 0xb9.
    struct {
        u8 outer_tos, inner_tos, state_flags, want_tos;
    } cases[] = {
        {0x03, 0x02, 0, 0x03},                      // CE outside, ECT(0) inside: CE inside
        {0x03, 0x00, 0, 0x00},                      // not ECN-capable inside: left alone
        {0x03, 0x02, XFRM_STATE_NOECN, 0x02},       // no ECN on this association
        {0xb8, 0x01, XFRM_STATE_DECAP_DSCP, 0xb9},  // DSCP copied, inner ECN kept
    };
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.want_tos));
        flog = {};
        xfrm_state* x = add_state(0x700, XFRM_MODE_TUNNEL);
        x->props.flags |= c.state_flags;
        std::vector<u8> inner = ipv4(IPPROTO_UDP, INNER_A, INNER_B, 20 + 4, c.inner_tos);
        // Four zero bytes follow the 20-byte header, matching its total length of 24.
        inner.resize(24, 0);
        skbuff* skb = esp_packet(0x700, 1, IPPROTO_IPIP, inner, HOST_B, c.outer_tos);
        // Catch the packet before the cells: hold the data path's packet by taking the device down.
        d0.dev.flags &= ~IFACE_UP;
        // The device drop releases the data path's reference; this second one keeps the rewritten
        // header readable until the checks are done.
        skbuff* keep = skb_get(skb);
        EXPECT_EQ(xfrm_input(skb, IPPROTO_ESP, 0, 0), 0);
        const ipv4_hdr* iph = ip_hdr(keep);
        EXPECT_EQ(iph->tos, c.want_tos);
        EXPECT_EQ(iph->daddr, INNER_B);
        // A sum of 0 over the five header words means the checksum is valid, so changing the TOS
        // byte must also have updated the checksum.
        EXPECT_EQ(ip_fast_csum(iph, 5), 0);
        kfree_skb(keep);
        states.pop_back();
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
}

TEST_F(XfrmInput, BeetRebuildsTheInnerHeaderFromTheSelector)
{
    // A trailer naming 94 announces a pseudo-header of real protocol, length in units of 8,
    // padding length and a reserved byte. The option length is length * 8 + 8 - (4 + padding).
    // That gives 0 for padding 4, 31 * 8 + 4 = 252 for length 31, 2 for padding 2 and -86 for
    // padding 90; the last three are refused.
    struct {
        const char* name;
        std::vector<u8> pseudo;  // the BEET pseudo-header and its padding, or nothing
        u8 next;                 // what the null trailer names
        bool delivered;
    } cases[] = {
        {"no pseudo-header", {}, IPPROTO_UDP, true},
        {"pseudo-header without options", {IPPROTO_UDP, 0, 4, 0, 1, 1, 1, 1}, 94, true},
        {"option length 252", {IPPROTO_UDP, 31, 0, 0}, 94, false},
        {"option length not a multiple of 4", {IPPROTO_UDP, 0, 2, 0, 1, 1}, 94, false},
        {"padding longer than the header allows", {IPPROTO_UDP, 0, 90, 0}, 94, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        flog = {};
        xfrm_state* x = add_state(0x800, XFRM_MODE_BEET);
        // BEET does not carry the inner addresses in the packet, so the selector is where the
        // rebuilt header gets them.
        x->selector.daddr.a4 = INNER_B;
        x->selector.saddr.a4 = INNER_A;
        std::vector<u8> body = c.pseudo;
        std::vector<u8> pl = udp_payload(8);
        body.insert(body.end(), pl.begin(), pl.end());
        skbuff* skb = esp_packet(0x800, 1, c.next, body);
        d0.dev.flags &= ~IFACE_UP;  // the GRO cells' hand-off shows as a drop
        skbuff* keep = skb_get(skb);
        long dropped = atomic_read(&d0.dev.rx_dropped);
        EXPECT_EQ(xfrm_input(skb, IPPROTO_ESP, 0, 0), 0);
        if (c.delivered) {
            EXPECT_EQ(atomic_read(&d0.dev.rx_dropped), dropped + 1);
            const ipv4_hdr* iph = ip_hdr(keep);
            EXPECT_EQ(iph->daddr, INNER_B);
            EXPECT_EQ(iph->saddr, INNER_A);
            EXPECT_EQ(iph->protocol, IPPROTO_UDP);
            // 20 bytes of header and 8 of payload: the pseudo-header and its padding must be gone
            // from the length.
            EXPECT_EQ(be16_to_cpu(iph->tot_len), 28);
            EXPECT_EQ(ip_fast_csum(iph, 5), 0);
        } else {
            // A refused packet stops before the GRO cells, so the device counts nothing and the
            // protocol callback carries the error.
            EXPECT_EQ(atomic_read(&d0.dev.rx_dropped), dropped);
            ASSERT_FALSE(flog.callbacks.empty());
            EXPECT_EQ(flog.callbacks.back().second, -1);
        }
        kfree_skb(keep);
        states.pop_back();
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
}

TEST_F(XfrmInput, TheOffloadEntryIsReadOnlyWhereItExists)
{
    // The path has room for one offload entry: a count naming a later one finds none.
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    xfrm_security_path* sp = secpath_set(skb);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(xfrm_offload_of(skb), nullptr);  // no entry
    // Both counts at 1 mean that the latest transform has an offload entry, which is found at
    // index olen - 1 = 0.
    sp->len = sp->olen = 1;
    EXPECT_EQ(xfrm_offload_of(skb), &sp->ovec[0]);
    sp->len = 2;
    EXPECT_EQ(xfrm_offload_of(skb), nullptr);  // counts differ
    sp->olen = 2;
    EXPECT_EQ(xfrm_offload_of(skb), nullptr);  // beyond the one entry
    // The counts were set by hand with no associations behind them, so they go back to 0 before
    // the packet and its path are released.
    sp->len = sp->olen = 0;
    kfree_skb(skb);
}

TEST_F(XfrmInput, SpiParsingByProtocol)
{
    // ESP has the SPI at offset 0 and the sequence at 4; AH has them at 4 and 8, so its 8-byte row
    // ends before the sequence. IPCOMP has a 16-bit identifier at offset 2, widened to 0x1234, and
    // no sequence. A protocol without an SPI gives 1, which is not an error.
    struct {
        u8 proto;
        std::vector<u8> header;
        int want;
        u32 spi, seq;  // host order
    } cases[] = {
        {IPPROTO_ESP, {0, 0, 1, 2, 0, 0, 0, 9}, 0, 0x102, 9},
        {IPPROTO_AH, {51, 4, 0, 0, 0, 0, 0, 7, 0, 0, 0, 3}, 0, 7, 3},
        {IPPROTO_COMP, {4, 0, 0x12, 0x34}, 0, 0x1234, 0},
        {IPPROTO_UDP, {0, 0, 0, 0}, 1, 0, 0},
        {IPPROTO_ESP, {0, 0, 1}, -EINVAL, 0, 0},       // truncated
        {IPPROTO_AH, {51, 4, 0, 0, 0, 0, 0, 7}, -EINVAL, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.proto));
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        memcpy(skb_put(skb, unsigned(c.header.size())), c.header.data(), c.header.size());
        // The parser reads from the transport header, so that has to point at the bytes just
        // copied.
        skb_reset_transport_header(skb);
        u32 spi = 0, seq = 0;
        EXPECT_EQ(xfrm_parse_spi(skb, c.proto, &spi, &seq), c.want);
        if (c.want == 0) {
            // The SPI is returned in network order but the sequence in host order, so just the SPI
            // is converted.
            EXPECT_EQ(be32_to_cpu(spi), c.spi);
            EXPECT_EQ(seq, c.seq);
        }
        kfree_skb(skb);
    }
}

TEST_F(XfrmInput, AnUnknownSpiLeavesNoSecurityPath)
{
    skbuff* skb = esp_packet(0x999, 1, IPPROTO_UDP, udp_payload());
    // The drop releases the packet, and this reference lets the case look at it afterwards.
    skbuff* keep = skb_get(skb);
    EXPECT_EQ(xfrm_input(skb, IPPROTO_ESP, 0, 0), 0);
    EXPECT_EQ(skb_sec_path(keep), nullptr);
    kfree_skb(keep);
}

// The queue takes a plain function pointer, which cannot carry state, so the callback reports
// through these globals and the case resets them first.
int finish_count;
sock* finish_sock;
// The callback owns the packet it is given and has to free it.
int count_finish(net_namespace*, sock* sk, skbuff* skb)
{
    finish_count++;
    finish_sock = sk;
    kfree_skb(skb);
    return 0;
}

TEST_F(XfrmInput, TheReinjectionQueueRefusesWhenFullAndFinishesFromItsTasklet)
{
    int saved = netdev_max_backlog;
    netdev_max_backlog = 3;
    finish_count = 0;
    // A non-null marker, so that finding null later proves the callback was passed a null socket.
    finish_sock = reinterpret_cast<sock*>(1);
    std::vector<skbuff*> extra;
    for (int i = 0; i < 4; i++) {
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        skb->dev = &d0.dev;
        int r = xfrm_trans_queue(skb, count_finish);
        if (i < 3) {
            EXPECT_EQ(r, 0);
        } else {
            EXPECT_EQ(r, -ENOBUFS);
            // A refused packet still belongs to the caller; the three accepted ones are freed by
            // count_finish.
            kfree_skb(skb);
        }
    }
    // Queueing must not run the callback directly; the packets wait for the softirq pass.
    EXPECT_EQ(finish_count, 0);
    run_softirqs();
    EXPECT_EQ(finish_count, 3);
    EXPECT_EQ(finish_sock, nullptr);
    netdev_max_backlog = saved;
}

TEST_F(XfrmInput, InputRecordsRegisterOncePerFamily)
{
    xfrm_input_afinfo other{AF_INET, nullptr};
    EXPECT_EQ(xfrm_input_register_afinfo(&other), -EEXIST);
    // The slot is occupied by another record, and a record can be removed just by itself.
    EXPECT_EQ(xfrm_input_unregister_afinfo(&other), -EINVAL);
    xfrm_input_afinfo big{11, nullptr};
    // Family 11 is one above AF_INET6, past the end of the table, which is warned about as a
    // caller's mistake.
    EXPECT_EQ(xfrm_input_register_afinfo(&big), -EAFNOSUPPORT);
    EXPECT_NE(log.find("WARNING"), std::string::npos);
}

}  // namespace
}  // namespace varnu::xfrmtest
