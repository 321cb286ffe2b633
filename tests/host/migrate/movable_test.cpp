// Movable pages that are not on the LRU lists: an owner's pages are isolated through its
// operations, moved by its migratepage operation, and handed back to it by the put-back;
// a page the owner let go of meanwhile is dropped without asking it.
#include "migrate_fixture.h"

namespace migtest {
namespace {

// A driver that owns movable pages: it holds one reference on each of its pages.
struct owner {
    address_space mapping = {};
    unsigned isolates = 0, putbacks = 0, migrates = 0;
    bool refuse = false;
};
owner* the_owner;

bool owner_isolate(page* p, int mode)
{
    the_owner->isolates++;
    return !the_owner->refuse;
}

void owner_putback(page* p) { the_owner->putbacks++; }

int owner_migratepage(address_space* mapping, page* newpage, page* p, int mode)
{
    the_owner->migrates++;
    memcpy(page_address(newpage), page_address(p), PG);
    // The owner's reference moves with its page.
    get_page(newpage);
    __SetPageMovable(newpage, mapping);
    __ClearPageMovable(p);
    put_page(p);
    return MIGRATEPAGE_SUCCESS;
}

const address_space_operations owner_aops = {
    .migratepage = owner_migratepage,
    .isolate_page = owner_isolate,
    .putback_page = owner_putback,
};
const address_space_operations owner_without_isolation = {.migratepage = owner_migratepage};

bool isolated(const page* p) { return p->flags & PG_reclaim; }

class MovableTest : public MigrateTest {
protected:
    owner o;

    void SetUp() override
    {
        MigrateTest::SetUp();
        o.mapping.a_ops = &owner_aops;
        the_owner = &o;
    }
    void TearDown() override
    {
        the_owner = nullptr;
        MigrateTest::TearDown();
    }

    // One of the owner's pages, filled with `fill`.
    page* owned(unsigned char fill)
    {
        page* p = alloc_page(GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        memset(page_address(p), fill, PG);
        lock_page(p);
        __SetPageMovable(p, &o.mapping);
        unlock_page(p);
        return p;
    }
    // The owner frees a page it no longer uses.
    static void release(page* p)
    {
        lock_page(p);
        if (PageMovable(p))
            __ClearPageMovable(p);
        unlock_page(p);
        put_page(p);
    }
    static bool movable(page* p)
    {
        lock_page(p);
        bool m = PageMovable(p);
        unlock_page(p);
        return m;
    }
};

TEST_F(MovableTest, OwnerPageMovesThroughItsOperation)
{
    page* p = owned(0x3c);
    ASSERT_EQ(isolate_movable_page(p, ISOLATE_ASYNC_MIGRATE), 0);
    EXPECT_TRUE(isolated(p));
    EXPECT_EQ(page_count(p), 2);
    list_push_back(&p->lru, &pages);
    long live = host::pages_live();

    ASSERT_EQ(migrate(MIGRATE_ASYNC), 0);
    EXPECT_TRUE(list_empty(&pages));
    EXPECT_EQ(o.migrates, 1u);
    ASSERT_EQ(r.moved_to.size(), 1u);
    page* moved = r.moved_to[0];
    EXPECT_TRUE(movable(moved));
    EXPECT_FALSE(isolated(moved));
    EXPECT_TRUE(filled_with(moved, 0x3c));
    EXPECT_EQ(page_count(moved), 1);  // the owner's
    EXPECT_EQ(host::pages_live(), live);  // the old page went back
    EXPECT_EQ(successes(), 1u);
    release(moved);
}

TEST_F(MovableTest, PutBackReturnsThePageToItsOwner)
{
    page* p = owned(1);
    ASSERT_EQ(isolate_movable_page(p, 0), 0);
    list_push_back(&p->lru, &pages);
    putback_movable_pages(&pages);
    EXPECT_TRUE(list_empty(&pages));
    EXPECT_EQ(o.putbacks, 1u);
    EXPECT_FALSE(isolated(p));
    EXPECT_EQ(page_count(p), 1);
    // Back with its owner, it can be isolated again.
    ASSERT_EQ(isolate_movable_page(p, 0), 0);
    list_push_back(&p->lru, &pages);
    putback_movable_pages(&pages);
    release(p);
}

// Isolation is refused, leaving the page and its count as they were, for a page that is
// not the owner's to give, already isolated, locked, or being freed.
TEST_F(MovableTest, IsolationRefusals)
{
    enum class why { owner_refuses, already_isolated, locked, being_freed, no_isolate_operation, not_movable };
    for (why w : {why::owner_refuses, why::already_isolated, why::locked, why::being_freed,
                  why::no_isolate_operation, why::not_movable}) {
        SCOPED_TRACE(int(w));
        o.refuse = w == why::owner_refuses;
        o.mapping.a_ops = w == why::no_isolate_operation ? &owner_without_isolation : &owner_aops;
        page* p = w == why::not_movable ? alloc_page(GFP_KERNEL) : owned(0);
        if (w == why::already_isolated)
            ASSERT_EQ(isolate_movable_page(p, 0), 0);
        if (w == why::locked)
            ASSERT_TRUE(trylock_page(p));
        int count = page_count(p);
        if (w == why::being_freed)
            set_page_count(p, 0);
        EXPECT_EQ(isolate_movable_page(p, 0), -EBUSY);
        if (w == why::being_freed)
            set_page_count(p, count);
        EXPECT_EQ(page_count(p), count);
        if (w == why::locked)
            unlock_page(p);
        if (w == why::already_isolated) {
            list_push_back(&p->lru, &pages);
            putback_movable_pages(&pages);
        }
        EXPECT_FALSE(isolated(p));
        o.mapping.a_ops = &owner_aops;
        if (w == why::not_movable)
            put_page(p);
        else
            release(p);
    }
}

// The owner let go of an isolated page: migration and put-back drop it without calling
// the owner, and the page is freed.
TEST_F(MovableTest, PageReleasedByItsOwnerIsDropped)
{
    for (bool by_migration : {true, false}) {
        SCOPED_TRACE(by_migration ? "migration" : "put-back");
        r = {};
        page* p = owned(2);
        ASSERT_EQ(isolate_movable_page(p, 0), 0);
        list_push_back(&p->lru, &pages);
        long live = host::pages_live();
        lock_page(p);
        __ClearPageMovable(p);
        unlock_page(p);
        put_page(p);  // the owner's reference
        EXPECT_FALSE(movable(p));
        if (by_migration) {
            EXPECT_EQ(migrate(MIGRATE_SYNC), 0);
            EXPECT_EQ(r.given_back, 1u);
        } else {
            putback_movable_pages(&pages);
        }
        EXPECT_TRUE(list_empty(&pages));
        EXPECT_EQ(o.migrates + o.putbacks, 0u);
        EXPECT_EQ(host::pages_live(), live - 1);
    }
}

// Only a page marked with an owner that can isolate it counts as movable.
TEST_F(MovableTest, WhatCountsAsMovable)
{
    region(mm, BASE, 1, RW_PRIVATE);
    touch(mm, BASE, true, 0);
    page* anon = mapped(mm, BASE);
    page* file = cached(0, 0);
    page* p = owned(0);
    EXPECT_FALSE(movable(anon));
    EXPECT_FALSE(movable(file));
    EXPECT_TRUE(movable(p));
    o.mapping.a_ops = &owner_without_isolation;
    EXPECT_FALSE(movable(p));
    o.mapping.a_ops = &owner_aops;
    lock_page(p);
    __ClearPageMovable(p);
    // Still recognisably a movable page, but without an owner.
    EXPECT_EQ(reinterpret_cast<unsigned long>(p->mapping), PAGE_MAPPING_MOVABLE);
    EXPECT_FALSE(PageMovable(p));
    unlock_page(p);
    put_page(p);
}

}  // namespace
}  // namespace migtest
