// What the start-up built on the running board: the device model's roots, the platform
// devices of the tree with their resources, and the crypto API's registered algorithms.
#include <varnu/crypto/algapi.h>
#include <varnu/device.h>
#include <varnu/ioport.h>
#include <varnu/irqdomain.h>
#include <varnu/kobject.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/slab.h>
#include <varnu/string.h>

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

}  // namespace

extern const test_case device_cases[] = {
    {"tree devices", tree_devices},
    {"crypto algorithms", crypto_algorithms},
    {"tree device interrupts", tree_device_interrupts},
};
extern const unsigned device_case_count = ARRAY_SIZE(device_cases);

}  // namespace varnu::ktest
