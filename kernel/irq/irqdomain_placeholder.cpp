// PLACEHOLDER interrupt domains (see include/varnu/irqdomain.h), owned by the interrupt core
// once it is built.
#include <varnu/irqdomain.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Hands out interrupt numbers for device-tree specifiers from fixed static tables. A domain is
// registered for a firmware node, a specifier is matched to its domain, and the pair gets the next
// free slot in mappings. The number is the slot index plus FIRST_IRQ, so looking up its irq_data
// is plain arithmetic. Nothing here takes a lock, and slots are only given back by the full reset.
constexpr int MAX_DOMAINS = 8;
constexpr unsigned MAX_MAPPINGS = 64;
// Number 0 means "no interrupt"; the first ones are left for legacy uses, as the core does.
constexpr unsigned FIRST_IRQ = 16;

struct mapping {
    irq_domain* domain;
    int args_count;
    u32 args[MAX_PHANDLE_ARGS];
    irq_data data;
};

irq_domain domains[MAX_DOMAINS];
int nr_domains;
mapping mappings[MAX_MAPPINGS];
unsigned nr_mappings;

// An empty specifier matches on domain alone, so a domain has at most one mapping without cells.
bool same_spec(const mapping& m, const irq_domain* d, const of_phandle_args* spec)
{
    if (m.domain != d || m.args_count != spec->args_count)
        return false;
    // Only the hardware number (the first cell) names the line; the rest describes it.
    return m.args_count == 0 || m.args[0] == spec->args[0];
}

}  // namespace

irq_domain* irq_domain_add_placeholder(fwnode_handle* fwnode, irq_domain_bus_token token)
{
    if (nr_domains == MAX_DOMAINS)
        return nullptr;
    irq_domain* d = &domains[nr_domains++];
    d->fwnode = fwnode;
    d->bus_token = token;
    return d;
}

void irq_domain_placeholder_reset()
{
    memset(domains, 0, sizeof(domains));
    memset(mappings, 0, sizeof(mappings));
    nr_domains = 0;
    nr_mappings = 0;
}

irq_domain* irq_find_matching_fwspec(irq_fwspec* fwspec, irq_domain_bus_token bus_token)
{
    for (int i = 0; i < nr_domains; i++) {
        irq_domain* d = &domains[i];
        if (d->fwnode == fwspec->fwnode && (bus_token == DOMAIN_BUS_ANY || d->bus_token == bus_token))
            return d;
    }
    return nullptr;
}

unsigned irq_create_of_mapping(of_phandle_args* spec)
{
    if (!spec || !spec->np || spec->args_count < 0 || spec->args_count > MAX_PHANDLE_ARGS)
        return 0;
    irq_domain* d = irq_find_host(spec->np);
    if (!d)
        return 0;
    // The second cell, if present, carries the trigger type: cells {5, 4} give hardware number 5
    // and type 4 & IRQ_TYPE_SENSE_MASK.
    u32 type = spec->args_count >= 2 ? spec->args[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
    for (unsigned i = 0; i < nr_mappings; i++) {
        if (same_spec(mappings[i], d, spec)) {
            // Asking again for a known line returns the same number but takes over the newly
            // requested trigger type.
            mappings[i].data.state_use_accessors = type;
            return mappings[i].data.irq;
        }
    }
    if (nr_mappings == MAX_MAPPINGS)
        return 0;
    mapping& m = mappings[nr_mappings];
    m.domain = d;
    m.args_count = spec->args_count;
    memcpy(m.args, spec->args, sizeof(u32) * size_t(spec->args_count));
    // Slot 0 becomes interrupt 16 and slot 63 becomes 79, so 0 stays free to mean failure.
    m.data.irq = FIRST_IRQ + nr_mappings;
    m.data.state_use_accessors = type;
    nr_mappings++;
    return m.data.irq;
}

irq_data* irq_get_irq_data(unsigned irq)
{
    if (irq < FIRST_IRQ || irq - FIRST_IRQ >= nr_mappings)
        return nullptr;
    return &mappings[irq - FIRST_IRQ].data;
}

}  // namespace varnu
