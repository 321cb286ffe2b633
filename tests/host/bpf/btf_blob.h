// A BTF blob written by a test: type records appended word by word in the machine's order,
// names interned into the string section, and a header that a case may bend before the
// bytes are laid out (types first, strings last, unless the case moves them).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <varnu/btf.h>

namespace varnu::test {

struct btf_blob {
    std::vector<u32> types;  // the type section, as words
    std::string strings = std::string(1, '\0');
    btf_header hdr{BTF_MAGIC, BTF_VERSION, 0, sizeof(btf_header), 0, 0, 0, 0};
    u32 next_id = 1;

    u32 str(const std::string& s)
    {
        u32 off = u32(strings.size());
        strings += s;
        strings += '\0';
        return off;
    }
    // A record's common part; returns its type id. Trailing words follow with word().
    u32 type(u32 name_off, u32 kind, u32 vlen, u32 size_or_type, bool kflag = false)
    {
        types.push_back(name_off);
        types.push_back((kflag ? 1u << 31 : 0) | kind << 24 | vlen);
        types.push_back(size_or_type);
        return next_id++;
    }
    btf_blob& word(u32 w)
    {
        types.push_back(w);
        return *this;
    }

    // Common shapes.
    u32 int_type(const std::string& name, u32 size, u32 bits, u32 encoding = 0, u32 bit_offset = 0)
    {
        u32 id = type(str(name), BTF_KIND_INT, 0, size);
        word(encoding << 24 | bit_offset << 16 | bits);
        return id;
    }
    u32 array(u32 elem, u32 index, u32 nelems)
    {
        u32 id = type(0, BTF_KIND_ARRAY, 0, 0);
        word(elem).word(index).word(nelems);
        return id;
    }
    struct member {
        std::string name;
        u32 type;
        u32 offset;
    };
    u32 composite(u32 kind, const std::string& name, u32 size, const std::vector<member>& members,
                  bool kflag = false)
    {
        u32 id = type(name.empty() ? 0 : str(name), kind, u32(members.size()), size, kflag);
        for (const member& m : members)
            word(m.name.empty() ? 0 : str(m.name)).word(m.type).word(m.offset);
        return id;
    }
    u32 structure(const std::string& name, u32 size, const std::vector<member>& members, bool kflag = false)
    {
        return composite(BTF_KIND_STRUCT, name, size, members, kflag);
    }
    u32 ref(u32 kind, u32 type_id, const std::string& name = "")
    {
        return type(name.empty() ? 0 : str(name), kind, 0, type_id);
    }

    // The bytes, with the header's section fields filled unless `keep_sections`.
    std::vector<u8> bytes(bool keep_sections = false) const
    {
        btf_header h = hdr;
        u32 type_len = u32(types.size() * 4);
        if (!keep_sections) {
            h.type_off = 0;
            h.type_len = type_len;
            h.str_off = type_len;
            h.str_len = u32(strings.size());
        }
        std::vector<u8> out(sizeof(h) + type_len + strings.size());
        memcpy(out.data(), &h, sizeof(h));
        if (type_len)
            memcpy(out.data() + sizeof(h), types.data(), type_len);
        memcpy(out.data() + sizeof(h) + type_len, strings.data(), strings.size());
        return out;
    }
};

}  // namespace varnu::test
