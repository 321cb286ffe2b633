// The socket file's interface ioctls: requests the family declines reach the device layer
// (a name no device has is -ENODEV there, not -ENOTTY), the interface list is copied in and
// back, and faulting requests are -EFAULT before anything else.
#include "sock_fixture.h"

#include <host_uaccess.h>
#include <uapi/varnu/sockios.h>

namespace varnu::socktest {

namespace {

TEST_F(SockTest, InterfaceRequestsReachTheDeviceLayer)
{
    auto [a, b] = pair();
    filp* f = sock_of(a)->file;
    auto ioctl = [&](unsigned cmd, void* arg) {
        return f->f_op->unlocked_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
    };
    netif_request r{};
    strcpy(r.name, "nosuch0");
    EXPECT_EQ(ioctl(NETIOC_GET_MTU, &r), -ENODEV);
    EXPECT_EQ(ioctl(NETIOC_DRIVER_PRIVATE, &r), -ENODEV);
    EXPECT_EQ(ioctl(NETIOC_SET_MEM, &r), -ENOTTY);
    EXPECT_EQ(ioctl(0x8b01, &r), -ENODEV) << "the wireless core looks the device up";
    r.u.index = 12345;
    EXPECT_EQ(ioctl(NETIOC_GET_NAME, &r), -ENODEV);
    {
        host::fault_window w(&r, sizeof(r));
        EXPECT_EQ(ioctl(NETIOC_GET_MTU, &r), -EFAULT);
        EXPECT_EQ(ioctl(NETIOC_DRIVER_PRIVATE + 1, &r), -EFAULT);
    }

    // No family fills list entries here: the size asked for is 0, written back.
    netif_list ifc{1234, nullptr};
    EXPECT_EQ(ioctl(NETIOC_LIST_INTERFACES, &ifc), 0);
    EXPECT_EQ(ifc.len, 0);
    {
        host::fault_window w(&ifc, sizeof(ifc));
        EXPECT_EQ(ioctl(NETIOC_LIST_INTERFACES, &ifc), -EFAULT);
    }
    close(a);
    close(b);
}

}  // namespace

}  // namespace varnu::socktest
