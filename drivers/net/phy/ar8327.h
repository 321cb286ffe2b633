// The AR8327/AR8337's own records: the variant data kept beside the switch state, the board
// data a board without a device-tree node for the switch hands over in its PHY's platform
// data, and the board LEDs made from it.
#pragma once

#include "ar8216.h"

#include <varnu/leds.h>
#include <varnu/spinlock.h>

namespace varnu {

enum class ar8327_pad_mode : u8 {
    not_connected,
    mac2mac_mii,
    mac2mac_gmii,
    mac_sgmii,
    mac2phy_mii,
    mac2phy_gmii,
    mac_rgmii,
    phy_gmii,
    phy_rgmii,
    phy_mii,
};

struct ar8327_pad_cfg {
    ar8327_pad_mode mode;
    bool rxclk_sel;
    bool txclk_sel;
    bool pipe_rxclk_sel;
    bool txclk_delay_en;
    bool rxclk_delay_en;
    bool sgmii_delay_en;
    u32 txclk_delay_sel;  // 2 bits
    u32 rxclk_delay_sel;  // 2 bits
};

// A MAC port's link: negotiated, or forced to a speed (10, 100, 1000 Mbit/s) and duplex.
struct ar8327_port_cfg {
    bool force_link;
    int speed;
    bool duplex;
    bool txpause;
    bool rxpause;
};

struct ar8327_led_cfg {
    u32 led_ctrl0;
    u32 led_ctrl1;
    u32 led_ctrl2;
    u32 led_ctrl3;
    bool open_drain;
};

// What drives a board LED once the switch is up: the chip's own rule (link and activity of its
// port) or software through the LED class.
enum class ar8327_led_mode : u8 { hw, sw };

// A board LED: the chip's LED number (0-14; the LED control registers hold 15), its class
// name (an LED without one is not made), the trigger it starts with and its polarity.
struct ar8327_led_info {
    const char* name;
    const char* default_trigger;
    bool active_low;
    u8 led_num;
    ar8327_led_mode mode;
};

struct ar8327_sgmii_cfg {
    u32 sgmii_ctrl;
    bool serdes_aen;
};

struct ar8327_platform_data {
    const ar8327_pad_cfg* pad0_cfg;
    const ar8327_pad_cfg* pad5_cfg;
    const ar8327_pad_cfg* pad6_cfg;
    const ar8327_sgmii_cfg* sgmii_cfg;
    ar8327_port_cfg port0_cfg;
    ar8327_port_cfg port6_cfg;
    const ar8327_led_cfg* led_cfg;
    int (*get_port_link)(int port);
    unsigned num_leds;
    const ar8327_led_info* leds;  // num_leds of them
    bool disable_mac06_exchange;  // AR8337
};

// The 2-bit pattern of an LED in its LED control register.
constexpr u8 AR8327_LED_PATTERN_OFF = 0;
constexpr u8 AR8327_LED_PATTERN_BLINK = 1;
constexpr u8 AR8327_LED_PATTERN_ON = 2;
constexpr u8 AR8327_LED_PATTERN_RULE = 3;  // the chip's hardware rule

// A board LED as an LED class device. The class's setters may be called from interrupt
// context, so they only record the pattern under `lock` and queue `led_work`, which writes it
// to the chip under the switch's reg_mutex.
struct ar8327_led {
    led_classdev cdev;
    ar8xxx_switch_state* sw_priv;
    u8 led_num;
    ar8327_led_mode mode;
    bool active_low;
    bool hw_attr;  // "enable_hw_mode" was created

    spinlock lock;
    bool enable_hw_mode;  // under lock
    u8 pattern;           // under lock
    work_item led_work;

    ar8327_led() = default;
    NONCOPYABLE(ar8327_led);
};

struct ar8327_data {
    u32 port0_status;
    u32 port6_status;
    ar8327_led** leds;  // num_leds slots, null where no LED was made
    unsigned num_leds;
    bool eee[AR8XXX_NUM_PHYS];
};

}  // namespace varnu
