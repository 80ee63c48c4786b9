// CObjectList: links, count and node memory through every adding, removing and
// reading operation, including the edges the device model relies on.
#include "framework/ObjectList.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Elements are small integers disguised as pointers; the list never dereferences them.
PVOID E(uintptr_t n) {
    return reinterpret_cast<PVOID>(n);
}

// Walks the list forward with GetNext and checks that every back link, the head, the
// tail and the count agree with that walk. Returns the elements in order.
std::vector<uintptr_t> Contents(CObjectList& list) {
    std::vector<uintptr_t> items;
    // previous trails position by one node, so each node's Previous must equal the node visited
    // just before it, and the head's Previous must be null.
    CObjectList::POSITION previous = nullptr;
    CObjectList::POSITION position = list.GetHeadPosition();
    while (position != nullptr) {
        EXPECT_EQ(position->Previous, previous) << "back link broken after " << items.size();
        previous = position;
        PVOID element = nullptr;
        // GetNext hands back the element of the node that position names and advances position, so
        // the loop ends once it moves past the last node.
        EXPECT_TRUE(list.GetNext(&position, &element));
        items.push_back(reinterpret_cast<uintptr_t>(element));
    }
    // The sentinel is set first so that, on an empty list, the test can tell that GetTail stored a
    // null element rather than leaving the variable alone.
    PVOID tail = E(0xdead);
    if (items.empty()) {
        EXPECT_FALSE(list.GetTail(&tail));
        EXPECT_EQ(tail, nullptr);
        EXPECT_TRUE(list.IsEmpty());
    } else {
        EXPECT_TRUE(list.GetTail(&tail));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tail), items.back()) << "tail is not the last node";
        // After the loop, previous is the last node visited; its null Next confirms that the
        // forward chain ends at the tail GetTail reported.
        EXPECT_EQ(previous->Next, nullptr);
        EXPECT_FALSE(list.IsEmpty());
    }
    // The count is compared to the walked length, so a count that drifts from the links after an
    // add or remove fails here even when the links look right.
    EXPECT_EQ(list.GetCount(), static_cast<LONG>(items.size()));
    return items;
}

class ObjectListTest : public ::testing::Test {
protected:
    // Builds {1, 2, ..., n} with AddTail and returns the positions.
    std::vector<CObjectList::POSITION> Fill(int n) {
        // positions[i - 1] is the node holding element i, which lets the case tables below name
        // nodes by their 1-based number.
        std::vector<CObjectList::POSITION> positions;
        for (int i = 1; i <= n; ++i) {
            positions.push_back(list.AddTail(E(i)));
            EXPECT_NE(positions.back(), nullptr);
        }
        return positions;
    }

    // Draining with RemoveHead and then requiring no live allocations under the node tag turns
    // every fixture test into a check that each node its operations created was freed.
    void TearDown() override {
        PVOID element;
        while (list.RemoveHead(&element)) {
        }
        EXPECT_EQ(host::Pool::LiveCount(OBJECT_LIST_NODE_TAG), 0u) << "list nodes left behind";
    }

    CObjectList list;
};

TEST(ObjectListTag, NodeTagReadsLisAndAZeroByteInMemory) {
    EXPECT_EQ(OBJECT_LIST_NODE_TAG, 0x0073694Cu);
    EXPECT_EQ(OBJECT_LIST_NODE_TAG, host::Pool::Tag("Lis"));
}

TEST_F(ObjectListTest, NewListIsEmptyAndEveryReadReportsAbsence) {
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetHeadPosition(), nullptr);

    PVOID element = E(0xdead);
    EXPECT_FALSE(list.GetHead(&element));
    EXPECT_EQ(element, nullptr) << "GetHead on an empty list must store a null element";
    element = E(0xdead);
    EXPECT_FALSE(list.GetTail(&element));
    EXPECT_EQ(element, nullptr);
    // Index 0 is refused on an empty list because it is not below a count of 0.
    EXPECT_FALSE(list.GetAt(0, &element));
    EXPECT_FALSE(list.GetAt(-1, &element));
    EXPECT_FALSE(list.RemoveHead(&element));
}

TEST_F(ObjectListTest, AddHeadAndAddTailPlaceNodesAtTheirEnds) {
    CObjectList::POSITION a = list.AddTail(E(1));
    CObjectList::POSITION b = list.AddTail(E(2));
    CObjectList::POSITION c = list.AddHead(E(3));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(a->Data, E(1));
    EXPECT_EQ(c, list.GetHeadPosition());
    // AddHead(3) after two AddTails puts 3 before 1, and Contents also checks the back links and
    // the tail for that order.
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{3, 1, 2}));

    PVOID head = nullptr;
    EXPECT_TRUE(list.GetHead(&head));
    EXPECT_EQ(head, E(3));
}

TEST_F(ObjectListTest, AddHeadOnAnEmptyListMakesTheNodeAlsoTheTail) {
    list.AddHead(E(5));
    // Contents checks that the single node is both head and tail: GetTail answers 5 and the node's
    // Next and Previous are both null.
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{5}));
}

TEST_F(ObjectListTest, InsertBeforePlacesTheNodeOrAddsAtTheHead) {
    struct Case {
        const char* name;
        int before; // 1-based node of {1, 2, 3}; 0 for a null position
        std::vector<uintptr_t> expected;
    };
    const Case cases[] = {
        {"null position", 0, {9, 1, 2, 3}},
        {"first node", 1, {9, 1, 2, 3}},
        {"middle node", 2, {1, 9, 2, 3}},
        {"last node", 3, {1, 2, 9, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CObjectList::POSITION> positions = Fill(3);
        // A zero in the table stands for a null position, which InsertBefore treats like the first
        // node: both cases expect 9 at the head.
        CObjectList::POSITION where = c.before ? positions[c.before - 1] : nullptr;
        CObjectList::POSITION inserted = list.InsertBefore(where, E(9));
        ASSERT_NE(inserted, nullptr);
        EXPECT_EQ(inserted->Data, E(9));
        EXPECT_EQ(Contents(list), c.expected);
        // The list persists across cases, so it is drained before the next Fill; otherwise the
        // next case would start from six elements.
        PVOID element;
        while (list.RemoveHead(&element)) {
        }
    }
}

TEST_F(ObjectListTest, RemoveAtRelinksNeighboursAndFreesTheNode) {
    struct Case {
        const char* name;
        int size;
        int remove; // 1-based
        std::vector<uintptr_t> expected;
    };
    const Case cases[] = {
        {"only node", 1, 1, {}},
        {"first of three", 3, 1, {2, 3}},
        {"middle of three", 3, 2, {1, 3}},
        {"last of three", 3, 3, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CObjectList::POSITION> positions = Fill(c.size);
        list.RemoveAt(positions[c.remove - 1]);
        EXPECT_EQ(Contents(list), c.expected);
        // The live node count must equal the elements left; for example, removing the middle of
        // three leaves 2 nodes allocated, which shows that RemoveAt freed the node it unlinked.
        EXPECT_EQ(host::Pool::LiveCount(OBJECT_LIST_NODE_TAG), c.expected.size());
        if (c.expected.empty()) {
            EXPECT_EQ(list.GetHeadPosition(), nullptr);
        }
        PVOID element;
        while (list.RemoveHead(&element)) {
        }
    }
}

TEST_F(ObjectListTest, RemoveAtWithANullPositionChangesNothing) {
    Fill(2);
    list.RemoveAt(nullptr);
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{1, 2}));
}

TEST_F(ObjectListTest, RemoveHeadTakesElementsInOrderUntilEmpty) {
    Fill(3);
    PVOID element = nullptr;
    // RemoveHead answers elements in the order AddTail added them: 1, then 2, then 3.
    for (uintptr_t expected = 1; expected <= 3; ++expected) {
        ASSERT_TRUE(list.RemoveHead(&element));
        EXPECT_EQ(element, E(expected));
    }
    EXPECT_EQ(Contents(list), std::vector<uintptr_t>{});
    EXPECT_EQ(host::Pool::LiveCount(OBJECT_LIST_NODE_TAG), 0u);
    EXPECT_FALSE(list.RemoveHead(&element));
}

TEST_F(ObjectListTest, ReadsWithANullOutPointerFailAndLeaveTheListAlone) {
    Fill(2);
    // Null out pointers are refused rather than removing or reading anything, and Contents
    // afterwards shows both elements still linked.
    EXPECT_FALSE(list.RemoveHead(nullptr));
    EXPECT_FALSE(list.GetHead(nullptr));
    EXPECT_FALSE(list.GetTail(nullptr));
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{1, 2}));
}

TEST_F(ObjectListTest, GetAtAnswersByIndexAndRefusesIndexesFromTheCountOn) {
    Fill(3);
    struct Case {
        LONG index;
        bool found;
        uintptr_t element;
    };
    // With three elements, indexes 0 to 2 answer elements 1 to 3, and index 3 onward is refused
    // because it is not below the count.
    const Case cases[] = {
        {0, true, 1},       {1, true, 2},  {2, true, 3}, {3, false, 0},
        {4, false, 0},      {-1, true, 1}, // a negative index answers the first element
        {INT_MIN, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        PVOID element = E(0xdead);
        EXPECT_EQ(list.GetAt(c.index, &element), c.found ? TRUE : FALSE);
        if (c.found) {
            EXPECT_EQ(element, E(c.element));
        } else {
            EXPECT_EQ(element, E(0xdead)) << "a refused GetAt must not store an element";
        }
    }
}

TEST_F(ObjectListTest, GetNextOnTheLastNodeAnswersItThenEndsTheWalk) {
    std::vector<CObjectList::POSITION> positions = Fill(2);
    // positions[1] is the node holding 2, which is the tail.
    CObjectList::POSITION position = positions[1];
    PVOID element = nullptr;
    EXPECT_TRUE(list.GetNext(&position, &element));
    EXPECT_EQ(element, E(2));
    EXPECT_EQ(position, nullptr);
    element = E(0xdead);
    // Once position is null the walk is over, so GetNext fails and leaves the element as it was.
    EXPECT_FALSE(list.GetNext(&position, &element));
    EXPECT_EQ(element, E(0xdead));
}

TEST_F(ObjectListTest, FailedNodeAllocationReturnsNullAndLeavesTheListUnchanged) {
    std::vector<CObjectList::POSITION> positions = Fill(2);
    // With every allocation under the node tag failing, each add must return null; Contents then
    // shows that no half-linked node was left and the count is unchanged.
    host::Pool::FailTag(OBJECT_LIST_NODE_TAG);
    EXPECT_EQ(list.AddHead(E(7)), nullptr);
    EXPECT_EQ(list.AddTail(E(7)), nullptr);
    EXPECT_EQ(list.InsertBefore(positions[1], E(7)), nullptr);
    EXPECT_EQ(list.InsertBefore(nullptr, E(7)), nullptr);
    host::Pool::ClearFailures();
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{1, 2}));

    // Only the node allocation itself decides: the third allocation from now fails.
    host::Pool::FailNthAllocation(3);
    // The first two AddTail calls use the first and second allocations, and the third AddTail
    // meets the failure, so only 3 and 4 join the list.
    EXPECT_NE(list.AddTail(E(3)), nullptr);
    EXPECT_NE(list.AddTail(E(4)), nullptr);
    EXPECT_EQ(list.AddTail(E(5)), nullptr);
    host::Pool::ClearFailures();
    EXPECT_EQ(Contents(list), (std::vector<uintptr_t>{1, 2, 3, 4}));
}

TEST(ObjectListAllocation, TheListObjectComesFromThePoolUnderTheOwnersTag) {
    const ULONG ownerTag = host::Pool::Tag("Ownr");
    // The placement form takes a pool type and a tag; the list object is counted under ownerTag,
    // apart from its nodes, which are counted under the node tag.
    CObjectList* list = new (NonPagedPoolNx, ownerTag) CObjectList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(host::Pool::LiveCount(ownerTag), 1u);
    EXPECT_TRUE(list->IsEmpty());
    ASSERT_NE(list->AddTail(E(1)), nullptr);
    PVOID element;
    // The one node is removed before delete so that the node tag is left empty, since this test
    // has no fixture TearDown to drain the list.
    EXPECT_TRUE(list->RemoveHead(&element));
    delete list;
    EXPECT_EQ(host::Pool::LiveCount(ownerTag), 0u);
}

TEST(ObjectListAllocation, AFailedListAllocationAnswersNullWithoutConstructing) {
    const ULONG ownerTag = host::Pool::Tag("Ownr");
    host::Pool::FailTag(ownerTag);
    // The test requires a null result when the pool refuses the allocation, with no constructor
    // run on memory that was never obtained.
    CObjectList* list = new (NonPagedPoolNx, ownerTag) CObjectList();
    host::Pool::ClearFailures();
    EXPECT_EQ(list, nullptr);
}

} // namespace
