// Netfilter logging: registration rules of the logger table, bindings through the sysctl
// files, the /proc listing, which logger a packet reaches, module lookup and the line buffers.
#include "nf_fixture.h"

#include <host_kmod.h>
#include <net/nf_log.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/seq_file.h>
#include <varnu/sysctl.h>

#include "../../../net/netfilter/nf_internal.h"

namespace varnu::nftest {
namespace {

// Records which logger the netfilter logging code calls, while three loggers are registered in the
// table, bound to families and read back through the sysctl handler and the /proc listing. The
// logger callbacks append to one shared vector, so a test sees who answered, on which hook and
// with which finished prefix. All three loggers belong to one fake module, and its reference count
// doubles as a leak check at teardown. A logger has to be in the table before nf_log_bind_pf or a
// sysctl write can bind it, and teardown drops bindings before table slots.
struct logged {
    std::string logger;
    u8 pf;
    unsigned hooknum;
    std::string prefix;
};
// Has to live outside the fixture because the logger callback is a plain function pointer without
// a context argument. SetUp empties it, so counts start at zero in each test.
std::vector<logged> calls;

// The callback is not told which logger it was called through, so each logger gets its own
// instantiation and N identifies it: a call through beta runs record<1> and stores "beta". The
// prefix is copied into a std::string because the tests read it after the call has returned.
template <int N>
void record(net_namespace*, u8 pf, unsigned hooknum, const skbuff*, const net_device*, const net_device*,
            const nf_loginfo*, const char* prefix)
{
    calls.push_back({N == 0 ? "alpha" : N == 1 ? "beta" : "gamma", pf, hooknum, prefix});
}

class NfLog : public NfTest {
protected:
    module mod{};
    // alpha and gamma share a type and so compete for the same slot of a family, while beta has
    // the other type and can be registered beside either of them.
    nf_logger alpha{"alpha", NF_LOG_TYPE_LOG, record<0>, nullptr};
    nf_logger beta{"beta", NF_LOG_TYPE_ULOG, record<1>, nullptr};
    nf_logger gamma{"gam", NF_LOG_TYPE_LOG, record<2>, nullptr};
    std::vector<nf_logger*> registered;

    void SetUp() override
    {
        NfTest::SetUp();
        calls.clear();
        mod.state = MODULE_STATE_LIVE;
        // The baseline that TearDown compares against: a test that takes references through the
        // lookup must put as many as it took.
        atomic_set(&mod.refcnt, 1);
        // The loggers are initialised with a null module, so the owner is filled in here, before a
        // test can register them.
        alpha.me = beta.me = gamma.me = &mod;
    }
    void TearDown() override
    {
        // Runs over all three loggers whatever the test registered, so a test that stopped at a
        // failed ASSERT still leaves nothing behind. The loggers are members of the fixture and
        // die with it; a binding or slot left in place would point at freed memory in the next
        // test.
        for (nf_logger* l : {&alpha, &beta, &gamma}) {
            nf_log_unset(&init_net, l);
            nf_log_unregister(l);
        }
        EXPECT_EQ(atomic_read(&mod.refcnt), 1) << "every reference taken was put";
        NfTest::TearDown();
    }

    // Finds the table through the registered sysctl header and indexes it by family number. The
    // name check proves that index and file name agree, so entry 2 is the file called "2".
    const sysctl_table* family_entry(int pf)
    {
        sysctl_table* t = init_net.nf.log.nf_log_dir_header->ctl_table_arg;
        EXPECT_STREQ(t[pf].procname, std::to_string(pf).c_str());
        return &t[pf];
    }
    // Calls the handler directly with the write argument set to 1. The handler wants a mutable
    // buffer, hence the copy, and the length leaves out the terminating NUL: "NONE" is passed as 4
    // bytes. The handler's result is returned unchecked so that tests can expect errors.
    int write_family(int pf, const std::string& text)
    {
        const sysctl_table* t = family_entry(pf);
        std::string buf = text;
        size_t len = buf.size();
        s64 pos = 0;
        return t->proc_handler(t, 1, buf.data(), &len, &pos);
    }
    std::string read_family(int pf)
    {
        const sysctl_table* t = family_entry(pf);
        char buf[128] = {};
        // In: the room in the buffer. Out: the number of bytes produced, from which the returned
        // string is built, so the trailing newline is part of what callers compare.
        size_t len = sizeof(buf) - 1;
        s64 pos = 0;
        EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
        return std::string(buf, len);
    }
    // Plays the part of the seq_file core: start, then show and next until the iterator is null,
    // then stop. The text collects in the local buffer, and m.count gives its length.
    std::string read_listing()
    {
        net_namespace* net = &init_net;
        std::vector<char> buf(4096);
        seq_file m{};
        m.buf = buf.data();
        m.size = buf.size();
        // The private data is a pointer to a namespace pointer, so the address of the local is
        // passed and the local has to outlive the walk.
        m.private_ = &net;
        s64 pos = 0;
        void* v = nf_log_seq_ops.start(&m, &pos);
        while (v) {
            EXPECT_EQ(nf_log_seq_ops.show(&m, v), 0);
            v = nf_log_seq_ops.next(&m, v, &pos);
        }
        nf_log_seq_ops.stop(&m, v);
        return std::string(m.buf, m.count);
    }
};

TEST_F(NfLog, RegistrationSlotsPerFamilyAndType)
{
    // NFPROTO_NUMPROTO is one past the last family and is refused as an index.
    EXPECT_EQ(nf_log_register(NFPROTO_NUMPROTO, &alpha), -EINVAL);
    ASSERT_EQ(nf_log_register(NFPROTO_BRIDGE, &alpha), 0);
    // Family 0 takes every family's slot of its type, or none when one is taken.
    EXPECT_EQ(nf_log_register(NFPROTO_UNSPEC, &gamma), -EEXIST);
    EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_IPV4, &gamma), -ENOENT) << "nothing registered for IPv4";
    // The other type's slots are free.
    ASSERT_EQ(nf_log_register(NFPROTO_UNSPEC, &beta), 0);
    // beta itself already holds this slot through the family 0 registration, so registering a
    // logger twice is an error too.
    EXPECT_EQ(nf_log_register(NFPROTO_IPV6, &beta), -EEXIST);
    EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_IPV6, &beta), 0);
    EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_NUMPROTO, &beta), -EINVAL);
    EXPECT_EQ(read_family(NFPROTO_IPV6), "beta\n");

    // Unregistering clears every slot of the logger's type that holds it.
    nf_log_unset(&init_net, &beta);
    nf_log_unregister(&beta);
    // Would give -EEXIST if unregistering had cleared fewer slots than the family 0 registration
    // filled.
    EXPECT_EQ(nf_log_register(NFPROTO_IPV4, &beta), 0);
}

TEST_F(NfLog, SetKeepsAnExistingBindingAndUnsetClearsEveryFamily)
{
    // A binding belongs to one real family, so both the wildcard and the out-of-range number are
    // refused. Neither logger is registered in this test: unlike nf_log_bind_pf, nf_log_set does
    // not ask for it.
    EXPECT_EQ(nf_log_set(&init_net, NFPROTO_UNSPEC, &alpha), -EOPNOTSUPP);
    EXPECT_EQ(nf_log_set(&init_net, NFPROTO_NUMPROTO, &alpha), -EOPNOTSUPP);
    ASSERT_EQ(nf_log_set(&init_net, NFPROTO_IPV4, &alpha), 0);
    // Returns 0 although beta was not bound, so a caller cannot tell from the result whether its
    // logger took the family.
    EXPECT_EQ(nf_log_set(&init_net, NFPROTO_IPV4, &beta), 0);
    ASSERT_EQ(nf_log_set(&init_net, NFPROTO_IPV6, &alpha), 0);
    EXPECT_EQ(read_family(NFPROTO_IPV4), "alpha\n") << "the first binding stays";
    nf_log_unset(&init_net, &alpha);
    EXPECT_EQ(read_family(NFPROTO_IPV4), "NONE\n");
    EXPECT_EQ(read_family(NFPROTO_IPV6), "NONE\n");
}

TEST_F(NfLog, SysctlWritesBindByCaseInsensitivePrefix)
{
    ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &alpha), 0);
    ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &beta), 0);
    // The steps build on each other: each starts from the binding the one before left, and a
    // refused write must keep it. After "Beta" has bound beta, "alp" gives -ENOENT and the file
    // still reads beta.
    struct step {
        const char* write;
        int result;
        const char* then_reads;
    } steps[] = {
        {"ALPHA\n", 0, "alpha\n"},
        {"NONE", 0, "NONE\n"},
        {"alphabet", 0, "alpha\n"},  // the name followed by more characters
        {"none", -ENOENT, "alpha\n"},  // lower case is a name, and no logger's
        {"Beta", 0, "beta\n"},
        {"alp", -ENOENT, "beta\n"},  // a shorter text is no match
        {"NONE\n", 0, "NONE\n"},
    };
    for (const step& s : steps) {
        EXPECT_EQ(write_family(NFPROTO_IPV4, s.write), s.result) << s.write;
        EXPECT_EQ(read_family(NFPROTO_IPV4), s.then_reads) << s.write;
    }
    EXPECT_EQ(read_family(NFPROTO_IPV6), "NONE\n") << "other families untouched";
}

TEST_F(NfLog, TypeZeroMatchesBeforeTypeOne)
{
    // Equal names leave the type as the only difference, and the record instantiation tells which
    // of the two was bound.
    nf_logger l0{"same", NF_LOG_TYPE_LOG, record<0>, &mod};
    nf_logger l1{"same", NF_LOG_TYPE_ULOG, record<1>, &mod};
    // The type 1 logger goes in first, so the result cannot come from registration order.
    ASSERT_EQ(nf_log_register(NFPROTO_ARP, &l1), 0);
    ASSERT_EQ(nf_log_register(NFPROTO_ARP, &l0), 0);
    ASSERT_EQ(write_family(NFPROTO_ARP, "same"), 0);
    nf_log_packet(&init_net, NFPROTO_ARP, 0, nullptr, nullptr, nullptr, nullptr, "p");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].logger, "alpha") << "the type-0 logger was bound";
    // These loggers are locals that TearDown does not know, so they have to leave the binding and
    // the table before the function returns.
    nf_log_unset(&init_net, &l0);
    nf_log_unregister(&l0);
    nf_log_unregister(&l1);
}

TEST_F(NfLog, ListingShowsBindingsAndRegisteredLoggers)
{
    std::string empty = read_listing();
    std::string expect;
    // One line for each of the 13 families, with the number padded to two columns: " 9 NONE ()" is
    // followed by "10 NONE ()".
    for (int pf = 0; pf < 13; pf++)
        expect += (pf < 10 ? " " : "") + std::to_string(pf) + " NONE ()\n";
    EXPECT_EQ(empty, expect);

    ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &alpha), 0);
    ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &beta), 0);
    ASSERT_EQ(nf_log_register(NFPROTO_IPV6, &beta), 0);
    ASSERT_EQ(nf_log_set(&init_net, NFPROTO_IPV6, &beta), 0);
    std::string text = read_listing();
    // The first name is the binding, and the parentheses hold the registered loggers in type
    // order. The leading newline in the search text ties the match to the start of a line.
    EXPECT_NE(text.find("\n 2 NONE (alpha,beta)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n10 beta (beta)\n"), std::string::npos) << text;
    EXPECT_EQ(count_in(text, "\n"), 13);
}

TEST_F(NfLog, PacketReachesTheTypedSlotOrTheBinding)
{
    ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &alpha), 0);
    ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &beta), 0);
    nf_loginfo ulog{};
    ulog.type = NF_LOG_TYPE_ULOG;

    // No binding: without log info nothing is written.
    nf_log_packet(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, nullptr, "x");
    // beta is registered for exactly this type, yet the trace does not fall back to the table when
    // no logger is bound.
    nf_log_trace(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, &ulog, "x");
    EXPECT_TRUE(calls.empty());

    // With log info the table slot of its type answers, binding or not.
    nf_log_packet(&init_net, NFPROTO_IPV4, 3, nullptr, nullptr, nullptr, &ulog, "rule %d: %s", 7, "in");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].logger, "beta");
    EXPECT_EQ(calls[0].hooknum, 3u);
    EXPECT_EQ(calls[0].prefix, "rule 7: in");

    ASSERT_EQ(nf_log_set(&init_net, NFPROTO_IPV4, &alpha), 0);
    // The same log info that selected beta above; with alpha bound, the trace ignores the type.
    nf_log_trace(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, &ulog, "t");
    nf_log_packet(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "%s", std::string(300, 'p').c_str());
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].logger, "alpha") << "a trace always takes the binding";
    EXPECT_EQ(calls[2].logger, "alpha");
    // 127 characters and the terminating NUL fill the 128 bytes; the other 173 of the 300 are
    // lost.
    EXPECT_EQ(calls[2].prefix.size(), 127u) << "the prefix is cut to 128 bytes";
}

TEST_F(NfLog, FindGetRequestsTheModuleAndCountsReferences)
{
    // The request counter runs on across tests, so only differences from this value mean anything.
    int before = host::module_requests;
    EXPECT_EQ(nf_logger_find_get(NFPROTO_IPV6, NF_LOG_TYPE_LOG), -ENOENT);
    EXPECT_EQ(host::module_requests - before, 1);
    // The requested name is built from family and type: IPv6 is 10 and NF_LOG_TYPE_LOG is 0.
    EXPECT_STREQ(host::last_module_request, "nf-logger-10-0");

    ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &alpha), 0);
    before = host::module_requests;
    // inet: IPv4 succeeds, IPv6 fails, and the IPv4 reference is given back.
    EXPECT_EQ(nf_logger_find_get(NFPROTO_INET, NF_LOG_TYPE_LOG), -ENOENT);
    EXPECT_EQ(atomic_read(&mod.refcnt), 1);
    EXPECT_STREQ(host::last_module_request, "nf-logger-10-0");

    ASSERT_EQ(nf_log_register(NFPROTO_IPV6, &gamma), 0);
    before = host::module_requests;
    ASSERT_EQ(nf_logger_find_get(NFPROTO_INET, NF_LOG_TYPE_LOG), 0);
    EXPECT_EQ(host::module_requests, before) << "registered loggers need no module request";
    // The baseline of 1 plus one reference each for alpha and gamma, which share the module.
    EXPECT_EQ(atomic_read(&mod.refcnt), 3);
    nf_logger_put(NFPROTO_INET, NF_LOG_TYPE_LOG);
    EXPECT_EQ(atomic_read(&mod.refcnt), 1);

    // A module on its way out gives no reference.
    mod.state = MODULE_STATE_GOING;
    EXPECT_EQ(nf_logger_find_get(NFPROTO_IPV4, NF_LOG_TYPE_LOG), -ENOENT);
    mod.state = MODULE_STATE_LIVE;
}

TEST_F(NfLog, LineBufferTruncatesAndWarnsOnce)
{
    nf_log_buf* m = nf_log_buf_open();
    EXPECT_EQ(nf_log_buf_add(m, "%s", std::string(1000, 'a').c_str()), 0);
    // After 1000 bytes there are 19 left, and a fragment must be shorter than that to leave room
    // for the NUL: 18 passes, 19 would not.
    EXPECT_EQ(nf_log_buf_add(m, "%s", std::string(18, 'b').c_str()), 0) << "1018 bytes fit";
    EXPECT_EQ(m->count, 1018u);
    nf_log_buf_close(m);
    EXPECT_EQ(count_in(log, "netfilter please increase S_SIZE"), 0);

    m = nf_log_buf_open();
    EXPECT_EQ(nf_log_buf_add(m, "%s", std::string(1000, 'a').c_str()), 0);
    EXPECT_EQ(nf_log_buf_add(m, "%s", std::string(30, 'c').c_str()), -1) << "1030 would not";
    // The count jumps to the limit of 1019 although the text holds 1018 characters; this marks the
    // buffer full, so even the one-byte add that follows is refused.
    EXPECT_EQ(m->count, 1019u);
    EXPECT_EQ(nf_log_buf_add(m, "d"), -1) << "a full buffer takes nothing";
    EXPECT_EQ(std::string(m->buf), std::string(1000, 'a') + std::string(18, 'c'))
        << "the fragment that fitted stays";
    nf_log_buf_close(m);

    m = nf_log_buf_open();
    // The boundary from an empty buffer: 1019 characters leave no byte for the NUL. It is the
    // second overflow of the test, which the single message below relies on.
    EXPECT_EQ(nf_log_buf_add(m, "%s", std::string(1019, 'x').c_str()), -1);
    nf_log_buf_close(m);
    EXPECT_EQ(count_in(log, "netfilter please increase S_SIZE"), 1) << "the message is printed once";
}

TEST_F(NfLog, EmergencyBufferServesWhenAllocationFails)
{
    // Zero makes the very next allocation fail. The setting is undone straight after the open so
    // that later allocations in the test work again.
    host::alloc_fail_after = 0;
    nf_log_buf* m = nf_log_buf_open();
    host::alloc_fail_after = -1;
    ASSERT_NE(m, nullptr);
    EXPECT_NE(softirq_count(), 0u) << "bottom halves are off while the emergency buffer is held";
    EXPECT_EQ(nf_log_buf_add(m, "emergency %d", 1), 0);
    nf_log_buf_close(m);
    EXPECT_EQ(softirq_count(), 0u);
    EXPECT_EQ(count_in(log, "emergency 1\n"), 1);
    // Put back: the next failure gets it again.
    host::alloc_fail_after = 0;
    nf_log_buf* again = nf_log_buf_open();
    host::alloc_fail_after = -1;
    // The same address shows that there is one emergency buffer and that closing it made it
    // available again.
    EXPECT_EQ(again, m);
    nf_log_buf_close(again);
}

}  // namespace
}  // namespace varnu::nftest
