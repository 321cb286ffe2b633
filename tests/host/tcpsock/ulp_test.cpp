// The registry of upper-layer protocols: names listed in order and cut at the buffer, one
// registration per name, attaching by name (no module load without the capability), one
// protocol per socket, and release.
#include "tcpsock_fixture.h"

#include <host_cred.h>
#include <host_kmod.h>

namespace varnu::tcpsocktest {
namespace {

// The registry calls these hooks with nothing but a socket, so the counters and the result to
// return sit at namespace scope. TcpUlpTest::SetUp zeroes them before each case.
int init_calls, release_calls, init_result;
int ulp_init(sock*)
{
    init_calls++;
    return init_result;
}
void ulp_release(sock*) { release_calls++; }

// Fields left out stay zero. The name is copied with strcpy, so it has to fit the descriptor's
// array together with its terminator.
tcp_ulp_desc make_ulp(const char* name)
{
    tcp_ulp_desc d{};
    d.init = ulp_init;
    d.release = ulp_release;
    strcpy(d.name, name);
    return d;
}

class TcpUlpTest : public TcpSockTest {
protected:
    // An attached socket points at the registered descriptor itself, not at a copy. A case
    // therefore unregisters these members before the fixture goes away.
    tcp_ulp_desc alpha = make_ulp("alpha");
    tcp_ulp_desc beta = make_ulp("beta");

    void SetUp() override
    {
        TcpSockTest::SetUp();
        init_calls = release_calls = init_result = 0;
    }
    void TearDown() override
    {
        // Runs before the base TearDown, which drops the socket. It detaches a protocol left
        // behind by a case that stopped at a failed assertion.
        tcp_ulp_release(sk);
        TcpSockTest::TearDown();
    }
};

TEST_F(TcpUlpTest, NamesAreListedInRegistrationOrderAndCutAtTheBuffer)
{
    char buf[32];
    tcp_ulp_list_names(buf, sizeof(buf));
    EXPECT_STREQ(buf, "") << "the image registers none";

    ASSERT_EQ(tcp_register_ulp(&alpha), 0);
    ASSERT_EQ(tcp_register_ulp(&beta), 0);
    tcp_ulp_desc again = make_ulp("alpha");
    // A different descriptor with a taken name is refused, so the name decides and not the
    // address. It never gets registered and needs no unregistering.
    EXPECT_EQ(tcp_register_ulp(&again), -EEXIST);

    tcp_ulp_list_names(buf, sizeof(buf));
    EXPECT_STREQ(buf, "alpha beta");
    char small[8];
    tcp_ulp_list_names(small, sizeof(small));
    // Eight bytes hold seven characters and the terminator, so "alpha beta" is cut in the middle
    // of the second name.
    EXPECT_STREQ(small, "alpha b");

    tcp_unregister_ulp(&alpha);
    tcp_ulp_list_names(buf, sizeof(buf));
    EXPECT_STREQ(buf, "beta");
    tcp_unregister_ulp(&beta);
}

TEST_F(TcpUlpTest, AttachingAnUnknownNameLoadsNothingWithoutTheCapability)
{
    host::cred_scope scope;
    scope.unprivileged();
    int requests = host::module_requests;
    EXPECT_EQ(tcp_ulp_attach(sk, "nosuch"), -ENOENT);
    EXPECT_EQ(host::module_requests, requests);
}

TEST_F(TcpUlpTest, OneProtocolPerSocketUntilReleased)
{
    ASSERT_EQ(tcp_register_ulp(&alpha), 0);
    ASSERT_EQ(tcp_register_ulp(&beta), 0);

    init_result = -EIO;
    EXPECT_EQ(tcp_ulp_attach(sk, "alpha"), -EIO) << "the init's error";
    // A failed init must leave the socket without a protocol, otherwise the second attach below
    // would get -EEXIST.
    EXPECT_EQ(inet_csk(sk)->ulp_ops, nullptr);

    init_result = 0;
    EXPECT_EQ(tcp_ulp_attach(sk, "alpha"), 0);
    EXPECT_EQ(inet_csk(sk)->ulp_ops, &alpha);
    EXPECT_EQ(tcp_ulp_attach(sk, "beta"), -EEXIST);
    // One call for the failed attach of alpha and one for the successful one: beta was refused
    // before its init ran.
    EXPECT_EQ(init_calls, 2);

    tcp_ulp_release(sk);
    EXPECT_EQ(release_calls, 1);
    EXPECT_EQ(inet_csk(sk)->ulp_ops, nullptr);
    EXPECT_EQ(tcp_ulp_attach(sk, "beta"), 0);
    tcp_ulp_release(sk);

    tcp_unregister_ulp(&alpha);
    tcp_unregister_ulp(&beta);
}

}  // namespace
}  // namespace varnu::tcpsocktest
