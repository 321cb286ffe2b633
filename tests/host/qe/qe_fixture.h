// The QE host tests' fixture: a board tree with a QE node (or none), the block model behind
// every mapping inside the QE's 1 MiB, the log, and the QE and MURAM state reset around each
// case.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>
#include <host_hooks.h>
#include <host_io.h>

#include <memory>
#include <optional>
#include <string>

#include <varnu/qe/qe.h>
#include <varnu/gfp.h>

#include <asm/pvr.h>

#include "../of/dt_fixture.h"
#include "qe_model.h"

namespace varnu::test {

class QeTest : public ::testing::Test {
protected:
    std::unique_ptr<qe_model> model = std::make_unique<qe_model>();
    std::string log;
    std::optional<host::console_capture> capture;
    bool refuse_qe_map = false;
    bool refuse_muram_map = false;
    u32 saved_pvr = host_pvr;

    static inline QeTest* current;

    static void* map(unsigned long phys, size_t size)
    {
        QeTest* t = current;
        if (phys < qe_model::QE_BASE || phys + size > qe_model::QE_BASE + QE_IMMR_SIZE)
            return nullptr;
        u32 offset = u32(phys - qe_model::QE_BASE);
        if ((t->refuse_qe_map && offset == 0) || (t->refuse_muram_map && offset == qe_model::MURAM_OFFSET))
            return nullptr;
        return t->model->regs + offset;
    }

    void SetUp() override
    {
        qe_model_init(model.get());
        current = this;
        host::ioremap_hook = map;
        // The host's memory comes up at the first page allocation, and says so: not in this log.
        free_page(__get_free_page(GFP_KERNEL));
        capture.emplace(&log);
    }
    void TearDown() override
    {
        capture.reset();
        cpm_muram_host_reset();
        qe_host_reset();
        host::ioremap_hook = nullptr;
        host_pvr = saved_pvr;
        qe_model_release(model.get());
        dt_test::reset_live_tree();
        dt_test::free_trees();
    }

    // A board tree whose QE node holds `props` and `children` (MURAM by default); no QE node
    // at all when `with_qe` is false.
    void tree(const std::string& props = "", const std::string& children = default_muram, bool with_qe = true)
    {
        std::string qe = with_qe ? R"(
    qe@e0100000 {
        #address-cells = <1>; #size-cells = <1>;
        compatible = "fsl,qe";
        device_type = "qe";
        ranges = <0x0 0xe0100000 0x100000>;
        reg = <0xe0100000 0x480>;
)" + props + children + "\n    };"
                                 : children;
        dt_test::make_live_tree(dt_test::compile_dts("/ {\n    #address-cells = <1>; #size-cells = <1>;\n" + qe + "\n};"));
    }
    // The QE started from the default tree (plus `props`), with what start-up wrote forgotten.
    void started(const std::string& props = "")
    {
        tree(props);
        ASSERT_EQ(qe_host_start(), 0);
        model->stores = 0;
        model->commands.clear();
    }
    bool logged(const std::string& s) const { return log.find(s) != std::string::npos; }
    u32 reg(u32 offset) const { return qe_model_get(model.get(), offset); }
};

}  // namespace varnu::test
