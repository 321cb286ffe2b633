// /proc/crypto's text: one block per registry record in list order, with the kind's or the
// frontend's lines, a larval's flags, the owning module, and an empty line after each block;
// read in pieces of every size it gives the bytes of one whole read. Each frontend's report
// record for the configuration interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <uapi/varnu/fs.h>
#include <varnu/crypto/algapi.h>
#include <varnu/crypto/acompress.h>
#include <varnu/crypto/aead.h>
#include <varnu/crypto/akcipher.h>
#include <varnu/crypto/blkcipher.h>
#include <varnu/crypto/hash.h>
#include <varnu/crypto/rng.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/file.h>
#include <varnu/module.h>
#include <varnu/seq_file.h>
#include <varnu/skbuff.h>
#include <net/netlink.h>
#include <varnu/string.h>

#include "../../../crypto/internal.h"

using namespace varnu;

namespace {

// The record files' object cache, made once for the whole binary.
void seq_ready()
{
    // The comma expression makes the call part of a static initialiser, so seq_file_init runs on
    // the first call only. Both fixtures' suites and the test without a fixture can therefore each
    // call this.
    static bool ready = (seq_file_init(), true);
    (void)ready;
}

// Five records put straight on the registry list (no registration, no tests run), the first
// pushed last: the listing shows the most recent first.
struct listing_fixture : ::testing::Test {
    crypto_alg cipher, compressor, larval, odd;
    shash_algorithm hash;
    module owner;

    // gtest runs this once per suite, and the derived fixtures inherit it, so it runs again for
    // each of them; the static in seq_ready makes the repeats harmless.
    static void SetUpTestSuite() { seq_ready(); }

    void SetUp() override
    {
        // The tests compare the listing of the whole global list, so a record left behind by
        // another test would show up as extra blocks.
        ASSERT_TRUE(list_empty(&crypto_alg_list));
        set(cipher, "aes", "aes-generic", ALG_KIND_CIPHER | ALGF_TESTED, 100, 2);
        cipher.block_size = 16;
        // This record has no frontend: its key sizes come from kind_ops and are printed as min
        // keysize 16 and max keysize 32.
        cipher.kind_ops.cipher.min_key_size = 16;
        cipher.kind_ops.cipher.max_key_size = 32;
        set(compressor, "lzo", "lzo-generic", ALG_KIND_COMPRESS | ALGF_INTERNAL, 0, 1);
        (void)strscpy(owner.name, "lzo_mod", sizeof(owner.name));
        // The block then names lzo_mod as its module; the records that leave this unset are listed
        // as "kernel".
        compressor.module = &owner;
        set(larval, "sha256", "", ALGF_LARVAL | ALG_KIND_SHASH, -1, 1);
        set(odd, "mystery", "mystery-1", ALG_KIND_SHASH, 5, 1);  // a kind whose frontend is not set
        set(hash.halg.base, "sha1", "sha1-generic", ALG_KIND_SHASH | ALGF_TESTED, 100, 3);
        hash.halg.base.block_size = 64;
        hash.halg.base.frontend = &crypto_shash_type;
        // The digest size lies outside the embedded base record that is on the list, so the
        // frontend has to get from the base back to the whole algorithm to print "digestsize   :
        // 20".
        hash.halg.digest_size = 20;
        // Each push goes to the front, so odd ends up last and the list reads aes, lzo, sha256,
        // sha1, mystery, which is the order the expected text is built in.
        for (crypto_alg* a : {&odd, &hash.halg.base, &larval, &compressor, &cipher})
            list_push_front(&a->alg_link, &crypto_alg_list);
    }

    void TearDown() override
    {
        // The links are embedded in members of the fixture, which gtest destroys after each test.
        // Without this the global list would point into freed memory and the next SetUp would find
        // it not empty.
        for (crypto_alg* a : {&odd, &hash.halg.base, &larval, &compressor, &cipher})
            list_unlink_init(&a->alg_link);
    }

    // Fills only what every block prints. Block size, module, frontend and the kind's own sizes
    // are left to the caller.
    static void set(crypto_alg& a, const char* name, const char* driver, u32 flags, int prio, int refs)
    {
        (void)strscpy(a.name, name, CRYPTO_MAX_ALG_NAME);
        (void)strscpy(a.driver_name, driver, CRYPTO_MAX_ALG_NAME);
        a.flags = flags;
        a.priority = prio;
        atomic_set(&a.ref_count, refs);
    }

    // The whole text, read `chunk` bytes at a time from `start` on.
    static std::string read(size_t chunk, s64 start = 0)
    {
        filp file{};
        // The checks in here are EXPECT, not ASSERT, because a fatal gtest assertion can only be
        // used in a function that returns void.
        EXPECT_EQ(seq_open(&file, &crypto_proc_ops), 0);
        EXPECT_EQ(seq_lseek(&file, start, SEEK_SET), start);
        std::string out;
        std::vector<char> buf(chunk);
        for (;;) {
            // The position is the file's own f_pos, which the seek set and each read moves on, so
            // the next piece starts where this one ended.
            varnu::ssize_t n = seq_read(&file, buf.data(), chunk, &file.f_pos);
            EXPECT_GE(n, 0);
            // Zero is the end of the text. A negative result must stop the loop too: it would
            // otherwise be cast to a huge size_t below.
            if (n <= 0)
                break;
            // Only n bytes are taken, since a read may return less than a whole chunk, as the last
            // one usually does.
            out.append(buf.data(), size_t(n));
        }
        seq_release(nullptr, &file);
        return out;
    }
};

// Builds the expected block from values the test states itself. An empty driver name still gives
// its line, with nothing after the colon and space.
std::string block(const char* name, const char* driver, const char* module, int prio, unsigned refs,
                  bool tested, bool internal, const std::string& kind)
{
    std::string head = std::string("name         : ") + name + "\ndriver       : " + driver +
                       "\nmodule       : " + module + "\npriority     : " + std::to_string(prio) +
                       "\nrefcnt       : " + std::to_string(refs) + "\nselftest     : " +
                       (tested ? "passed" : "unknown") + "\ninternal     : " + (internal ? "yes" : "no") + "\n";
    // The kind's lines must end with their own newline; the one added here then makes the empty
    // line that closes the block.
    return head + kind + "\n";
}

TEST_F(listing_fixture, EachRecordInListOrderWithItsKindsLines)
{
    // The larval carries the shash kind but is listed as "larval", with its flags in hex instead
    // of any sizes. The last record has the same kind and no frontend, and gives "unknown".
    std::string want =
        block("aes", "aes-generic", "kernel", 100, 2, true, false,
              "type         : cipher\nblocksize    : 16\nmin keysize  : 16\nmax keysize  : 32\n") +
        block("lzo", "lzo-generic", "lzo_mod", 0, 1, false, true, "type         : compression\n") +
        block("sha256", "", "kernel", -1, 1, false, false, "type         : larval\nflags        : 0x1e\n") +
        block("sha1", "sha1-generic", "kernel", 100, 3, true, false,
              "type         : shash\nblocksize    : 64\ndigestsize   : 20\n") +
        block("mystery", "mystery-1", "kernel", 5, 1, false, false, "type         : unknown\n");
    EXPECT_EQ(read(65536), want);
}

TEST_F(listing_fixture, PieceSizesAndSeeksGiveTheBytesOfOneRead)
{
    std::string whole = read(65536);
    // With an empty text the comparisons below would prove nothing, and whole.size() - 1 would
    // wrap round to the largest size_t.
    ASSERT_FALSE(whole.empty());
    // Pieces of one byte stop at every position, inside lines and between records alike; 7 and 100
    // stop at changing places within a block.
    for (size_t chunk : {size_t(1), size_t(7), size_t(100)})
        EXPECT_EQ(read(chunk), whole) << "chunk " << chunk;
    // The last case starts at the final byte, so a read of 5 must give just one newline, the end
    // of the closing empty line.
    for (size_t at : {size_t(1), whole.size() / 2, whole.size() - 1})
        EXPECT_EQ(read(5, s64(at)), whole.substr(at)) << "from " << at;
}

// The frontends' own lines, after the common ones.
struct frontend_listing : listing_fixture {
    skcipher_algorithm sk{};
    aead_algorithm ae{};
    akcipher_algorithm ak{};
    acomp_algorithm ac{};
    scomp_algorithm sc{};
    rng_alg_record rng{};
    crypto_alg blk{}, ablk{};

    // This replaces the base SetUp without calling it, so the five records from there are not
    // listed, only the eight that all() returns.
    void SetUp() override
    {
        ASSERT_TRUE(list_empty(&crypto_alg_list));
        set(sk.base, "ecb(x)", "ecb-x", ALG_KIND_SKCIPHER | ALGF_TESTED, 1, 1);
        sk.base.frontend = &crypto_skcipher_type;
        sk.base.block_size = 16;
        sk.min_key_size = 16;
        sk.max_key_size = 32;
        sk.iv_size = 0;
        sk.chunk_size = 16;
        // Differs from the chunk size of 16, so the two lines cannot be swapped unnoticed.
        sk.walk_size = 32;
        set(ae.base, "authenc(a,b)", "authenc(a-1,b-1)", ALG_KIND_AEAD | ALGF_ASYNC, 2, 1);
        ae.base.frontend = &crypto_aead_type;
        ae.base.block_size = 16;
        ae.iv_size = 16;
        ae.max_auth_size = 20;
        set(ak.base, "rsa", "rsa-generic", ALG_KIND_AKCIPHER, 100, 1);
        ak.base.frontend = &crypto_akcipher_type;
        set(ac.base, "ac", "ac-1", ALG_KIND_ACOMPRESS, 0, 1);
        ac.base.frontend = &crypto_acomp_type;
        set(sc.base, "lzo", "lzo-scomp", ALG_KIND_SCOMPRESS, 0, 1);
        sc.base.frontend = &crypto_scomp_type;
        set(rng.base, "stdrng", "drbg", ALG_KIND_RNG, 0, 1);
        rng.base.frontend = &rng_front_type;
        rng.seed_size = 48;
        set(blk, "lecb", "lecb-1", ALG_KIND_BLKCIPHER, 0, 1);
        blk.frontend = &crypto_blkcipher_type;
        blk.block_size = 8;
        // The last three values are listed as min keysize 8, max keysize 24 and ivsize 8. The
        // leading entries can be null because these tests only describe the record and run no
        // cipher.
        blk.kind_ops.blkcipher = {nullptr, nullptr, nullptr, 8, 24, 8};
        set(ablk, "lasync", "lasync-1", ALG_KIND_SKCIPHER | ALGF_ASYNC, 0, 1);
        // This record and sk share ALG_KIND_SKCIPHER; it is the frontend that makes one print
        // "ablkcipher" and the other "skcipher".
        ablk.frontend = &crypto_ablkcipher_type;
        ablk.block_size = 16;
        ablk.kind_ops.ablkcipher = {nullptr, nullptr, nullptr, 16, 16, 16};
        for (crypto_alg* a : all())
            list_push_front(&a->alg_link, &crypto_alg_list);
    }

    void TearDown() override
    {
        for (crypto_alg* a : all())
            list_unlink_init(&a->alg_link);
    }

    // In reverse of the listing, because each record is pushed to the front: sk goes in last and
    // is printed first. SetUp and TearDown both use this list, so a record added here is linked
    // and unlinked alike.
    std::vector<crypto_alg*> all() { return {&ablk, &blk, &rng.base, &sc.base, &ac.base, &ak.base, &ae.base, &sk.base}; }
};

TEST_F(frontend_listing, EachFrontendPrintsItsOwnLines)
{
    std::string want =
        block("ecb(x)", "ecb-x", "kernel", 1, 1, true, false,
              "type         : skcipher\nasync        : no\nblocksize    : 16\nmin keysize  : 16\n"
              "max keysize  : 32\nivsize       : 0\nchunksize    : 16\nwalksize     : 32\n") +
        block("authenc(a,b)", "authenc(a-1,b-1)", "kernel", 2, 1, false, false,
              "type         : aead\nasync        : yes\nblocksize    : 16\nivsize       : 16\n"
              "maxauthsize  : 20\ngeniv        : <none>\n") +
        block("rsa", "rsa-generic", "kernel", 100, 1, false, false, "type         : akcipher\n") +
        block("ac", "ac-1", "kernel", 0, 1, false, false, "type         : acomp\n") +
        block("lzo", "lzo-scomp", "kernel", 0, 1, false, false, "type         : scomp\n") +
        block("stdrng", "drbg", "kernel", 0, 1, false, false, "type         : rng\nseedsize     : 48\n") +
        block("lecb", "lecb-1", "kernel", 0, 1, false, false,
              "type         : blkcipher\nblocksize    : 8\nmin keysize  : 8\nmax keysize  : 24\n"
              "ivsize       : 8\ngeniv        : <default>\n") +
        block("lasync", "lasync-1", "kernel", 0, 1, false, false,
              "type         : ablkcipher\nasync        : yes\nblocksize    : 16\nmin keysize  : 16\n"
              "max keysize  : 16\nivsize       : 16\ngeniv        : <default>\n");
    EXPECT_EQ(read(65536), want);
}

// Each frontend's report: one attribute of its type holding its record, the kind name
// NUL-padded to 64 bytes (then a second name for the ciphers), then its 32-bit fields.
struct frontend_reports : frontend_listing {
    ahash_algorithm ah{};

    void SetUp() override
    {
        static bool ready = (skbuff_caches_init(), true);
        (void)ready;
        // Fills and links the eight records. The two hashes set up after it are never linked, as
        // their reports are called directly, so the inherited TearDown still unlinks everything.
        frontend_listing::SetUp();
        set(ah.halg.base, "sha256", "sha256-async", ALG_KIND_AHASH | ALGF_ASYNC, 0, 1);
        ah.halg.base.frontend = &crypto_ahash_type;
        ah.halg.base.block_size = 64;
        ah.halg.digest_size = 32;
        set(hash.halg.base, "sha1", "sha1-generic", ALG_KIND_SHASH, 0, 1);
        hash.halg.base.frontend = &crypto_shash_type;
        hash.halg.base.block_size = 64;
        hash.halg.digest_size = 20;
    }

    struct report_case {
        const char* what;
        crypto_alg* alg;
        int attr;
        // The payload without the 4-byte attribute header: two names and four fields make 64 + 64
        // + 16 = 144, one name and two fields make 64 + 8 = 72.
        unsigned len;
        std::string kind;
        std::string second;  // the second name field, or "" when the record has none
        // In the record's order, which is not always that of the listing: the aead gives block
        // size 16, maximum tag size 20, then IV size 16.
        std::vector<u32> fields;
    };
};

TEST_F(frontend_reports, EachFrontendWritesItsRecord)
{
    const std::vector<report_case> cases = {
        {"skcipher", &sk.base, 4, 144, "skcipher", "<none>", {16, 16, 32, 0}},
        {"aead", &ae.base, 5, 140, "aead", "<none>", {16, 20, 16}},
        {"legacy sync", &blk, 4, 144, "blkcipher", "<default>", {8, 8, 24, 8}},
        {"legacy async", &ablk, 4, 144, "ablkcipher", "<default>", {16, 16, 16, 16}},
        {"shash", &hash.halg.base, 3, 72, "shash", "", {64, 20}},
        {"ahash", &ah.halg.base, 3, 72, "ahash", "", {64, 32}},
        {"akcipher", &ak.base, 9, 64, "akcipher", "", {}},
        {"acomp", &ac.base, 11, 64, "acomp", "", {}},
        {"scomp", &sc.base, 6, 64, "scomp", "", {}},
        {"rng", &rng.base, 7, 68, "rng", "", {48}},
    };
    // Compares all 64 bytes, so stray bytes after the name fail as well as a wrong name.
    auto name_at = [](const u8* p, const std::string& want) {
        std::string field(reinterpret_cast<const char*>(p), 64);
        return field == want + std::string(64 - want.size(), '\0');
    };
    for (const report_case& c : cases) {
        // A fresh buffer for each case, so that its length is that of one attribute and the header
        // sits at the start of the data. 256 bytes hold the largest, 148.
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        ASSERT_NE(c.alg->frontend->report, nullptr) << c.what;
        ASSERT_EQ(c.alg->frontend->report(skb, c.alg), 0) << c.what;
        ASSERT_EQ(skb->len, nla_round(int(4 + c.len))) << c.what;
        nla_header h;
        memcpy(&h, skb->data, sizeof(h));
        EXPECT_EQ(h.attr_type, c.attr) << c.what;
        EXPECT_EQ(h.attr_len, 4 + c.len) << c.what;
        const u8* p = skb->data + 4;
        EXPECT_TRUE(name_at(p, c.kind)) << c.what << ": the kind name, NUL-padded";
        // Offset of the first 32-bit field: 64 after one name, 128 after two. For the aead (140 -
        // 128) / 4 gives three fields.
        size_t at = 64;
        if (!c.second.empty()) {
            EXPECT_TRUE(name_at(p + 64, c.second)) << c.what;
            at = 128;
        }
        std::vector<u32> fields((c.len - at) / 4);
        // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
        if (!fields.empty())
            memcpy(fields.data(), p + at, c.len - at);
        EXPECT_EQ(fields, c.fields) << c.what;
        kfree_skb(skb);
    }
}

TEST_F(frontend_reports, AMessageWithoutRoomIsRefused)
{
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    // Makes sure the subtraction in the next step cannot wrap round.
    ASSERT_GT(skb_tailroom(skb), 100u);
    skb_put(skb, skb_tailroom(skb) - 100);  // room for the hash record's 76 bytes, not the cipher's 148
    EXPECT_EQ(sk.base.frontend->report(skb, &sk.base), -EMSGSIZE);
    // Taken after the refusal, so the growth is the hash's alone: 4 + 64 + 8 = 76. The second
    // report fits only if the refused one has not used up the 100 bytes.
    unsigned before = skb->len;
    EXPECT_EQ(hash.halg.base.frontend->report(skb, &hash.halg.base), 0);
    EXPECT_EQ(skb->len, before + 76);
    kfree_skb(skb);
}

TEST(CryptoListing, AnEmptyRegistryGivesAnEmptyFile)
{
    // There is no fixture here to do this, and the test may be the only one run.
    seq_ready();
    ASSERT_TRUE(list_empty(&crypto_alg_list));
    filp file{};
    ASSERT_EQ(seq_open(&file, &crypto_proc_ops), 0);
    char c;
    // Zero on the very first read means end of file: the listing has no heading of its own.
    EXPECT_EQ(seq_read(&file, &c, 1, &file.f_pos), 0);
    seq_release(nullptr, &file);
}

}  // namespace
