// The interface-ioctl and device-settings tests: the device core's fixture (pages, buffers, the
// initial namespace with "lo", a leak check), plus
//   - `tst0`-style devices of the case's own driver, whose ethtool operations each case fills
//     in `eops` (every slot starts empty),
//   - a registered simeth pair, the real driver behind the interface,
//   - `ioctl` and `ethtool` that run a request as a user program's socket would reach it, and
//   - `unprivileged`, a scope in which the caller lacks every capability.
#pragma once

#include "../netdev/netdev_fixture.h"

#include <host_uaccess.h>

#include <cstring>
#include <vector>

#include <uapi/varnu/sockios.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/etherdevice.h>
#include <varnu/ethtool.h>
#include <varnu/napi.h>
#include <varnu/sched.h>

#include <asm/current.h>

#include "../../kernel/net/simeth.h"

namespace varnu::ethtooltest {

using netdevtest::NetdevTest;
using netdevtest::recorder;
using netdevtest::driver_of;

// The caller's credentials without any capability, for the scope's lifetime.
struct unprivileged {
    cred creds;
    const cred* saved;
    const cred* saved_real;
    unprivileged()
    {
        task_struct* t = current;
        saved = t->cred;
        saved_real = t->real_cred;
        creds = *saved;
        creds.cap_effective = __cap_empty_set;
        creds.cap_permitted = __cap_empty_set;
        t->cred = &creds;
        t->real_cred = &creds;
    }
    ~unprivileged()
    {
        current->cred = saved;
        current->real_cred = saved_real;
    }
    unprivileged(const unprivileged&) = delete;
    unprivileged& operator=(const unprivileged&) = delete;
};

class EthtoolTest : public NetdevTest {
protected:
    ethtool_device_ops eops{};
    net_device* sim_a = nullptr;
    net_device* sim_b = nullptr;

    void SetUp() override
    {
        NetdevTest::SetUp();
        sim_a = simeth_end();
        sim_b = simeth_end();
        simeth_attach(sim_a, sim_b, 16);
        rtnl_lock();
        EXPECT_EQ(register_netdevice(sim_a), 0);
        EXPECT_EQ(register_netdevice(sim_b), 0);
        rtnl_unlock();
    }

    void TearDown() override
    {
        for (net_device* d : {sim_a, sim_b}) {
            rtnl_lock();
            unregister_netdevice(d);
            rtnl_unlock();
            netif_napi_del(&simeth_of(d)->napi);
            free_netdev(d);
        }
        NetdevTest::TearDown();
    }

    static net_device* simeth_end()
    {
        net_device* dev = alloc_netdev(sizeof(simeth_priv), "sim%d", NAME_ASSIGN_ENUM, ether_setup);
        EXPECT_NE(dev, nullptr);
        dev->namespace_ = &init_net;
        return dev;
    }

    // A registered device of the case's driver, with the case's ethtool operations.
    net_device* tdev(const char* name = "tst0")
    {
        net_device* dev = make_dev(name);
        dev->ethtool_ops = &eops;
        rtnl_lock();
        EXPECT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        return dev;
    }

    // An interface request as a socket hands it on; *copied tells whether it goes back to user
    // space.
    static int ioctl(unsigned cmd, netif_request* req, bool* copied = nullptr)
    {
        bool need = false;
        int err = dev_ioctl(&init_net, cmd, req, &need);
        if (copied)
            *copied = need;
        return err;
    }
    static netif_request req_for(const char* name)
    {
        netif_request r{};
        strncpy(r.name, name, sizeof(r.name));
        return r;
    }
    // The device-settings request `cmd` points at, on the device named `name`.
    static int ethtool(const char* name, void* cmd)
    {
        netif_request r = req_for(name);
        r.u.data = cmd;
        return ioctl(NETIOC_ETHTOOL, &r);
    }
    static int ethtool(net_device* dev, void* cmd) { return ethtool(dev->name, cmd); }

    // A command record of `bytes` bytes (zeroed) whose first word is `cmd`.
    static std::vector<u8> record(u32 cmd, size_t bytes)
    {
        std::vector<u8> buf(bytes, 0);
        memcpy(buf.data(), &cmd, sizeof(cmd));
        return buf;
    }
    template <typename T>
    static T word_at(const std::vector<u8>& buf, size_t off)
    {
        T v;
        memcpy(&v, buf.data() + off, sizeof(v));
        return v;
    }
    template <typename T>
    static void put_at(std::vector<u8>& buf, size_t off, T v)
    {
        memcpy(buf.data() + off, &v, sizeof(v));
    }
};

}  // namespace varnu::ethtooltest
