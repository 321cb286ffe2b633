// What the start-up built on the running board: the device model's roots, the platform
// devices of the tree with their resources, and the crypto API's registered algorithms; and
// the wait for probing, which outlasts a probe in another thread.
#include <varnu/completion.h>
#include <varnu/crypto/algapi.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/ioport.h>
#include <varnu/irqdomain.h>
#include <varnu/kobject.h>
#include <varnu/kthread.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

// The console UART of the tree is a platform device named after its bus address, below the
// SoC bus's device (named by its node, as it has no registers of its own), with the register
// window the tree gives it.
void tree_devices()
{
    platform_device* pdev = of_find_device_by_node(of_stdout);
    if (!KTEST_EXPECT(pdev != nullptr))
        return;
    KTEST_EXPECT(strcmp(dev_name(&pdev->dev), "e0004500.serial") == 0);
    resource* mem = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    KTEST_EXPECT(mem && mem->start == 0xe0004500u && mem->end == 0xe00045ffu);
    char* path = kobject_get_path(&pdev->dev.kobj, GFP_KERNEL);
    KTEST_EXPECT(path && strcmp(path, "/devices/platform/soc@e0000000/e0004500.serial") == 0);
    kfree(path);
    KTEST_EXPECT(bus_find_device_by_name(&platform_bus_type, nullptr, "e0004500.serial") == &pdev->dev);
    put_device(&pdev->dev);
    put_device(&pdev->dev);
}

// With the MPIC's domain in place the console UART's tree interrupt (source 42, high level)
// is mapped: its number is the source's own, and the MPIC is set up to handle it.
void tree_device_interrupts()
{
    platform_device* pdev = of_find_device_by_node(of_stdout);
    if (!KTEST_EXPECT(pdev != nullptr))
        return;
    resource* irq = platform_get_resource(pdev, IORESOURCE_IRQ, 0);
    KTEST_EXPECT(irq && irq->start == 42 && irq->end == 42);
    KTEST_EXPECT(irq && irq->flags == (IORESOURCE_IRQ | IRQ_TYPE_LEVEL_HIGH));
    irq_data* d = irq_get_irq_data(42);
    KTEST_EXPECT(d && d->hwirq == 42 && d->domain == irq_get_default_host());
    KTEST_EXPECT(d && d->chip && strcmp(d->chip->name, " OpenPIC  ") == 0);
    put_device(&pdev->dev);
}

void crypto_algorithms()
{
    KTEST_EXPECT(crypto_has_alg("digest_null", 0, 0) > 0);
    KTEST_EXPECT(crypto_has_alg("no-such-algorithm", 0, 0) == 0);
}

// A probe that a kernel thread runs (its driver registered there) and that sleeps: the wait
// for probing to finish outlasts it.
completion slow_probe_started;
completion slow_driver_registered;
bool slow_probe_done;
int slow_driver_result;

int slow_probe(platform_device*)
{
    complete(&slow_probe_started);
    msleep(20);
    slow_probe_done = true;
    return 0;
}

platform_driver slow_probe_driver = {
    .probe = slow_probe,
    .driver = {.name = "ktest-slow-probe", .probe_type = PROBE_FORCE_SYNCHRONOUS},
};

int register_slow_driver(void*)
{
    slow_driver_result = platform_driver_register(&slow_probe_driver);
    complete(&slow_driver_registered);
    return 0;
}

void probe_wait_outlasts_a_probe_elsewhere()
{
    init_completion(&slow_probe_started);
    init_completion(&slow_driver_registered);
    slow_probe_done = false;
    platform_device* pdev = platform_device_alloc("ktest-slow-probe", PLATFORM_DEVID_NONE);
    if (!KTEST_EXPECT(pdev != nullptr))
        return;
    if (!KTEST_EXPECT(platform_device_add(pdev) == 0)) {
        platform_device_put(pdev);
        return;
    }
    task_struct* t = kthread_run(register_slow_driver, nullptr, "ktest-probe");
    if (KTEST_EXPECT(!IS_ERR(t))) {
        wait_for_completion(&slow_probe_started);
        wait_for_device_probe();
        KTEST_EXPECT(slow_probe_done);
        KTEST_EXPECT(pdev->dev.driver == &slow_probe_driver.driver);
        wait_for_completion(&slow_driver_registered);
        if (KTEST_EXPECT(slow_driver_result == 0))
            platform_driver_unregister(&slow_probe_driver);
    }
    platform_device_unregister(pdev);
}

}  // namespace

extern const test_case device_cases[] = {
    {"tree devices", tree_devices},
    {"crypto algorithms", crypto_algorithms},
    {"tree device interrupts", tree_device_interrupts},
    {"probe wait outlasts a probe elsewhere", probe_wait_outlasts_a_probe_elsewhere},
};
extern const unsigned device_case_count = ARRAY_SIZE(device_cases);

}  // namespace varnu::ktest
