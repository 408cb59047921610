// The tables of running queries: which slot a new entry takes, the limit, look-ups, and entries
// that are freed, or that the table is emptied of, while a method still uses them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/query_table.hpp"

namespace kavel::test {
namespace {

using python::QueryTable;
using python::QueryTableTexts;

const QueryTableTexts texts = {"full", "not found", "finished"};

// An entry that says when it goes, and runs `on_destroy` then (what a search's listener may do
// when it drops its callables).
struct Probe {
    std::string name;
    std::shared_ptr<std::vector<std::string>> destroyed;
    std::function<void()> on_destroy;

    Probe(std::string probe_name, std::shared_ptr<std::vector<std::string>> log)
        : name(std::move(probe_name)), destroyed(std::move(log))
    {
    }
    Probe(Probe&& other) noexcept = default;
    Probe& operator=(Probe&&) = delete;
    ~Probe()
    {
        if (destroyed) {  // not a moved-from probe
            destroyed->push_back(name);
            if (on_destroy) {
                on_destroy();
            }
        }
    }
};

class QueryTableTest : public ::testing::Test {
protected:
    std::uint64_t add(const std::string& name) { return table.add(Probe(name, destroyed)); }

    // What use() throws for the handle, or the entry's name.
    std::string looked_up(std::uint64_t handle)
    {
        try {
            return table.use(handle).entry().name;
        } catch (const std::runtime_error& error) {
            return error.what();
        }
    }

    std::shared_ptr<std::vector<std::string>> destroyed = std::make_shared<std::vector<std::string>>();
    QueryTable<Probe> table{texts};
};

TEST_F(QueryTableTest, NewEntriesTakeTheLowestFreeSlot)
{
    EXPECT_EQ(add("a"), 0u);
    EXPECT_EQ(add("b"), 1u);
    EXPECT_EQ(add("c"), 2u);
    table.cancel(1);
    table.cancel(0);
    EXPECT_EQ(*destroyed, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(add("d"), 0u);
    EXPECT_EQ(add("e"), 1u);
    EXPECT_EQ(add("f"), 3u);

    struct Case {
        std::uint64_t handle;
        std::string found;
    };
    table.cancel(2);
    for (const Case& c : {Case{0, "d"}, Case{2, "finished"}, Case{3, "f"}, Case{4, "not found"},
                          Case{UINT64_MAX, "not found"}}) {
        EXPECT_EQ(looked_up(c.handle), c.found) << c.handle;
    }
    // Handles never issued, or already freed, are no error.
    for (const std::uint64_t handle : {std::uint64_t{2}, std::uint64_t{4}, UINT64_MAX}) {
        table.cancel(handle);
    }
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(destroyed->size(), 3u);

    table.clear();
    EXPECT_EQ(destroyed->size(), 6u);
    EXPECT_EQ(looked_up(0), "not found");
    EXPECT_EQ(add("g"), 0u);
}

TEST_F(QueryTableTest, AFullTableRefusesAndReleasesTheNewEntry)
{
    for (std::size_t i = 0; i < QueryTable<Probe>::max_slots; ++i) {
        ASSERT_EQ(add(std::to_string(i)), i);
    }
    try {
        add("one too many");
        ADD_FAILURE() << "a 2049th entry was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "full");
    }
    EXPECT_EQ(*destroyed, (std::vector<std::string>{"one too many"}));
    EXPECT_EQ(table.size(), QueryTable<Probe>::max_slots);

    table.cancel(700);
    EXPECT_EQ(add("in 700"), 700u);
    EXPECT_EQ(looked_up(2047), "2047");
}

TEST_F(QueryTableTest, AnEntryFreedWhileInUseLivesUntilItsUseEnds)
{
    add("a");
    add("b");
    {
        auto in_use = table.use(1);
        Probe* const address = &in_use.entry();
        // What a callback may do while the method waits: free the entry, let another take the
        // slot, grow the table.
        table.cancel(1);
        EXPECT_TRUE(destroyed->empty());
        EXPECT_FALSE(in_use.held());
        EXPECT_EQ(add("c"), 1u);
        for (int i = 0; i < 100; ++i) {
            add("more");
        }
        EXPECT_EQ(&in_use.entry(), address);
        EXPECT_EQ(in_use.entry().name, "b");
        // Freeing through the use leaves the new entry of the slot alone.
        in_use.release();
        EXPECT_EQ(looked_up(1), "c");
    }
    EXPECT_EQ(*destroyed, (std::vector<std::string>{"b"}));

    {
        auto in_use = table.use(0);
        EXPECT_TRUE(in_use.held());
        table.clear();
        EXPECT_FALSE(in_use.held());
        EXPECT_EQ(std::count(destroyed->begin(), destroyed->end(), "a"), 0);
        EXPECT_EQ(in_use.entry().name, "a");
    }
    EXPECT_EQ(destroyed->back(), "a");

    add("d");
    auto in_use = table.use(0);
    in_use.release();
    EXPECT_EQ(looked_up(0), "finished");
    EXPECT_EQ(destroyed->back(), "a");  // d still in use
}

TEST_F(QueryTableTest, AnEntryGoingAwayMayUseTheTable)
{
    // Each one, when destroyed, cancels the next handle and starts a new entry.
    for (int i = 0; i < 3; ++i) {
        add("entry " + std::to_string(i));
    }
    std::vector<std::uint64_t> added;
    const auto reenter = [this, &added](std::uint64_t next) {
        return [this, &added, next] {
            table.cancel(next);
            added.push_back(table.add(Probe("late", nullptr)));
        };
    };
    table.use(0).entry().on_destroy = reenter(1);
    table.use(1).entry().on_destroy = reenter(2);
    table.cancel(0);
    // 0 cancelled 1, which cancelled 2; then each started an entry in the lowest free slot,
    // the one destroyed last first.
    EXPECT_EQ(*destroyed, (std::vector<std::string>{"entry 0", "entry 1", "entry 2"}));
    EXPECT_EQ(added, (std::vector<std::uint64_t>{0, 1}));

    // Emptying the table: what the entries do while they go lands in the emptied table.
    table.clear();
    add("again");
    table.use(0).entry().on_destroy = [this, &added] { added.push_back(table.add(Probe("late", nullptr))); };
    table.clear();
    EXPECT_EQ(added.back(), 0u);
    EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace kavel::test
