// The "rtc-generic" driver: a clock whose operations the architecture code supplies as the
// platform data of its device, registered as an RTC class device.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/platform_device.h>
#include <varnu/rtc.h>

namespace varnu {

namespace {

int rtc_generic_probe(platform_device* pdev)
{
    const auto* ops = static_cast<const rtc_ops*>(dev_get_platdata(&pdev->dev));
    rtc_device* rtc = devm_rtc_device_register(&pdev->dev, "rtc-generic", ops, nullptr);
    if (IS_ERR(rtc))
        return int(PTR_ERR(rtc));
    platform_set_drvdata(pdev, rtc);
    return 0;
}

platform_driver rtc_generic_driver = {
    .driver = {.name = "rtc-generic"},
};

// Bound once, after the CMOS driver of the same level: only a device that exists now binds.
int rtc_generic_init() { return __platform_driver_probe(&rtc_generic_driver, rtc_generic_probe, nullptr); }

}  // namespace

device_initcall(rtc_generic_init);

}  // namespace varnu
