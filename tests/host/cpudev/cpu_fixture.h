// The processor tests' fixture: the device model with CPU 0 registered as the start-up
// leaves it.
#pragma once

#include <varnu/cpu.h>
#include <varnu/cpuhotplug.h>

#include "../base/fixture.h"

namespace varnu::test {

// The system as the start-up leaves it: CPU 0 online and registered by the architecture,
// with its topology group. Made once; no case changes it.
inline cpu_entry cpu0;

class CpuTest : public DeviceModelTest {
protected:
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool registered;
        if (!registered) {
            boot_cpu_mark_online();
            ASSERT_EQ(cpu_device_register(&cpu0, 0), 0);
            ASSERT_GE(topology_sysfs_init(), 0);
            registered = true;
        }
        events.clear();  // the registration's own "add" belongs to no case
    }
};

}  // namespace varnu::test
