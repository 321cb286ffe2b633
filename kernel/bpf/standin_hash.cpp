// Until the BTF printer is linked: a value shown as its type's size in bytes would need the
// type records, so this prints the type id and nothing of the data.
#include <varnu/btf.h>
#include <varnu/seq_file.h>

namespace varnu {

void btf_value_show(const btf*, u32 type_id, const void*, seq_file* m)
{
    seq_printf(m, "<type %u>", type_id);
}

}  // namespace varnu
