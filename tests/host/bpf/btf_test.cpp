// BTF through the bpf system call: the header and section checks, each kind's record check,
// the resolution of references (loops, depth, members, prototypes and functions), the log's
// text, the object's descriptor, id and information record, map creation against BTF, and
// the printing of values by their type.
#include "bpf_fd_fixture.h"

#include <functional>

#include <uapi/varnu/bpf.h>
#include <varnu/btf.h>
#include <varnu/seq_file.h>

#include <host_uaccess.h>

#include "btf_blob.h"

namespace varnu {
namespace {

using test::btf_blob;

// Nothing here calls the BTF parser directly to load: test blobs go through load, which makes the
// command, and the tests then judge the returned number together with the text left in log. Each
// load replaces log, so a test must look at it before loading again. A returned descriptor belongs
// to the caller; close_fd closes it and lets the deferred frees run before the next step.
struct BtfTest : BpfFdTest {
    std::string log;

    // Loads the bytes with a log of `log_size` bytes at level 1 (no log for size 0); the
    // descriptor or the error, the log text in `log`.
    long load(const std::vector<u8>& bytes, u32 log_size = 1 << 16, u32 size_override = 0)
    {
        // The fill byte 0x7f marks a buffer the loader has not touched. The extra byte gives buf
        // an element 0 even when log_size is 0.
        std::vector<char> buf(log_size + 1, '\x7f');
        ::bpf_attr a{};
        a.btf_load.btf = uptr(bytes.data());
        // An override claims a size other than the vector's real one, and 0 means no override. The
        // claim may exceed the memory behind the pointer, so it only suits sizes that are refused
        // before the blob is read.
        a.btf_load.btf_size = size_override ? size_override : u32(bytes.size());
        // With log_size 0 the buffer, size and level all stay zero, which is a request without a
        // log. Setting just some of the three is an error of its own, covered by
        // LogRequestAndSizeLimits.
        if (log_size) {
            a.btf_load.btf_log_buf = uptr(buf.data());
            a.btf_load.btf_log_size = log_size;
            a.btf_load.btf_log_level = 1;
        }
        long r = bpf_syscall(BPF_CMD_BTF_LOAD, &a, sizeof(a));
        // An untouched first byte gives an empty log instead of a string of fill bytes. Otherwise
        // the text is taken up to its NUL, which the loader has to write, since buf gets no
        // terminator here.
        log = log_size && buf[0] != '\x7f' ? std::string(buf.data()) : std::string();
        return r;
    }
    // Goes through bytes() with its default, which recomputes the four section fields. A case that
    // bends type_off, type_len, str_off or str_len has to lay out the bytes with bytes(true) and
    // use the other overload.
    long load(const btf_blob& b, u32 log_size = 1 << 16) { return load(b.bytes(), log_size); }

    static long btf_fd_by_id(u32 id)
    {
        ::bpf_attr a{};
        a.by_id.id = id;
        return bpf_syscall(BPF_CMD_BTF_FD_BY_ID, &a, sizeof(a));
    }
    // The record goes in zeroed, so it offers no buffer for the blob and only the scalar fields
    // matter. EXPECT does not stop the function: after a failed command the caller still gets
    // whatever rec.id holds.
    static u32 btf_id_of(long fd)
    {
        ::bpf_btf_info rec{};
        EXPECT_EQ(info(fd, &rec, sizeof(rec)), 0);
        return rec.id;
    }
};

// A blob with one signed 32-bit INT named "int" (type 1).
btf_blob int_blob()
{
    // The result is 45 bytes: a 24-byte header, four type words (16 bytes) and the 5 string bytes
    // NUL, "int", NUL. The header cases below count their offsets from this layout.
    btf_blob b;
    b.int_type("int", 4, 32, BTF_INT_SIGNED);
    return b;
}

// One row of a table: build fills an empty blob, err is 0 when the load must succeed, otherwise
// the exact negative error.
struct load_case {
    const char* what;
    std::function<void(btf_blob&)> build;
    long err;
    const char* log_has;  // a line fragment the log must hold (nullptr: none)
};

// A free function, so it gets the fixture by reference to reach load, log and close_fd. Rows are
// independent: each starts from a fresh blob whose first record has id 1, which is why the
// expected log lines can name ids.
void run_cases(BtfTest& t, const std::vector<load_case>& cases)
{
    for (const load_case& c : cases) {
        btf_blob b;
        c.build(b);
        long r = t.load(b);
        // A descriptor is closed even when the row expected an error, so one failing row does not
        // leave an object behind for the rows after it. The log stays valid, since closing does
        // not change it.
        if (r >= 0) {
            EXPECT_EQ(c.err, 0) << c.what << " loaded; log:\n" << t.log;
            t.close_fd(r);
        } else {
            EXPECT_EQ(r, c.err) << c.what << "; log:\n" << t.log;
        }
        if (c.log_has)
            EXPECT_NE(t.log.find(c.log_has), std::string::npos) << c.what << "; log:\n" << t.log;
    }
}

// ---- header and sections ----

TEST_F(BtfTest, HeaderAndSectionChecks)
{
    // These rows produce finished bytes rather than a blob, because many of them need a layout
    // that btf_blob does not write.
    struct raw_case {
        const char* what;
        std::function<std::vector<u8>()> bytes;
        long err;
        const char* log_has;
    };
    // Wraps an edit of the blob into a byte producer. Without keep, bytes() overwrites the section
    // fields after the edit, so only magic, version, flags, hdr_len and the contents can be bent.
    // With keep, the real layout is first copied into b.hdr (type_off 0, type_len 16, str_off 16,
    // str_len 5), the edit works relative to it, and bytes(true) leaves the result alone. The gap
    // row thus gets str_off 17 and str_len 4, still ending at 21.
    auto with = [](std::function<void(btf_blob&)> f, bool keep = false) {
        return [f, keep] {
            btf_blob b = int_blob();
            if (keep) {
                std::vector<u8> plain = b.bytes();
                memcpy(&b.hdr, plain.data(), sizeof(b.hdr));
            }
            f(b);
            return b.bytes(keep);
        };
    };
    // For edits on the finished bytes, after the header has been laid out.
    auto bytes_with = [](std::function<void(std::vector<u8>&)> f) {
        return [f] {
            std::vector<u8> v = int_blob().bytes();
            f(v);
            return v;
        };
    };
    const std::vector<raw_case> cases = {
        {"7 bytes", [] {
             // hdr_len occupies bytes 4 to 7, so a blob of 7 bytes lacks the last byte of the very
             // field that tells how long the header is.
             std::vector<u8> v = int_blob().bytes();
             v.resize(7);
             return v;
         },
         -EINVAL, "hdr_len not found"},
        {"hdr_len beyond the blob", with([](btf_blob& b) { b.hdr.hdr_len = 1000; }), -EINVAL,
         "btf_header not found"},
        // The other byte order: hdr_len 24 reads as 0x18000000.
        {"other byte order", bytes_with([](std::vector<u8>& v) { std::swap(v[4], v[7]); std::swap(v[5], v[6]); }),
         -EINVAL, "btf_header not found"},
        {"non-zero byte in a longer header",
         [] {
             btf_blob b = int_blob();
             std::vector<u8> v = b.bytes();
             // Eight more header bytes take offsets 24 to 31. Section offsets count from the end
             // of the header, so type_off and str_off remain right once hdr_len says 32.
             v.insert(v.begin() + 24, 8, 0);
             v[4] = 0, v[5] = 0, v[6] = 0, v[7] = 0;
             u32 hdr_len = 32;
             memcpy(&v[4], &hdr_len, 4);
             // Byte 28 lies inside the added part, where only zeros are accepted; LongerHeaders
             // covers the accepted form.
             v[28] = 1;
             return v;
         },
         -E2BIG, "Unsupported btf_header"},
        // A 16-byte header: the string section's fields read as zero.
        {"short header",
         [] {
             btf_blob b = int_blob();
             std::vector<u8> v = b.bytes();
             // Sixteen bytes reach just past type_len. Dropping the 8 bytes of string fields and
             // the 5 string bytes leaves 16 + 16 = 32, the btf_total_size expected in the log.
             u32 hdr_len = 16, type_len = u32(b.types.size() * 4);
             v.erase(v.begin() + 16, v.begin() + 24);  // the string fields
             v.resize(16 + type_len);                  // and the strings
             memcpy(&v[4], &hdr_len, 4);
             return v;
         },
         -EINVAL, "str_off: 0\nstr_len: 0\nbtf_total_size: 32\nString section is not at the end"},
        {"bad magic", with([](btf_blob& b) { b.hdr.magic = 0x9feb; }), -EINVAL, "Invalid magic"},
        {"version 2", with([](btf_blob& b) { b.hdr.version = 2; }), -ENOTSUPP, "Unsupported version"},
        {"flags", with([](btf_blob& b) { b.hdr.flags = 1; }), -ENOTSUPP, "Unsupported flags"},
        {"header alone", [] {
             // The header still describes 21 bytes of sections, but nothing follows it.
             std::vector<u8> v = int_blob().bytes();
             v.resize(24);
             return v;
         },
         -EINVAL, "No data"},
        {"one-byte gap before the strings", with([](btf_blob& b) { b.hdr.str_off += 1; b.hdr.str_len -= 1; }, true),
         -EINVAL, "Unsupported section found"},
        {"sections overlap", with([](btf_blob& b) { b.hdr.str_off -= 4; b.hdr.str_len += 4; }, true), -EINVAL,
         "Section overlap found"},
        {"section offset beyond the data", with([](btf_blob& b) { b.hdr.str_off = 1000; }, true), -EINVAL,
         "Invalid section offset"},
        {"section too long", with([](btf_blob& b) { b.hdr.str_len += 1; }, true), -EINVAL,
         "Total section length too long"},
        {"strings first",
         [] {
             // The two sections cover the data without gap or overlap, so their order is what is
             // wrong. The types then start at offset 5, which is unaligned as well; the expected
             // message shows that the order is checked before the alignment.
             btf_blob b = int_blob();
             std::vector<u8> plain = b.bytes();
             u32 type_len = u32(b.types.size() * 4), str_len = u32(b.strings.size());
             std::vector<u8> v(plain.begin(), plain.begin() + 24);
             v.insert(v.end(), b.strings.begin(), b.strings.end());
             v.insert(v.end(), plain.begin() + 24, plain.begin() + 24 + type_len);
             btf_header h = b.hdr;
             // The header comes from b.hdr, whose section fields are still zero, so all four have
             // to be set here.
             h.str_off = 0, h.str_len = str_len, h.type_off = str_len, h.type_len = type_len;
             memcpy(v.data(), &h, sizeof(h));
             return v;
         },
         -EINVAL, "String section is not at the end"},
        {"strings not starting with NUL", with([](btf_blob& b) { b.strings[0] = 'x'; }), -EINVAL,
         "Invalid string section"},
        {"strings not ending with NUL", with([](btf_blob& b) { b.strings.back() = 'x'; }), -EINVAL,
         "Invalid string section"},
        // The only aligned layout with the strings last has an empty type section at 2.
        {"unaligned type_off",
         [] {
             // bytes() puts the strings after the types, and with no type words they land at data
             // offset 0, as str_off says. The empty type section sits at their end, at offset 2.
             btf_blob b;
             b.strings = std::string("\0\0", 2);
             b.hdr.str_off = 0, b.hdr.str_len = 2, b.hdr.type_off = 2, b.hdr.type_len = 0;
             return b.bytes(true);
         },
         -EINVAL, "Unaligned type_off"},
        {"no types", [] {
             // An empty blob still has the one NUL of its string section, so the load gets past
             // the "No data" check and fails on the missing types.
             btf_blob b;
             return b.bytes();
         },
         -EINVAL, "No type found"},
    };
    for (const raw_case& c : cases) {
        long r = load(c.bytes());
        EXPECT_EQ(r, c.err) << c.what << "; log:\n" << log;
        EXPECT_NE(log.find(c.log_has), std::string::npos) << c.what << "; log:\n" << log;
    }
}

// A longer header of zeros is accepted at any length, and the blob reads back as given.
TEST_F(BtfTest, LongerHeaders)
{
    // Lengths 25 and 27 put the type section at an odd byte of the blob. That is allowed: the
    // alignment rule applies to type_off, which stays 0, not to the position in the blob.
    for (u32 hdr_len : {25u, 27u, 32u}) {
        btf_blob b = int_blob();
        b.structure("s", 4, {{"a", 1, 0}});
        std::vector<u8> v = b.bytes();
        // The zeros go in at offset 24, between the known fields and the types, and the new length
        // is then written over hdr_len at byte 4.
        v.insert(v.begin() + 24, hdr_len - 24, 0);
        memcpy(&v[4], &hdr_len, 4);
        long fd = load(v);
        ASSERT_GE(fd, 0) << hdr_len << ": " << log;
        // Room for the whole blob, so that the comparison below also covers the added header
        // bytes: the object keeps its input in the form it was given.
        std::vector<u8> copy(v.size());
        ::bpf_btf_info rec{uptr(copy.data()), u32(copy.size()), 0};
        ASSERT_EQ(info(fd, &rec, sizeof(rec)), 0);
        EXPECT_EQ(copy, v) << hdr_len;
        close_fd(fd);
    }
}

// The command is built by hand here because load always sets buffer, size and level together. Each
// step changes just a field or two of the same record, so the order of the steps matters.
TEST_F(BtfTest, LogRequestAndSizeLimits)
{
    std::vector<u8> good = int_blob().bytes();
    std::vector<char> buf(256, '\x7f');
    ::bpf_attr a{};
    a.btf_load.btf = uptr(good.data());
    a.btf_load.btf_size = u32(good.size());
    // A buffer or a size without a level, and a log below 128 bytes, are refused unread.
    a.btf_load.btf_log_buf = uptr(buf.data());
    // Buffer set, size and level still 0.
    EXPECT_EQ(bpf_syscall(BPF_CMD_BTF_LOAD, &a, sizeof(a)), -EINVAL);
    a.btf_load.btf_log_level = 1;
    a.btf_load.btf_log_size = 127;
    EXPECT_EQ(bpf_syscall(BPF_CMD_BTF_LOAD, &a, sizeof(a)), -EINVAL);
    // The fill byte is intact, so the refused requests wrote nothing to the buffer.
    EXPECT_EQ(buf[0], '\x7f');
    // 0x1000000 is 16777216 bytes, far more than the 256 behind the pointer, so this has to be
    // refused before any text is written.
    a.btf_load.btf_log_size = 0x1000000;
    EXPECT_EQ(bpf_syscall(BPF_CMD_BTF_LOAD, &a, sizeof(a)), -EINVAL);
    // Level 1 and an acceptable size, but no buffer to write to.
    a.btf_load.btf_log_buf = 0;
    a.btf_load.btf_log_size = 128;
    EXPECT_EQ(bpf_syscall(BPF_CMD_BTF_LOAD, &a, sizeof(a)), -EINVAL);

    // Above 16 MiB before anything is read.
    EXPECT_EQ(load(good, 0, 16 * 1024 * 1024 + 1), -E2BIG);
    // A good blob whose log does not fit: -ENOSPC, the log cut and terminated.
    EXPECT_EQ(load(good, 128), -ENOSPC);
    // A 128-byte buffer keeps 127 characters and the NUL.
    EXPECT_EQ(log.size(), 127u);
    // rfind with position 0 can only match at the start, so this checks that the beginning of the
    // log is what is kept.
    EXPECT_EQ(log.rfind("magic: 0xeb9f\n", 0), 0u);
    // The blob must be readable.
    host::fault_window unreadable(good.data() + 30, 1);
    // Byte 30 of the 45 is in the type section, behind the 24-byte header, so it is the copy of
    // the body that faults. The window lasts to the end of the test, hence this is the last load.
    EXPECT_EQ(load(good, 0), -EFAULT);
}

// ---- record checks ----

TEST_F(BtfTest, RecordChecksPerKind)
{
    // Gives a case an ordinary 4-byte integer to refer to. Called first, it takes id 1, the
    // type_id seen in several expected messages.
    auto ints = [](btf_blob& b) { return b.int_type("u32", 4, 32); };
    // A VAR record is the common part plus one word of linkage; without that word the next record
    // would be read from the wrong place.
    auto var = [](btf_blob& b, const char* name, u32 type, u32 linkage = 0) {
        u32 id = b.type(b.str(name), BTF_KIND_VAR, 0, type);
        b.word(linkage);
        return id;
    };
    // Most numbers follow from the 4-byte words of a record. The reserved-bits row puts 0x10000
    // into vlen, so the info word is 2 << 24 | 0x10000 = 0x2010000. The truncated record has two
    // of the three common words, 8 bytes of 12. The short struct declares two members of 12 bytes
    // each and supplies one word, so 24 are needed and 4 are left.
    run_cases(*this, {
        {"int wider than its size", [](btf_blob& b) { b.int_type("i", 4, 33); }, -EINVAL, "nr_bits exceeds type_size"},
        {"int of 129 bits", [](btf_blob& b) { b.int_type("i", 16, 129); }, -EINVAL, "nr_bits exceeds 128"},
        {"int of 128 bits at offset 1", [](btf_blob& b) { b.int_type("i", 16, 128, 0, 1); }, -EINVAL,
         "nr_bits exceeds 128"},
        {"int encoding 3", [](btf_blob& b) { b.int_type("i", 4, 32, 3); }, -ENOTSUPP, "Unsupported encoding"},
        {"int data top bits", [](btf_blob& b) { b.type(b.str("i"), BTF_KIND_INT, 0, 4); b.word(0x10000020); },
         -EINVAL, "[1] INT i Invalid int_data:10000020\n"},
        {"int without its data", [](btf_blob& b) { b.type(b.str("i"), BTF_KIND_INT, 0, 4); }, -EINVAL,
         "[1] INT i meta_left:0 meta_needed:4\n"},
        {"int with kind_flag", [](btf_blob& b) { b.type(b.str("i"), BTF_KIND_INT, 0, 4, true); b.word(32); },
         -EINVAL, "Invalid btf_info kind_flag"},
        {"enum of size 3", [](btf_blob& b) { b.type(b.str("e"), BTF_KIND_ENUM, 0, 3); }, -EINVAL, "Unexpected size"},
        {"empty enum", [](btf_blob& b) { b.type(b.str("e"), BTF_KIND_ENUM, 0, 4); }, 0, nullptr},
        {"enumerator without a name", [](btf_blob& b) { b.type(b.str("e"), BTF_KIND_ENUM, 1, 4); b.word(0).word(1); },
         -EINVAL, "Invalid name"},
        {"enumerator name past the strings",
         [](btf_blob& b) { b.type(b.str("e"), BTF_KIND_ENUM, 1, 4); b.word(500).word(1); }, -EINVAL,
         "\tInvalid name_offset:500"},
        {"union member at bit 8",
         [&](btf_blob& b) { u32 i = ints(b); b.composite(BTF_KIND_UNION, "u", 4, {{"a", i, 0}, {"b", i, 8}}); },
         -EINVAL, "\tb type_id=1 bits_offset=8 Invalid member bits_offset\n"},
        {"two struct members at one offset",
         [&](btf_blob& b) { u32 i = ints(b); b.structure("s", 4, {{"a", i, 0}, {"b", i, 0}}); }, 0, nullptr},
        {"members going back",
         [&](btf_blob& b) { u32 i = ints(b); b.structure("s", 8, {{"a", i, 32}, {"b", i, 0}}); }, -EINVAL,
         "Invalid member bits_offset"},
        {"member beyond the struct", [&](btf_blob& b) { u32 i = ints(b); b.structure("s", 4, {{"a", i, 40}}); },
         -EINVAL, "Member bits_offset exceeds its struct size"},
        {"member of type 0", [&](btf_blob& b) { b.structure("s", 4, {{"a", 0, 0}}); }, -EINVAL, "Invalid type_id"},
        {"struct shorter than its members", [](btf_blob& b) { b.type(b.str("s"), BTF_KIND_STRUCT, 2, 8); b.word(0); },
         -EINVAL, "meta_left:4 meta_needed:24"},
        {"var named with a dot", [&](btf_blob& b) { u32 i = ints(b); var(b, ".bss.x", i); }, 0, nullptr},
        {"typedef named with a dot", [&](btf_blob& b) { u32 i = ints(b); b.ref(BTF_KIND_TYPEDEF, i, ".t"); }, -EINVAL,
         "Invalid name"},
        {"typedef without a name", [&](btf_blob& b) { u32 i = ints(b); b.ref(BTF_KIND_TYPEDEF, i); }, -EINVAL,
         "Invalid name"},
        {"pointer with a name", [&](btf_blob& b) { u32 i = ints(b); b.ref(BTF_KIND_PTR, i, "p"); }, -EINVAL,
         "Invalid name"},
        {"pointer past the type ids", [](btf_blob& b) { b.ref(BTF_KIND_PTR, 0x100000); }, -EINVAL, "Invalid type_id"},
        // INT names are not looked at; struct names are identifiers.
        {"name of 128 characters", [](btf_blob& b) { b.structure(std::string(128, 'a'), 0, {}); }, 0, nullptr},
        {"name of 129 characters", [](btf_blob& b) { b.structure(std::string(129, 'a'), 0, {}); }, -EINVAL,
         "Invalid name"},
        {"name with Latin-1 letters", [](btf_blob& b) { b.structure("\xe9t\xc0_1", 0, {}); }, 0, nullptr},
        {"name with a multiplication sign", [](btf_blob& b) { b.structure("a\xd7", 0, {}); }, -EINVAL, "Invalid name"},
        {"name starting with a digit", [](btf_blob& b) { b.structure("1a", 0, {}); }, -EINVAL, "Invalid name"},
        {"member named with a dot", [&](btf_blob& b) { u32 i = ints(b); b.structure("s", 4, {{"a.b", i, 0}}); }, -EINVAL,
         "Invalid name"},
        {"kind 0", [](btf_blob& b) { b.type(0, 0, 0, 0); }, -EINVAL, "[1] Invalid kind:0\n"},
        {"reserved info bits", [](btf_blob& b) { b.type(0, BTF_KIND_PTR, 0x10000, 0); }, -EINVAL,
         "[1] Invalid btf_info:2010000\n"},
        {"truncated record", [](btf_blob& b) { b.word(0).word(BTF_KIND_PTR << 24); }, -EINVAL,
         "[1] meta_left:8 meta_needed:12\n"},
        {"name offset past the strings", [](btf_blob& b) { b.type(999, BTF_KIND_PTR, 0, 0); }, -EINVAL,
         "[1] Invalid name_offset:999\n"},
        {"array with a size", [&](btf_blob& b) { u32 i = ints(b); b.type(0, BTF_KIND_ARRAY, 0, 4); b.word(i).word(i).word(1); },
         -EINVAL, "size != 0"},
        {"array of type 0", [&](btf_blob& b) { u32 i = ints(b); b.array(0, i, 1); }, -EINVAL, "Invalid elem"},
        {"array indexed by type 0", [&](btf_blob& b) { u32 i = ints(b); b.array(i, 0, 1); }, -EINVAL, "Invalid index"},
        {"fwd without a name", [](btf_blob& b) { b.type(0, BTF_KIND_FWD, 0, 0); }, -EINVAL, "Invalid name"},
        {"fwd with a type", [](btf_blob& b) { b.type(b.str("f"), BTF_KIND_FWD, 0, 1); }, -EINVAL, "type != 0"},
        {"var linkage 2", [&](btf_blob& b) { u32 i = ints(b); var(b, "v", i, 2); }, -EINVAL, "Linkage not supported"},
        {"prototype with a name", [](btf_blob& b) { b.type(b.str("p"), BTF_KIND_FUNC_PROTO, 0, 0); }, -EINVAL,
         "Invalid name"},
        {"func with vlen", [](btf_blob& b) { b.type(b.str("f"), BTF_KIND_FUNC, 1, 0); }, -EINVAL, "vlen != 0"},
        {"empty datasec", [](btf_blob& b) { b.type(b.str(".data"), BTF_KIND_DATASEC, 0, 4); }, -EINVAL, "vlen == 0"},
        {"datasec entries overlapping",
         [&](btf_blob& b) {
             // Each section entry is three words: variable id, offset, size. The first entry
             // covers bytes 0 to 3 and the second starts at 2, inside it. The integer is id 1 and
             // the variables are 2 and 3, so the message names type_id=3.
             u32 i = ints(b);
             u32 v1 = var(b, "a", i), v2 = var(b, "b", i);
             b.type(b.str(".data"), BTF_KIND_DATASEC, 2, 8);
             b.word(v1).word(0).word(4).word(v2).word(2).word(4);
         },
         -EINVAL, "\t type_id=3 offset=2 size=4 Invalid offset\n"},
        {"datasec entry past its end",
         [&](btf_blob& b) {
             // The entry starts inside the 8-byte section but ends at 6 + 4 = 10.
             u32 i = ints(b);
             u32 v1 = var(b, "a", i);
             b.type(b.str(".data"), BTF_KIND_DATASEC, 1, 8);
             b.word(v1).word(6).word(4);
         },
         -EINVAL, "Invalid offset+size"},
        {"datasec of two variables",
         [&](btf_blob& b) {
             // Entries 0 to 3 and 4 to 7 touch without overlapping and end exactly at the
             // section's size of 8, the boundary that is still accepted.
             u32 i = ints(b);
             u32 v1 = var(b, "a", i), v2 = var(b, "b", i);
             b.type(b.str(".data"), BTF_KIND_DATASEC, 2, 8);
             b.word(v1).word(0).word(4).word(v2).word(4).word(4);
         },
         0, nullptr},
    });
}

// ---- resolution ----

TEST_F(BtfTest, ResolutionLoopsDepthAndReferences)
{
    auto ints = [](btf_blob& b) { return b.int_type("u32", 4, 32); };
    // The integer is id 1 and the arrays are ids 2 to n + 1. While array() has its arguments
    // evaluated, next_id is still the id of the array being added, so next_id + 1 names the one
    // after it; the last array holds the integer. Because these references point forward, the
    // resolver has to descend through all of them at once, which is what reaches the depth limit.
    // For n = 33 the log reports the outermost array, [2], whose element is type 3.
    auto nested_arrays = [](u32 n) {
        return [n](btf_blob& b) {
            u32 i = b.int_type("u32", 4, 32);
            // Outermost first: each array's element is the next record.
            for (u32 k = 0; k < n; k++)
                b.array(k + 1 < n ? b.next_id + 1 : i, i, 1);
        };
    };
    // References are written as plain numbers that count records in order of creation, so
    // inserting a record into a row shifts its later ids. Rows with kflag pack a member's offset
    // word as size << 24 | bit offset: 33u << 24 is a 33-bit field at bit 0. The too-large array
    // is 4 * 0x40000000 = 2^32 bytes, one more than a u32 holds.
    run_cases(*this, {
        {"typedef loop", [](btf_blob& b) { b.ref(BTF_KIND_TYPEDEF, 2, "a"); b.ref(BTF_KIND_TYPEDEF, 1, "b"); }, -EEXIST,
         "Loop detected"},
        {"struct holding itself", [](btf_blob& b) { b.structure("s", 4, {{"a", 1, 0}}); }, -EEXIST, "Loop detected"},
        {"struct holding itself through an array",
         [](btf_blob& b) { b.structure("s", 4, {{"a", 3, 0}}); b.int_type("u32", 4, 32); b.array(1, 2, 1); },
         -EEXIST, "Loop detected"},
        {"struct holding a pointer to itself", [](btf_blob& b) { b.structure("s", 4, {{"next", 2, 0}}); b.ref(BTF_KIND_PTR, 1); },
         0, nullptr},
        {"pointer cycle through a typedef", [](btf_blob& b) { b.ref(BTF_KIND_PTR, 2); b.ref(BTF_KIND_TYPEDEF, 1, "t"); },
         -EEXIST, "Loop detected"},
        {"32 nested arrays", nested_arrays(32), 0, nullptr},
        {"33 nested arrays", nested_arrays(33), -E2BIG, "[2] ARRAY (anon) type_id=3 index_type_id=1 nr_elems=1 Exceeded max resolving depth:32\n"},
        {"array of a 3-bit int", [&](btf_blob& b) { u32 i = ints(b); u32 t = b.int_type("b3", 1, 3); b.array(t, i, 2); },
         -EINVAL, "Invalid array of int"},
        {"array indexed by a struct", [&](btf_blob& b) { u32 i = ints(b); u32 s = b.structure("s", 4, {}); b.array(i, s, 1); },
         -EINVAL, "Invalid index"},
        {"array indexed by a typedef of u32",
         [&](btf_blob& b) { u32 i = ints(b); u32 t = b.ref(BTF_KIND_TYPEDEF, i, "idx"); b.array(i, t, 3); }, 0, nullptr},
        {"array too large", [&](btf_blob& b) { u32 i = ints(b); b.array(i, i, 0x40000000); }, -EINVAL,
         "Array size overflows U32_MAX"},
        {"const void", [](btf_blob& b) { b.ref(BTF_KIND_CONST, 0); }, 0, nullptr},
        {"pointer to a prototype", [](btf_blob& b) { b.type(0, BTF_KIND_FUNC_PROTO, 0, 0); b.ref(BTF_KIND_PTR, 1); }, 0,
         nullptr},
        {"typedef of a func",
         [&](btf_blob& b) { b.type(0, BTF_KIND_FUNC_PROTO, 0, 0); b.type(b.str("f"), BTF_KIND_FUNC, 0, 1);
                            // The prototype is 1 and the function 2; a typedef may not name a
                            // function.
                            b.ref(BTF_KIND_TYPEDEF, 2, "t"); },
         -EINVAL, "Invalid type_id"},
        {"var of a fwd",
         [](btf_blob& b) { b.type(b.str("f"), BTF_KIND_FWD, 0, 0); b.type(b.str("v"), BTF_KIND_VAR, 0, 1); b.word(0); },
         -EINVAL, "Invalid type_id"},
        {"member of var type",
         [&](btf_blob& b) { u32 i = ints(b); b.type(b.str("v"), BTF_KIND_VAR, 0, i); b.word(0); b.structure("s", 4, {{"a", 2, 0}}); },
         -EINVAL, "Invalid member"},
        {"int member past the struct's end", [&](btf_blob& b) { u32 i = ints(b); b.structure("s", 8, {{"a", i, 48}}); },
         -EINVAL, "[2] STRUCT s size=8 vlen=1\n\ta type_id=1 bits_offset=48 Member exceeds struct_size\n"},
        {"struct member not byte aligned",
         [&](btf_blob& b) { u32 i = ints(b); u32 in = b.structure("in", 4, {{"x", i, 0}}); b.structure("s", 8, {{"a", in, 4}}); },
         -EINVAL, "Member is not byte aligned"},
        {"bitfield wider than its int",
         [&](btf_blob& b) { u32 i = ints(b); b.structure("s", 8, {{"a", i, 33u << 24}}, true); }, -EINVAL,
         "\ta type_id=1 bitfield_size=33 bits_offset=0 Invalid member bitfield_size\n"},
        {"bitfield pointer",
         [&](btf_blob& b) { u32 i = ints(b); u32 p = b.ref(BTF_KIND_PTR, i); b.structure("s", 8, {{"a", p, 3u << 24}}, true); },
         -EINVAL, "Invalid member bitfield_size"},
        {"typedef member of an 8-byte int at byte 4 of 8",
         [](btf_blob& b) { u32 i = b.int_type("u64", 8, 64); u32 t = b.ref(BTF_KIND_TYPEDEF, i, "t");
                           // The member starts at bit 32 and the integer behind the typedef has 64
                           // bits, so it ends at bit 96 of a 64-bit struct. The typedef must be
                           // followed to find that out.
                           b.structure("s", 8, {{"a", t, 32}}); },
         -EINVAL, "Member exceeds struct_size"},
        // A typedef resolved under a pointer names an array before the array's size is known:
        // the size is still checked where it is used.
        {"typedef of a large array as a small struct's member",
         [](btf_blob& b) { b.ref(BTF_KIND_PTR, 2); b.ref(BTF_KIND_TYPEDEF, 4, "t"); b.structure("s", 1, {{"m", 2, 0}});
                           // The ids are pointer 1, typedef 2, struct 3, array 4 and u8 5.
                           // Resolving starts at the pointer and reaches the typedef through it,
                           // before array 4 has been seen. The struct has 1 byte, its member 100.
                           // Putting the array earlier would lose the order this row depends on.
                           b.array(5, 5, 100); b.int_type("u8", 1, 8); },
         -EINVAL, "Member exceeds struct_size"},
        {"typedef of a large array in a small section entry",
         [](btf_blob& b) { b.ref(BTF_KIND_PTR, 2); b.ref(BTF_KIND_TYPEDEF, 5, "t");
                           // The same order with a variable: pointer 1, typedef 2, variable 3,
                           // section 4, array 5, u8 6. The word 0 is the variable's linkage.
                           b.type(b.str("v"), BTF_KIND_VAR, 0, 2); b.word(0);
                           // The entry gives variable 3 four bytes at offset 0, while its type
                           // needs 100.
                           b.type(b.str(".d"), BTF_KIND_DATASEC, 1, 4); b.word(3).word(0).word(4);
                           b.array(6, 6, 100); b.int_type("u8", 1, 8); },
         -EINVAL, "Invalid size"},
        {"8-byte enumeration in a 4-byte struct",
         [](btf_blob& b) { u32 e = b.type(b.str("e"), BTF_KIND_ENUM, 0, 8); b.structure("s", 4, {{"m", e, 0}}, true); },
         -EINVAL, "Member exceeds struct_size"},
        {"func of an int", [&](btf_blob& b) { u32 i = ints(b); b.type(b.str("f"), BTF_KIND_FUNC, 0, i); }, -EINVAL,
         "Invalid type_id"},
        {"named variable-arguments marker",
         [&](btf_blob& b) { u32 i = ints(b); b.type(0, BTF_KIND_FUNC_PROTO, 2, 0); b.word(b.str("a")).word(i).word(b.str("b")).word(0); },
         -EINVAL, "Invalid arg#2"},
        {"unnamed parameter", [&](btf_blob& b) { u32 i = ints(b); b.type(0, BTF_KIND_FUNC_PROTO, 1, 0); b.word(0).word(i); },
         0, nullptr},
        {"func with an unnamed parameter",
         [&](btf_blob& b) { u32 i = ints(b); u32 p = b.type(0, BTF_KIND_FUNC_PROTO, 1, 0); b.word(0).word(i);
                            // The same prototype loads on its own in the row before. Parameter
                            // names are demanded once a FUNC refers to the prototype, so the error
                            // is reported against record 3 and not 2.
                            b.type(b.str("f"), BTF_KIND_FUNC, 0, p); },
         -EINVAL, "[3] FUNC f type_id=2 Invalid arg#1\n"},
        {"func with named parameters and variable arguments",
         [&](btf_blob& b) { u32 i = ints(b); u32 p = b.type(0, BTF_KIND_FUNC_PROTO, 2, i); b.word(b.str("a")).word(i).word(0).word(0);
                            // The last parameter has neither name nor type, which marks variable
                            // arguments; it is the one place where a FUNC accepts a missing name.
                            b.type(b.str("f"), BTF_KIND_FUNC, 0, p); },
         0, nullptr},
        {"void parameter", [&](btf_blob& b) { u32 i = ints(b); b.type(0, BTF_KIND_FUNC_PROTO, 2, 0); b.word(0).word(0).word(0).word(i); },
         -EINVAL, "Invalid arg#1"},
        {"return type past the types", [](btf_blob& b) { b.type(0, BTF_KIND_FUNC_PROTO, 0, 7); }, -EINVAL,
         "Invalid return type"},
        {"datasec entry not a var",
         [&](btf_blob& b) { u32 i = ints(b); b.type(b.str(".data"), BTF_KIND_DATASEC, 1, 4); b.word(i).word(0).word(4); },
         -EINVAL, "Not a VAR kind member"},
        {"datasec entry smaller than its var",
         [&](btf_blob& b) { u32 i = ints(b); b.type(b.str("v"), BTF_KIND_VAR, 0, i); b.word(0);
                            // The variable is a 4-byte integer and its entry only 2 bytes long.
                            b.type(b.str(".data"), BTF_KIND_DATASEC, 1, 4); b.word(2).word(0).word(2); },
         -EINVAL, "Invalid size"},
    });
}

// Compares the whole log, so a change in wording, spacing or order of any of these lines fails
// here, whereas the tables above look for fragments.
TEST_F(BtfTest, LogText)
{
    btf_blob b = int_blob();
    b.structure("s", 4, {{"a", 1, 0}});
    b.type(0, BTF_KIND_FUNC_PROTO, 2, 1);
    // The first parameter is x of type 1; the second, with both words zero, is printed as vararg.
    b.word(b.str("x")).word(1).word(0).word(0);
    b.type(b.str("e"), BTF_KIND_ENUM, 1, 4);
    // Enumerator values are stored as plain words but printed as signed numbers, so this one comes
    // out as -3.
    b.word(b.str("A")).word(u32(-3));
    long fd = load(b);
    ASSERT_GE(fd, 0) << log;
    // The sizes are computed from the blob so that added records do not need new numbers. Here 22
    // type words give 88 for type_len and str_off, the strings take 15 bytes, and the total with
    // the header is 24 + 88 + 15 = 127.
    std::string want = "magic: 0xeb9f\nversion: 1\nflags: 0x0\nhdr_len: 24\ntype_off: 0\ntype_len: " +
                       std::to_string(b.types.size() * 4) + "\nstr_off: " + std::to_string(b.types.size() * 4) +
                       "\nstr_len: " + std::to_string(b.strings.size()) +
                       "\nbtf_total_size: " + std::to_string(b.bytes().size()) + "\n"
                       "[1] INT int size=4 bits_offset=0 nr_bits=32 encoding=SIGNED\n"
                       "[2] STRUCT s size=4 vlen=1\n"
                       "\ta type_id=1 bits_offset=0\n"
                       "[3] FUNC_PROTO (anon) return=1 args=(1 x, vararg)\n"
                       "[4] ENUM e size=4 vlen=1\n"
                       "\tA val=-3\n";
    EXPECT_EQ(log, want);
    close_fd(fd);
}

// ---- the object ----

TEST_F(BtfTest, DescriptorIdAndInformation)
{
    // The bytes are kept in a variable because the information record is later compared with them.
    // Loading without a log also shows that the log is optional.
    std::vector<u8> blob = int_blob().bytes();
    long fd = load(blob, 0);
    ASSERT_GE(fd, 0);
    u32 id = btf_id_of(fd);
    EXPECT_GT(id, 0u);
    EXPECT_EQ(fdinfo(fd), "btf_id:\t" + std::to_string(id) + "\n");
    // fget takes a reference on the file. It has to be dropped before the descriptors are closed,
    // or the object would outlive them and the -ENOENT checks at the end would fail.
    filp* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_flags & O_ACCMODE, unsigned(O_RDONLY));
    fput(f);

    // The whole blob, and a short buffer that gets only its first bytes but the full size.
    std::vector<u8> copy(blob.size() + 8, 0xee);
    ::bpf_btf_info info{uptr(copy.data()), u32(copy.size()), 0};
    u32 len = 0;
    // The local record hides the fixture's info function, hence this->.
    ASSERT_EQ(this->info(fd, &info, sizeof(info), &len), 0);
    // A pointer of 8 bytes and two words of 4, which is the whole record.
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(info.id, id);
    EXPECT_EQ(info.btf_size, blob.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), copy.begin()));
    // The copy is 8 bytes longer than the blob, and its tail must keep the fill byte.
    EXPECT_EQ(copy[blob.size()], 0xee);
    std::fill(copy.begin(), copy.end(), 0xee);
    // Ten bytes of room: btf_size comes back as the full size, so a caller can tell that the copy
    // was cut.
    info = {uptr(copy.data()), 10, 0};
    ASSERT_EQ(this->info(fd, &info, sizeof(info)), 0);
    EXPECT_EQ(info.btf_size, blob.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.begin() + 10, copy.begin()));
    EXPECT_EQ(copy[10], 0xee);
    // Eight bytes: only the pointer field goes back, and 8 is written as the length.
    info = {uptr(copy.data()), 0x5555, 0x6666};
    ASSERT_EQ(this->info(fd, &info, 8, &len), 0);
    EXPECT_EQ(len, 8u);
    // 0x5555 and 0x6666 are markers: fields beyond the length passed in must not be written.
    EXPECT_EQ(info.btf_size, 0x5555u);
    EXPECT_EQ(info.id, 0x6666u);
    // A longer record must be zero past the 16 known bytes.
    u8 longer[20] = {};
    // Byte 17 is past the 16 known bytes, so the kernel side cannot know what it asks for and
    // refuses the record.
    longer[17] = 1;
    EXPECT_EQ(this->info(fd, &longer, sizeof(longer)), -E2BIG);

    // By id: the same object; the id walk finds it; with the last descriptor it is gone.
    long again = btf_fd_by_id(id);
    ASSERT_GE(again, 0);
    EXPECT_EQ(btf_id_of(again), id);
    ::bpf_attr a{};
    // The walk returns the first id above start_id, so starting at id - 1 must give id itself.
    a.next_id.start_id = id - 1;
    EXPECT_EQ(bpf_syscall(BPF_CMD_BTF_NEXT_ID, &a, sizeof(a)), 0);
    EXPECT_EQ(a.next_id.next_id, id);
    close_fd(fd);
    // The second descriptor alone keeps the object and its id alive.
    EXPECT_EQ(btf_id_of(again), id);
    close_fd(again);
    EXPECT_EQ(btf_fd_by_id(id), -ENOENT);
    a.next_id.start_id = id - 1;
    // With the object gone the walk finds nothing above id - 1, which also needs no other object
    // with a higher id to be alive at this point.
    EXPECT_EQ(bpf_syscall(BPF_CMD_BTF_NEXT_ID, &a, sizeof(a)), -ENOENT);

    // Lookups by descriptor: not open, and open but not BTF.
    EXPECT_EQ(PTR_ERR(btf_get_from_fd(999)), -EBADF);
    ::bpf_attr m{};
    // The map merely supplies an open descriptor of another kind of file.
    m.map_create.map_type = BPF_MAPTYPE_ARRAY;
    m.map_create.key_size = 4;
    m.map_create.value_size = 4;
    m.map_create.max_entries = 1;
    long map = bpf_syscall(BPF_CMD_MAP_CREATE, &m, sizeof(m));
    ASSERT_GE(map, 0);
    EXPECT_EQ(PTR_ERR(btf_get_from_fd(int(map))), -EINVAL);
    close_fd(map);
}

// ---- map creation ----

struct BtfMapTest : BtfTest {
    // Every test in this group gets one loaded object. SetUp fills in the ids in the order it adds
    // the types, and the tests use the names instead of numbers.
    long btf_fd = -1;
    u32 u32_id = 0, value_id = 0, two_locks_id = 0, lock_at_2_id = 0, locked_id = 0, u64_id = 0;

    void SetUp() override
    {
        BtfTest::SetUp();
        btf_blob b;
        u32_id = b.int_type("u32", 4, 32);
        u32 u8_id = b.int_type("u8", 1, 8);
        u32 arr = b.array(u8_id, u32_id, 2);
        // The 4-byte integer is at byte 0 and the two-byte array at bit 32, byte 4. The declared
        // size of 8 is the value size that create passes by default.
        value_id = b.structure("val", 8, {{"a", u32_id, 0}, {"b", arr, 32}});
        // The lock is recognized as a struct of this name, so the name must stay as it is. The
        // three structs after it vary where it sits: at bytes 0 and 4, at byte 2, which is not a
        // multiple of 4, and at byte 4.
        u32 lock = b.structure("bpf_spin_lock", 4, {{"val", u32_id, 0}});
        two_locks_id = b.structure("two", 8, {{"l1", lock, 0}, {"l2", lock, 32}});
        lock_at_2_id = b.structure("at2", 8, {{"x", u8_id, 0}, {"l", lock, 16}});
        locked_id = b.structure("locked", 8, {{"a", u32_id, 0}, {"l", lock, 32}});
        u64_id = b.int_type("u64", 8, 64);
        btf_fd = load(b);
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use btf_fd
        // without checking it.
        ASSERT_GE(btf_fd, 0) << log;
    }
    // The default -2 selects the fixture's own object. It cannot be -1, because a test passes -1
    // through to the command. Key size 4 and one entry are fixed, so key type ids are judged
    // against 4 bytes and 0 is the only index in an array.
    long create(u32 type, u32 key_id, u32 value_type, u32 value_size = 8, u32 flags = 0, long fd = -2)
    {
        ::bpf_attr a{};
        a.map_create.map_type = type;
        a.map_create.key_size = 4;
        a.map_create.value_size = value_size;
        a.map_create.max_entries = 1;
        a.map_create.map_flags = flags;
        a.map_create.btf_fd = u32(fd == -2 ? btf_fd : fd);
        a.map_create.btf_key_type_id = key_id;
        a.map_create.btf_value_type_id = value_type;
        return bpf_syscall(BPF_CMD_MAP_CREATE, &a, sizeof(a));
    }
    // Whether the map has a usable spin lock: locked lookups need one.
    static long locked_lookup(long map_fd)
    {
        // Index 0 is the single entry create makes, and the buffer has the 8 bytes of the default
        // value size. A map with another value size would need another buffer. The result is 0
        // with a usable lock and -EINVAL without one.
        u32 key = 0;
        u8 value[8];
        ::bpf_attr a{};
        a.elem.map_fd = u32(map_fd);
        a.elem.key = uptr(&key);
        a.elem.value = uptr(value);
        a.elem.flags = BPF_ELEM_LOCK;
        return bpf_syscall(BPF_CMD_MAP_LOOKUP, &a, sizeof(a));
    }
};

TEST_F(BtfMapTest, KeyAndValueTypesAgainstTheMap)
{
    long map = create(BPF_MAPTYPE_ARRAY, u32_id, value_id);
    ASSERT_GE(map, 0);
    ::bpf_map_info mi{};
    ASSERT_EQ(info(map, &mi, sizeof(mi)), 0);
    // Both sides are ids of the object, one reported by the map and one by the BTF descriptor, so
    // equality means the map took this object and not a copy.
    EXPECT_EQ(mi.btf_id, btf_id_of(btf_fd));
    EXPECT_EQ(mi.btf_key_type_id, u32_id);
    EXPECT_EQ(mi.btf_value_type_id, value_id);
    // The map holds the object: its id outlives the BTF descriptor until the map goes.
    u32 id = mi.btf_id;
    close_fd(btf_fd);
    long again = btf_fd_by_id(id);
    ASSERT_GE(again, 0);
    // Closed before the map, so that the map's reference is the last one and the lookup after
    // close_fd(map) can fail.
    close_fd(again);
    close_fd(map);
    EXPECT_EQ(btf_fd_by_id(id), -ENOENT);
}

TEST_F(BtfMapTest, CreationRefusals)
{
    // With both type ids 0 the command does not need an object, and the descriptor -1 is not held
    // against it.
    long other = create(BPF_MAPTYPE_ARRAY, 0, 0, 8, 0, -1);  // a map without BTF
    ASSERT_GE(other, 0);
    // The creations run while the array is being initialized, top to bottom, and the loop only
    // compares the results. In the size rows the u64 key has 8 bytes against a key size of 4, and
    // the u32 value has 4 against a value size of 8. Id 500 is far past the nine types SetUp adds.
    struct {
        const char* what;
        long got;
        long want;
    } cases[] = {
        {"key type of another size", create(BPF_MAPTYPE_ARRAY, u64_id, value_id), -EINVAL},
        {"value type of another size", create(BPF_MAPTYPE_ARRAY, u32_id, u32_id), -EINVAL},
        {"key type past the types", create(BPF_MAPTYPE_ARRAY, 500, value_id), -EINVAL},
        {"void key without a type check", create(BPF_MAPTYPE_ARRAY, 0, value_id), -EINVAL},
        {"key type without a value type", create(BPF_MAPTYPE_ARRAY, u32_id, 0), -EINVAL},
        {"descriptor not open", create(BPF_MAPTYPE_ARRAY, u32_id, value_id, 8, 0, 900), -EBADF},
        {"descriptor of a map", create(BPF_MAPTYPE_ARRAY, u32_id, value_id, 8, 0, other), -EINVAL},
        {"lock in a per-CPU array", create(BPF_MAPTYPE_PERCPU_ARRAY, u32_id, locked_id), -ENOTSUPP},
        {"lock in a map read-only for programs", create(BPF_MAPTYPE_ARRAY, u32_id, locked_id, 8, BPF_MAPF_RDONLY_PROG),
         -EACCES},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(BtfMapTest, SpinLockPlacement)
{
    // A misplaced or doubled lock still makes a map, one without a usable lock.
    for (u32 type : {two_locks_id, lock_at_2_id}) {
        long map = create(BPF_MAPTYPE_ARRAY, u32_id, type);
        ASSERT_GE(map, 0);
        // Creation does not report the problem; it only shows when a lookup asks for the lock.
        EXPECT_EQ(locked_lookup(map), -EINVAL);
        close_fd(map);
    }
    long map = create(BPF_MAPTYPE_ARRAY, u32_id, locked_id);
    ASSERT_GE(map, 0);
    EXPECT_EQ(locked_lookup(map), 0);
    close_fd(map);
}

TEST_F(BtfMapTest, QueriesOfTheLoadedObject)
{
    // Takes a reference of its own, independent of the descriptor, which btf_release_ref at the
    // end gives back.
    btf* b = btf_get_from_fd(int(btf_fd));
    ASSERT_FALSE(IS_ERR(b));
    // The offset is in bytes: the member's bit offset 32 gives 4. The failures can be told apart:
    // -E2BIG for two locks, -EINVAL for a misaligned one or a type that is not a struct, -ENOENT
    // for a struct without a lock.
    EXPECT_EQ(btf_spin_lock_offset(b, btf_type_at(b, locked_id)), 4);
    EXPECT_EQ(btf_spin_lock_offset(b, btf_type_at(b, two_locks_id)), -E2BIG);
    EXPECT_EQ(btf_spin_lock_offset(b, btf_type_at(b, lock_at_2_id)), -EINVAL);
    EXPECT_EQ(btf_spin_lock_offset(b, btf_type_at(b, value_id)), -ENOENT);
    EXPECT_EQ(btf_spin_lock_offset(b, btf_type_at(b, u32_id)), -EINVAL);
    // Id 0 is void and always has a record, whereas an id past the last type gives a null pointer.
    EXPECT_TRUE(btf_is_void(btf_type_at(b, 0)));
    EXPECT_EQ(btf_type_at(b, 100), nullptr);

    const btf_type* val = btf_type_at(b, value_id);
    // The member records follow the struct's common part directly in memory, so val + 1 is the
    // first of them.
    const auto* members = reinterpret_cast<const btf_member*>(val + 1);
    // Offset and size must both match the integer exactly: 8 bytes at 0 and 4 bytes at 4 are
    // refused below.
    EXPECT_TRUE(btf_member_int_matches(b, val, &members[0], 0, 4));
    EXPECT_FALSE(btf_member_int_matches(b, val, &members[0], 0, 8));
    EXPECT_FALSE(btf_member_int_matches(b, val, &members[0], 4, 4));
    EXPECT_FALSE(btf_member_int_matches(b, val, &members[1], 4, 2));  // an array, not an integer

    u32 id = value_id, size = 0;
    // The size comes back through the pointer. A struct is its own sized type, so the record
    // returned is the one asked for.
    EXPECT_EQ(btf_type_size_of(b, &id, &size), val);
    EXPECT_EQ(size, 8u);
    btf_release_ref(b);
}

// ---- printing ----

struct BtfPrintTest : BtfTest {
    // The tests hold the object twice, through the descriptor and through this reference from
    // take. The printing uses only the reference.
    btf* b = nullptr;
    long fd = -1;

    void SetUp() override { BtfTest::SetUp(); }
    void TearDown() override
    {
        // Released first, because the base teardown purges the freed areas and then goes on to the
        // pipe fixture's teardown. A reference still held then would keep the object's memory
        // allocated.
        btf_release_ref(b);
        BtfTest::TearDown();
    }
    // Loads the blob and keeps a reference for show. The assertions leave only this helper when
    // they fail, not the test that called it.
    void take(const btf_blob& blob)
    {
        fd = load(blob);
        ASSERT_GE(fd, 0) << log;
        b = btf_get_from_fd(int(fd));
        ASSERT_FALSE(IS_ERR(b));
    }
    // The printer writes straight into the string's memory, and m.count tells how much of the 16
    // KiB was used. The data must cover the full size of the type, since the printer has no length
    // to check it against.
    std::string show(u32 type_id, const void* data)
    {
        std::string text(1 << 14, '\0');
        seq_file m{};
        m.buf = text.data();
        m.size = text.size();
        btf_value_show(b, type_id, data, &m);
        text.resize(m.count);
        return text;
    }
};

TEST_F(BtfPrintTest, ValuesByType)
{
    btf_blob blob;
    u32 s32_id = blob.int_type("int", 4, 32, BTF_INT_SIGNED);
    u32 u8_id = blob.int_type("u8", 1, 8);
    u32 u32_id = blob.int_type("u32", 4, 32);
    u32 arr = blob.array(u8_id, u32_id, 2);
    u32 val = blob.structure("val", 8, {{"a", s32_id, 0}, {"b", arr, 32}});
    u32 uni = blob.composite(BTF_KIND_UNION, "u", 4, {{"x", s32_id, 0}, {"y", u32_id, 0}});
    // With kflag set each offset word is size << 24 | bit offset: f has 3 bits at bit 0, and g has
    // 5 bits at bit 3. Together they fill the first byte.
    u32 bits = blob.structure("bits", 4, {{"f", u32_id, 3u << 24}, {"g", u32_id, 5u << 24 | 3}}, true);
    u32 en = blob.type(blob.str("e"), BTF_KIND_ENUM, 2, 4);
    blob.word(blob.str("A")).word(1).word(blob.str("B")).word(7);
    u32 td = blob.ref(BTF_KIND_TYPEDEF, val, "val_t");
    u32 cst = blob.ref(BTF_KIND_CONST, td);
    u32 u128 = blob.int_type("u128", 16, 128);
    u32 i3 = blob.int_type("i3", 1, 3);
    u32 s8_id = blob.int_type("s8", 1, 8, BTF_INT_SIGNED);
    u32 v1 = blob.type(blob.str("x"), BTF_KIND_VAR, 0, s32_id);
    blob.word(0);
    u32 v2 = blob.type(blob.str("y"), BTF_KIND_VAR, 0, u8_id);
    blob.word(1);
    u32 sec = blob.type(blob.str(".data"), BTF_KIND_DATASEC, 2, 8);
    // Variable x takes bytes 0 to 3 and y byte 4; the remaining 3 bytes of the section belong to
    // no entry.
    blob.word(v1).word(0).word(4).word(v2).word(4).word(1);
    u32 proto = blob.type(0, BTF_KIND_FUNC_PROTO, 0, 0);
    take(blob);

    // Matches val byte for byte: a at 0, b at 4, and two bytes of padding up to 8. The typedef and
    // the const in front of it print just like the struct.
    struct {
        s32 a;
        u8 b[2];
        u8 pad[2];
    } v = {1, {120, 121}, {}};
    EXPECT_EQ(show(val, &v), "{1,[120,121]}");
    EXPECT_EQ(show(td, &v), "{1,[120,121]}");
    EXPECT_EQ(show(cst, &v), "{1,[120,121]}");
    // Both union members read the same four bytes, once signed and once unsigned, and are
    // separated by a bar instead of a comma.
    s32 minus_one = -1;
    EXPECT_EQ(show(uni, &minus_one), "{-1|4294967295}");
    // Bit 0 is the first byte's most significant bit: f = 101, g = 00001.
    const u8 packed[4] = {0xa1, 0, 0, 0};
    // 0xa1 is 1010 0001 in binary: the top three bits 101 give 5 and the other five give 1.
    // Bitfields are printed in hexadecimal.
    EXPECT_EQ(show(bits, packed), "{0x5,0x1}");
    // 0xa0 is 1010 0000, so the top three bits are again 101. An integer that does not fill its
    // bytes prints like a bitfield.
    const u8 five = 0xa0;  // a 3-bit integer holding 5 in the top bits
    EXPECT_EQ(show(i3, &five), "0x5");
    s32 e7 = 7, e3 = 3;
    // Value 7 has an enumerator and prints its name; 3 has none and prints as a number.
    EXPECT_EQ(show(en, &e7), "B");
    EXPECT_EQ(show(en, &e3), "3");
    signed char neg = -5;
    EXPECT_EQ(show(s8_id, &neg), "-5");
    u8 wide[16] = {};
    // The last byte is the least significant one, in keeping with the bit order above. While the
    // upper eight bytes are zero, they are left out of the text.
    wide[15] = 0x2a;
    EXPECT_EQ(show(u128, wide), "0x2a");
    // Byte 7 is the lowest byte of the upper half, so the value is 2^64 + 0x2a. The lower half is
    // now padded to 16 digits; without the padding the text would read 0x12a.
    wide[7] = 1;
    EXPECT_EQ(show(u128, wide), "0x1000000000000002a");
    // x is at 0 and y at 4, the offsets given to the section's entries.
    struct {
        s32 x;
        u8 y;
    } data = {-2, 9};
    EXPECT_EQ(show(sec, &data), "section (\".data\") = {-2,9}");
    // A prototype has no value to print, so the printer writes a note with the kind number and
    // does not use the data.
    EXPECT_EQ(show(proto, &data), "<unsupported kind:13>");
}

// A valid chain of structs, each holding the previous one, is deeper than the printer goes.
TEST_F(BtfPrintTest, DeepNestingIsCut)
{
    // Built from the inside out, so each struct refers to a type already seen and the 40 levels
    // load, unlike the forward references of nested_arrays, which stop at 32. The depth limit met
    // here is the printer's.
    btf_blob blob;
    u32 inner = blob.int_type("u8", 1, 8);
    for (int i = 0; i < 40; i++)
        inner = blob.structure("s" + std::to_string(i), 1, {{"m", inner, 0}});
    take(blob);
    u8 byte = 3;
    // The printer opens 33 structs, writes dots in place of the 34th, and still closes every brace
    // it opened. The innermost value 3 is never reached.
    EXPECT_EQ(show(inner, &byte), std::string(33, '{') + "..." + std::string(33, '}'));
}

}  // namespace
}  // namespace varnu
