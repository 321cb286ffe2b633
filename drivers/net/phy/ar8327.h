// The AR8327/AR8337's own records: the variant data kept beside the switch state, and the
// board data a board without a device-tree node for the switch hands over in its PHY's
// platform data.
#pragma once

#include "ar8216.h"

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
    unsigned num_leds;  // board LEDs: none are supported
    bool disable_mac06_exchange;  // AR8337
};

struct ar8327_data {
    u32 port0_status;
    u32 port6_status;
    void** leds;
    unsigned num_leds;
    bool eee[AR8XXX_NUM_PHYS];
};

}  // namespace varnu
