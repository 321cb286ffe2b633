// Networking programs through the bpf system call: XDP and traffic-control programs loaded
// past the verifier with their context rewrites, a packet pointer kept across a helper that
// moves the packet refused, and XDP test runs whose program moves the data end.
#include "bpf_fd_fixture.h"

#include <net/xdp.h>
#include <uapi/varnu/bpf.h>
#include <varnu/bpf.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>

namespace varnu {
namespace {

using namespace bpf_asm;

// Builds small BPF programs as instruction lists and puts them through the real system call, so
// that what is tested is the verifier's verdict and, for some, the result of a run. A test hands
// its instructions to the loader, which returns a descriptor or a negative error and leaves the
// verifier's log in a buffer of the fixture. Tests match their expected refusals against that
// buffer or print it on a failed check, so it has to be read before the next load. A program that
// loaded is closed by the test that loaded it.
struct NetProgLoad : BpfFdTest {
    char log_buf[4096] = {};

    // Passes the whole union as the size, so callers start from a zeroed attribute and the fields
    // their command does not set carry no stray values.
    static long bpf(int cmd, ::bpf_attr* a) { return bpf_syscall(cmd, a, sizeof(*a)); }
    // Takes a vector so that a test can pass a braced list or a program put together at run time.
    // The attribute holds only the address of the instructions, which live until the call returns.
    // The result is a descriptor that the caller must close, or a negative error.
    long load(u32 type, const std::vector<bpf_insn>& insns)
    {
        ::bpf_attr a{};
        a.load.prog_type = type;
        a.load.insn_cnt = u32(insns.size());
        a.load.insns = uptr(insns.data());
        a.load.log_level = 1;
        a.load.log_size = sizeof(log_buf);
        a.load.log_buf = uptr(log_buf);
        return bpf(BPF_CMD_PROG_LOAD, &a);
    }
    // The size of `out` on entry is the room offered for the resulting packet. On return `out` is
    // cut to the length the call reported: 128 bytes offered and a 56-byte packet give a vector of
    // 56.
    long test_run(long fd, std::vector<u8>& data, std::vector<u8>& out, u32* retval)
    {
        ::bpf_attr a{};
        a.test.prog_fd = u32(fd);
        a.test.data_in = uptr(data.data());
        a.test.data_size_in = u32(data.size());
        a.test.data_out = uptr(out.data());
        a.test.data_size_out = u32(out.size());
        long r = bpf(BPF_CMD_PROG_TEST_RUN, &a);
        *retval = a.test.retval;
        // The call writes the packet's length over the capacity passed in the same field, so the
        // field can be used here only after the call.
        out.resize(a.test.data_size_out);
        return r;
    }
};

// R6 = the packet's data, with 14 bytes checked against the end; then `between`, then a byte read through
// R6 (or through a pointer loaded anew when `reload`).
std::vector<bpf_insn> keep_pointer_across(u32 type, s32 helper, bool reload)
{
    // Where the packet pointers sit in the type's context.
    const s16 data = type == BPF_PROGTYPE_XDP ? 0 : 76, end = type == BPF_PROGTYPE_XDP ? 4 : 80;
    // The context moves to R7 because a call clobbers R1 to R5 while R6 to R9 survive it. The jump
    // is instruction 5 and counts from the one after it: without the reload 5 + 1 + 5 = 11, with
    // its five extra instructions 5 + 1 + 10 = 16. Both are the place where R0 is set to 2, past
    // the packet read, so adding an instruction in between means changing both distances.
    std::vector<bpf_insn> p = {
        mov64_reg(BPF_R7, BPF_R1),
        ldx_mem(BPF_SZ_W, BPF_R6, BPF_R7, data),
        ldx_mem(BPF_SZ_W, BPF_R3, BPF_R7, end),
        mov64_reg(BPF_R4, BPF_R6),
        alu64_imm(BPF_OP_ADD, BPF_R4, 14),
        jmp_reg(BPF_OP_JGT, BPF_R4, BPF_R3, reload ? 10 : 5),
        mov64_reg(BPF_R1, BPF_R7),
        mov64_imm(BPF_R2, 0),
        call(helper),
    };
    // A new pointer starts without a checked range, so the end is loaded again too and the 14
    // bytes are compared a second time. R3 and R4 from the first check did not survive the call.
    if (reload) {
        p.push_back(ldx_mem(BPF_SZ_W, BPF_R6, BPF_R7, data));
        p.push_back(ldx_mem(BPF_SZ_W, BPF_R3, BPF_R7, end));
        p.push_back(mov64_reg(BPF_R4, BPF_R6));
        p.push_back(alu64_imm(BPF_OP_ADD, BPF_R4, 14));
        // This is instruction 13, and 13 + 1 + 2 = 16 skips the byte read and its exit, landing
        // where the first check lands.
        p.push_back(jmp_reg(BPF_OP_JGT, BPF_R4, BPF_R3, 2));
    }
    // The one instruction the verdict hangs on: R6 still holds a register value after the call,
    // but whether it counts as a packet pointer depends on the helper.
    p.push_back(ldx_mem(BPF_SZ_B, BPF_R0, BPF_R6, 0));
    p.push_back(exit());
    p.push_back(mov64_imm(BPF_R0, 2));
    p.push_back(exit());
    return p;
}

TEST_F(NetProgLoad, PacketPointerDoesNotSurviveAHelperThatMovesTheData)
{
    // The earlier fault: the list of packet-moving helpers was empty, so the stale pointer
    // passed. Each helper that moves data, on a type that offers it.
    const struct {
        u32 type;
        s32 helper;
    } movers[] = {
        {BPF_PROGTYPE_XDP, BPF_HELPER_XDP_ADJUST_HEAD},
        {BPF_PROGTYPE_XDP, BPF_HELPER_XDP_ADJUST_TAIL},
        {BPF_PROGTYPE_TC_CLASSIFIER, BPF_HELPER_SKB_PULL_DATA},
        {BPF_PROGTYPE_TC_CLASSIFIER, BPF_HELPER_SKB_VLAN_POP},
        {BPF_PROGTYPE_STREAM_SKB, BPF_HELPER_SKB_PULL_DATA},
        {BPF_PROGTYPE_STREAM_SKB, BPF_HELPER_SKB_CHANGE_TAIL},
    };
    for (auto& m : movers) {
        // Each helper is tried twice. The refusal alone could come from a wrong argument or a
        // helper the type lacks; the second load, which differs only in the reload, shows that the
        // stale pointer was the cause.
        long fd = load(m.type, keep_pointer_across(m.type, m.helper, false));
        EXPECT_EQ(fd, -EACCES) << "helper " << m.helper << ": " << log_buf;
        fd = load(m.type, keep_pointer_across(m.type, m.helper, true));
        EXPECT_GE(fd, 0) << "helper " << m.helper << " with the pointer loaded again: " << log_buf;
        if (fd >= 0)
            close_fd(fd);
    }
    // A helper that only reads keeps the pointer valid.
    long fd = load(BPF_PROGTYPE_XDP, keep_pointer_across(BPF_PROGTYPE_XDP, BPF_HELPER_KTIME_GET_NS, false));
    EXPECT_GE(fd, 0) << log_buf;
    if (fd >= 0)
        close_fd(fd);
}

TEST_F(NetProgLoad, TypesRefuseWhatTheirContextForbids)
{
    // Accesses are given as raw offsets and widths into the context, so the cases sit on its
    // edges. The XDP context ends at 20: a word at 16 is its last field and one at 20 is outside.
    // The flow dissector's keys take 56 bytes: a word at 52 ends exactly there, and one at 56
    // starts past them. Pointers that are 8 bytes wide in the context must be read whole, hence
    // the refused 4-byte reads at 0 and 144.
    const struct {
        const char* what;
        u32 type;
        std::vector<bpf_insn> access;
        bool ok;
    } cases[] = {
        {"socket filter reads data", BPF_PROGTYPE_SOCKET_FILTER, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 76)}, false},
        {"classifier reads data", BPF_PROGTYPE_TC_CLASSIFIER, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 76)}, true},
        {"classifier writes the class id", BPF_PROGTYPE_TC_CLASSIFIER,
         {mov64_imm(BPF_R2, 5), stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 72)}, true},
        {"classifier writes the data pointer", BPF_PROGTYPE_TC_CLASSIFIER,
         {mov64_imm(BPF_R2, 5), stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 76)}, false},
        {"socket filter writes the class id", BPF_PROGTYPE_SOCKET_FILTER,
         {mov64_imm(BPF_R2, 5), stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 72)}, false},
        {"action reads the metadata", BPF_PROGTYPE_TC_ACTION, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 140)}, true},
        {"tunnel input reads the metadata", BPF_PROGTYPE_LWT_IN, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 140)}, false},
        {"tunnel transmit reads data", BPF_PROGTYPE_LWT_XMIT, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 76)}, true},
        {"XDP reads the queue index", BPF_PROGTYPE_XDP, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 16)}, true},
        {"XDP writes the queue index", BPF_PROGTYPE_XDP, {st_mem(BPF_SZ_W, BPF_R1, 16, 1)}, false},
        {"XDP reads past its context", BPF_PROGTYPE_XDP, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 20)}, false},
        {"XDP reads half a field", BPF_PROGTYPE_XDP, {ldx_mem(BPF_SZ_H, BPF_R2, BPF_R1, 12)}, false},
        {"stream parser reads data", BPF_PROGTYPE_STREAM_SKB, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 76)}, true},
        {"stream parser reads the socket's family", BPF_PROGTYPE_STREAM_SKB, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 88)}, true},
        {"stream parser reads the mark", BPF_PROGTYPE_STREAM_SKB, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 8)}, false},
        {"stream parser writes the priority", BPF_PROGTYPE_STREAM_SKB,
         {mov64_imm(BPF_R2, 5), stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 32)}, true},
        {"stream parser writes a control word", BPF_PROGTYPE_STREAM_SKB,
         {mov64_imm(BPF_R2, 5), stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 48)}, false},
        {"stream parser reads the time stamp", BPF_PROGTYPE_STREAM_SKB, {ldx_mem(BPF_SZ_DW, BPF_R2, BPF_R1, 152)}, false},
        {"message reads its data", BPF_PROGTYPE_SK_MSG, {ldx_mem(BPF_SZ_DW, BPF_R2, BPF_R1, 0)}, true},
        {"message reads half its data pointer", BPF_PROGTYPE_SK_MSG, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 0)}, false},
        {"message reads its size", BPF_PROGTYPE_SK_MSG, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 68)}, true},
        {"message writes its size", BPF_PROGTYPE_SK_MSG, {mov64_imm(BPF_R2, 5), stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 68)}, false},
        {"message reads past its context", BPF_PROGTYPE_SK_MSG, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 72)}, false},
        {"flow dissector reads the packet end", BPF_PROGTYPE_FLOW_DISSECTOR, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 80)}, true},
        {"flow dissector fills its keys", BPF_PROGTYPE_FLOW_DISSECTOR,
         {ldx_mem(BPF_SZ_DW, BPF_R2, BPF_R1, 144), st_mem(BPF_SZ_H, BPF_R2, 0, 14), st_mem(BPF_SZ_W, BPF_R2, 52, 0)}, true},
        {"flow dissector writes past its keys", BPF_PROGTYPE_FLOW_DISSECTOR,
         {ldx_mem(BPF_SZ_DW, BPF_R2, BPF_R1, 144), st_mem(BPF_SZ_W, BPF_R2, 56, 0)}, false},
        {"flow dissector reads the length", BPF_PROGTYPE_FLOW_DISSECTOR, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 0)}, false},
        {"flow dissector reads its keys narrow", BPF_PROGTYPE_FLOW_DISSECTOR, {ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 144)}, false},
    };
    for (auto& c : cases) {
        std::vector<bpf_insn> p = c.access;
        // The verifier refuses an exit with R0 unset, so every case gets the same valid ending and
        // a refusal can be put down to the access itself.
        p.push_back(mov64_imm(BPF_R0, 0));
        p.push_back(exit());
        long fd = load(c.type, p);
        EXPECT_EQ(fd >= 0, c.ok) << c.what << ": " << fd << " " << log_buf;
        if (fd >= 0)
            close_fd(fd);
    }
}

TEST_F(NetProgLoad, SocketMapHelpersAreMisconfiguredNotUnknown)
{
    // No socket maps here: their helpers exist as empty records, which the loader refuses with
    // its misconfiguration message; a helper no set names is unknown.
    const struct {
        u32 type;
        s32 helper;
        long err;
        // Looked for as a part of the log, since the error number alone does not tell which rule
        // refused the program.
        const char* text;
    } cases[] = {
        {BPF_PROGTYPE_STREAM_SKB, BPF_HELPER_SK_REDIRECT_MAP, -EFAULT, "kernel subsystem misconfigured func"},
        {BPF_PROGTYPE_SK_MSG, BPF_HELPER_MSG_REDIRECT_HASH, -EFAULT, "kernel subsystem misconfigured func"},
        {BPF_PROGTYPE_SK_MSG, BPF_HELPER_SKB_LOAD_BYTES, -EINVAL, "unknown func"},
    };
    for (auto& c : cases) {
        // No arguments are set up for the call, as the expected refusals concern the helper's
        // record and not what is passed to it.
        long fd = load(c.type, {call(c.helper), mov64_imm(BPF_R0, 0), exit()});
        EXPECT_EQ(fd, c.err) << c.helper;
        EXPECT_NE(strstr(log_buf, c.text), nullptr) << c.helper << ": " << log_buf;
        if (fd >= 0)
            close_fd(fd);
    }
    // The counterpart that must load: a message helper with a full record. R1 still holds the
    // context from entry, and the helper's own result in R0 serves as the program's.
    long fd = load(BPF_PROGTYPE_SK_MSG, {mov64_imm(BPF_R2, 100), call(BPF_HELPER_MSG_APPLY_BYTES), exit()});
    EXPECT_GE(fd, 0) << log_buf;
    if (fd >= 0)
        close_fd(fd);
}

TEST_F(NetProgLoad, XdpTestRunSeesTheProgramsCutAndContext)
{
    // Cuts 4 bytes off the end, returns the receive queue's index plus 100.
    long fd = load(BPF_PROGTYPE_XDP, {
                                         mov64_reg(BPF_R6, BPF_R1),
                                         mov64_imm(BPF_R2, -4),
                                         call(BPF_HELPER_XDP_ADJUST_TAIL),
                                         jmp_imm(BPF_OP_JNE, BPF_R0, 0, 3),
                                         ldx_mem(BPF_SZ_W, BPF_R0, BPF_R6, 16),
                                         alu64_imm(BPF_OP_ADD, BPF_R0, 100),
                                         exit(),
                                         mov64_imm(BPF_R0, 0),
                                         exit(),
                                     });
    ASSERT_GE(fd, 0) << log_buf;
    std::vector<u8> data(60), out(128);
    // Every byte differs from the others, so the comparison below also notices a packet cut at the
    // front or shifted, not just one of the wrong length.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(i);
    u32 retval = 0;
    ASSERT_EQ(test_run(fd, data, out, &retval), 0);
    // Queue 0 plus 100. The added 100 keeps this result apart from the 0 that the program returns
    // when the helper fails.
    EXPECT_EQ(retval, 100u) << "queue 0 of the stand-in receiving device";
    ASSERT_EQ(out.size(), 56u) << "the program's cut comes back";
    EXPECT_EQ(std::vector<u8>(data.begin(), data.begin() + 56), out);

    // A frame too short for the cut (an Ethernet header must stay): the helper refuses.
    std::vector<u8> small(17), small_out(64);
    // Cutting 4 from 17 would leave 13 bytes, one less than the 14 of an Ethernet header. The run
    // itself still succeeds: the program sees the helper's error, jumps to its second exit and
    // returns 0, and the frame comes back at its full 17 bytes.
    ASSERT_EQ(test_run(fd, small, small_out, &retval), 0);
    EXPECT_EQ(retval, 0u);
    EXPECT_EQ(small_out.size(), 17u);
    close_fd(fd);
}

TEST_F(NetProgLoad, FlowDissectorTestRunReturnsTheKeys)
{
    // The program sets the transport offset and the IP protocol and says its keys are good.
    long fd = load(BPF_PROGTYPE_FLOW_DISSECTOR, {ldx_mem(BPF_SZ_DW, BPF_R2, BPF_R1, 144), st_mem(BPF_SZ_H, BPF_R2, 2, 34),
                                                 st_mem(BPF_SZ_B, BPF_R2, 9, 17), mov64_imm(BPF_R0, 0), exit()});
    ASSERT_GE(fd, 0) << log_buf;
    // Apart from the type at byte 12 the frame is all zeros, so the transport offset and protocol
    // checked below can only come from the program's stores. The offset 34 is 14 bytes of Ethernet
    // header plus 20 of an IPv4 header without options.
    std::vector<u8> frame(60, 0);
    frame[12] = 0x08;
    flow_dissector_keys in = {}, out_ctx = {};
    in.flags = 2;
    flow_dissector_keys got = {};
    ::bpf_attr a{};
    // Filled in by hand because this run also passes a context, which `test_run` does not do.
    a.test.prog_fd = u32(fd);
    a.test.data_in = uptr(frame.data());
    a.test.data_size_in = u32(frame.size());
    a.test.data_out = uptr(&got);
    a.test.data_size_out = sizeof(got);
    a.test.ctx_in = uptr(&in);
    a.test.ctx_size_in = sizeof(in);
    a.test.ctx_out = uptr(&out_ctx);
    a.test.ctx_size_out = sizeof(out_ctx);
    ASSERT_EQ(bpf(BPF_CMD_PROG_TEST_RUN, &a), 0);
    // The program itself returns 0; the run reports the outcome of the dissection, not that raw
    // value.
    EXPECT_EQ(a.test.retval, 1u) << "the dissection's answer: good keys";
    EXPECT_EQ(a.test.data_size_out, 56u);
    EXPECT_EQ(got.nhoff, 14) << "the network header follows the Ethernet header";
    EXPECT_EQ(got.thoff, 34);
    EXPECT_EQ(got.ip_proto, 17);
    EXPECT_EQ(got.n_proto, cpu_to_be16(0x0800)) << "the frame's own type";
    EXPECT_EQ(got.flags, 2u) << "the caller's flags reach the program";

    const struct {
        const char* what;
        u32 size;
        u16 nhoff;
    } refusals[] = {{"13 bytes of data", 13, 0}, {"a key other than the flags", 60, 14}};
    for (auto& r : refusals) {
        // The attribute holds the address of `in`, so changing the structure is enough to change
        // the next run's context. The flags stay at 2 in both cases: they were accepted above, so
        // the refusals come from the short data and from the offset.
        in.nhoff = r.nhoff;
        a.test.data_size_in = r.size;
        EXPECT_EQ(bpf(BPF_CMD_PROG_TEST_RUN, &a), -EINVAL) << r.what;
    }
    close_fd(fd);
}

// The real types' lookup records reach the verifier's reference rules: a lookup's socket given
// back on every path loads, one left on a path does not, and a type without lookups has none.
TEST_F(NetProgLoad, LookedUpSocketsMustBeReleasedOnEveryPath)
{
    // A zeroed 12-byte tuple on the stack; the lookup's result in R0.
    auto lookup = [](s32 helper) {
        // R1 is left as the context from entry. Two 8-byte stores clear 16 bytes, which covers the
        // 12 of the tuple; the verifier wants stack memory initialised before a helper reads it.
        // The -1 in R4 asks for the current network namespace.
        return std::vector<bpf_insn>{
            st_mem(BPF_SZ_DW, BPF_R10, -16, 0), st_mem(BPF_SZ_DW, BPF_R10, -8, 0),
            mov64_reg(BPF_R2, BPF_R10),         alu64_imm(BPF_OP_ADD, BPF_R2, -16),
            mov64_imm(BPF_R3, 12),              mov64_imm(BPF_R4, -1),
            mov64_imm(BPF_R5, 0),               call(helper),
        };
    };
    // A null result skips two instructions to the common ending, because there is no reference to
    // give back on that path and the release does not take a null.
    const std::vector<bpf_insn> released = {
        jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 2), mov64_reg(BPF_R1, BPF_R0), call(BPF_HELPER_SK_RELEASE),
        mov64_imm(BPF_R0, 0), exit(),
    };
    const std::vector<bpf_insn> leaked = {mov64_imm(BPF_R0, 0), exit()};
    // Two paths reach the ending without a release: the null one, which is fine, and the one where
    // the socket's first word equals 2. The verifier cannot know that word, so it follows both
    // branches and finds the reference still held on the second.
    const std::vector<bpf_insn> leaked_on_one_path = {
        jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 4), ldx_mem(BPF_SZ_W, BPF_R2, BPF_R0, 0), jmp_imm(BPF_OP_JEQ, BPF_R2, 2, 2),
        mov64_reg(BPF_R1, BPF_R0), call(BPF_HELPER_SK_RELEASE), mov64_imm(BPF_R0, 0), exit(),
    };
    const struct {
        const char* what;
        u32 type;
        s32 helper;
        const std::vector<bpf_insn>* tail;
        const char* refusal;  // null: loads
    } cases[] = {
        {"classifier, TCP, released", BPF_PROGTYPE_TC_CLASSIFIER, BPF_HELPER_SK_LOOKUP_TCP, &released, nullptr},
        {"classifier, UDP, released", BPF_PROGTYPE_TC_CLASSIFIER, BPF_HELPER_SK_LOOKUP_UDP, &released, nullptr},
        {"XDP, any kind, released", BPF_PROGTYPE_XDP, BPF_HELPER_SKC_LOOKUP_TCP, &released, nullptr},
        {"classifier, leaked", BPF_PROGTYPE_TC_CLASSIFIER, BPF_HELPER_SK_LOOKUP_TCP, &leaked, "Unreleased reference"},
        {"XDP, leaked on one path", BPF_PROGTYPE_XDP, BPF_HELPER_SK_LOOKUP_UDP, &leaked_on_one_path,
         "Unreleased reference"},
        {"not offered to tunnel input", BPF_PROGTYPE_LWT_IN, BPF_HELPER_SK_LOOKUP_TCP, &released, "unknown func"},
    };
    for (auto& c : cases) {
        std::vector<bpf_insn> p = lookup(c.helper);
        // Jump distances are relative, so a tail works unchanged behind the lookup sequence.
        p.insert(p.end(), c.tail->begin(), c.tail->end());
        // Emptied so that a message left by the previous case cannot satisfy the search for this
        // one's refusal.
        log_buf[0] = 0;
        long fd = load(c.type, p);
        if (!c.refusal) {
            EXPECT_GE(fd, 0) << c.what << ": " << log_buf;
        } else {
            EXPECT_LT(fd, 0) << c.what;
            EXPECT_NE(strstr(log_buf, c.refusal), nullptr) << c.what << ": " << log_buf;
        }
        if (fd >= 0)
            close_fd(fd);
    }
}

}  // namespace
}  // namespace varnu
