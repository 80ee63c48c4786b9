// CUacObject: id, type and source list, the interface answers and reference counting,
// and the template shape that lets USB entities continue IUacObject's table.
#include "framework/UacObject.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// Pool tag for the objects themselves. TearDown counts live allocations under it to catch any
// object that outlived its last Release.
const ULONG kObjectTag = host::Pool::Tag("UA10");
// Pool tag the tests expect source lists to carry. The LiveCount checks and the scan of
// Outstanding allocations filter by it.
const ULONG kSourcesTag = host::Pool::Tag("Topo");
// Fill value for caller buffers. A slot that still holds it after GetSources was not written,
// which is how the tests tell copied ids from untouched slots.
constexpr ULONG kUntouched = 0xEEEEEEEE;

// {6C1D2E0A-55B2-4C87-9A43-0E8F7C2D1B90}: an entity-like interface of the tests' own.
const GUID IID_ITestEntity = {
    0x6C1D2E0A, 0x55B2, 0x4C87, {0x9A, 0x43, 0x0E, 0x8F, 0x7C, 0x2D, 0x1B, 0x90}};
// {0B3F6A21-9C44-4E0D-8F1A-2C6B7D8E9F01}: answered by nobody.
const GUID IID_INobody = {
    0x0B3F6A21, 0x9C44, 0x4E0D, {0x8F, 0x1A, 0x2C, 0x6B, 0x7D, 0x8E, 0x9F, 0x01}};

// Shaped like the USB entities' interface: IUacObject's table continued by three
// operations of its own.
DECLARE_INTERFACE_(ITestEntity, IUacObject) {
    // These are declared after the inherited IUacObject methods, so their table slots follow the
    // root's. One of them is called later through a pointer obtained as IUacObject.
    STDMETHOD_(NTSTATUS, AttachDescriptor)(THIS_ PVOID Descriptor, ULONG Length) PURE;
    STDMETHOD_(NTSTATUS, GetObjectForControl)(THIS_ ULONG Control, PUACOBJECT * Object) PURE;
    STDMETHOD_(NTSTATUS, CreateObjects)(THIS) PURE;
};

// CUacObjectImpl<ITestEntity> places the root's fields and methods on top of ITestEntity, so a
// single table serves both interfaces.
class CTestEntity : public CUacObjectImpl<ITestEntity> {
public:
    CTestEntity(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type)
        : CUacObjectImpl<ITestEntity>(UnknownOuter, Id, Type) {}

    // Asks the root first, as every derived class does, and answers its own identifier
    // only when the root declines.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
        // The root answers IID_IUnknown and IID_IUacObject. The entity's own identifier is tried
        // only after the root refuses.
        NTSTATUS status =
            CUacObjectImpl<ITestEntity>::NonDelegatingQueryInterface(Interface, Object);
        // The root's result is returned unchanged when it succeeded, when there is nowhere to
        // write an answer, or for any identifier other than IID_ITestEntity. That is how
        // IID_INobody still comes back as STATUS_INVALID_PARAMETER with a null answer.
        if (NT_SUCCESS(status) || Object == nullptr || !IsEqualGUID(Interface, IID_ITestEntity)) {
            return status;
        }
        // Converting through ITestEntity* gives the same address the root hands out for its
        // identifiers. AnExtendedInterfaceAnswersUacObjectWithTheSamePointer depends on this.
        ITestEntity* entity = this;
        // Adds one reference per successful answer, as the root does. The caller's Release
        // balances it.
        entity->AddRef();
        *Object = entity;
        return STATUS_SUCCESS;
    }

    // Records only the length, so a test can see that a call made through an IUacObject-typed
    // pointer reached this object. The descriptor itself is ignored.
    STDMETHODIMP_(NTSTATUS) AttachDescriptor(PVOID, ULONG Length) {
        m_attachedLength = Length;
        return STATUS_SUCCESS;
    }
    // Clears the out pointer before reporting failure, so the caller never reads a stale object.
    STDMETHODIMP_(NTSTATUS) GetObjectForControl(ULONG, PUACOBJECT* Object) {
        *Object = nullptr;
        return STATUS_NOT_FOUND;
    }
    STDMETHODIMP_(NTSTATUS) CreateObjects() { return STATUS_NOT_IMPLEMENTED; }

    // Where the root's fields sit, from the start of the object.
    size_t OffsetOfId() const { return Offset(&m_ulId); }
    // Each offset is measured from the start of the whole CTestEntity, not from its CUnknown part.
    size_t OffsetOfType() const { return Offset(&m_ulType); }
    size_t OffsetOfSourceCount() const { return Offset(&m_ulSourceCount); }
    size_t OffsetOfSources() const { return Offset(&m_pulSources); }

    // Set only by AttachDescriptor. It starts at 0, so a nonzero value shows the call arrived.
    ULONG m_attachedLength = 0;

private:
    // Byte distance from the object's first byte to a field. For example, a field 16 bytes in
    // gives 16.
    size_t Offset(const void* field) const {
        return static_cast<const char*>(field) - reinterpret_cast<const char*>(this);
    }
};

// Creates as the driver's creators do: pool, construct, one reference.
template <class T> T* Create(ULONG id, ULONG type) {
    // Pool-placed new records the allocation under kObjectTag. A failed allocation yields null,
    // which the fixtures' ASSERT_NE stops on.
    T* object = new (NonPagedPoolNx, kObjectTag) T(nullptr, id, type);
    if (object != nullptr) {
        // The creator's single reference. The fixtures expect their Release to bring the count
        // back to 0.
        object->AddRef();
    }
    return object;
}

std::vector<ULONG> Sources(IUacObject* object) {
    // Two spare slots beyond the stored count expose any write past the held ids. For example,
    // with 2 ids the buffer is 4 long and count starts at 4.
    std::vector<ULONG> ids(object->GetSourceCount() + 2, kUntouched);
    ULONG count = static_cast<ULONG>(ids.size());
    EXPECT_EQ(object->GetSources(&count, ids.data()), STATUS_SUCCESS);
    EXPECT_EQ(count, object->GetSourceCount());
    // Truncating to the reported count drops the untouched sentinels, so the result compares equal
    // to the expected ids.
    ids.resize(count);
    return ids;
}

class UacObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Id 4 and the volume type are what the first fixture test reads back.
        object = Create<CUacObject>(4, UAC_OBJECT_TYPE_VOLUME);
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        // Clears any injected pool failure first, so the checks below do not depend on a test
        // having undone FailTag itself.
        host::Pool::ClearFailures();
        if (object != nullptr) {
            // A result of 0 means the fixture held the last reference. A test that already freed
            // the object sets it to null to skip this.
            EXPECT_EQ(object->Release(), 0u);
        }
        // Checked after the release, so anything still counted under either tag was not freed by
        // the release path.
        EXPECT_EQ(host::Pool::LiveCount(kSourcesTag), 0u) << "source list outlived its object";
        EXPECT_EQ(host::Pool::LiveCount(kObjectTag), 0u) << "object outlived its last reference";
    }

    CUacObject* object = nullptr;
};

// Each enumerator is compared to a literal, so renumbering any of them fails here.
TEST(UacObjectType, CodesKeepTheirValuesWithFourteenAndTwentyOneUnused) {
    EXPECT_EQ(UAC_OBJECT_TYPE_INPUT_TERMINAL, 0);
    EXPECT_EQ(UAC_OBJECT_TYPE_MUTE, 2);
    EXPECT_EQ(UAC_OBJECT_TYPE_CONNECTOR, 13);
    EXPECT_EQ(UAC_OBJECT_TYPE_TYPE15, 15);
    EXPECT_EQ(UAC_OBJECT_TYPE_DEVICE_SWITCH, 18);
    EXPECT_EQ(UAC_OBJECT_TYPE_TYPE20, 20);
    EXPECT_EQ(UAC_OBJECT_TYPE_SOFT_SWITCH, 22);
    EXPECT_EQ(UAC_OBJECT_TYPE_EFFECT, 23);
    EXPECT_EQ(UAC_OBJECT_TYPE_TYPE24, 24);
}

// IID_IUacObject is compared with a literal GUID, so any change to the identifier fails this test.
TEST(UacObjectIdentifier, IsTheInterfacesPublishedGuid) {
    const GUID expected = {
        0x200AFF7F, 0x71A4, 0x4FFC, {0xBF, 0x4F, 0x61, 0xF2, 0xB8, 0xA5, 0x22, 0xB5}};
    EXPECT_TRUE(IsEqualGUID(IID_IUacObject, expected));
}

TEST_F(UacObjectTest, NewObjectHasItsIdAndTypeNoSourcesAndDoesNothingInItsLifecycle) {
    EXPECT_EQ(object->GetId(), 4u);
    EXPECT_EQ(object->GetType(), static_cast<ULONG>(UAC_OBJECT_TYPE_VOLUME));
    EXPECT_EQ(object->GetSourceCount(), 0u);
    // Three sentinel slots and a capacity of 3. With no sources, count must drop to 0 and ids[0]
    // must keep the sentinel.
    ULONG ids[3] = {kUntouched, kUntouched, kUntouched};
    ULONG count = 3;
    EXPECT_EQ(object->GetSources(&count, ids), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids[0], kUntouched);

    // The four lifecycle calls must succeed on a bare object and, per the next check, allocate no
    // source list.
    EXPECT_EQ(object->ApplyToDevice(), STATUS_SUCCESS);
    EXPECT_EQ(object->RefreshFromDevice(), STATUS_SUCCESS);
    EXPECT_EQ(object->Start(), STATUS_SUCCESS);
    EXPECT_EQ(object->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(host::Pool::LiveCount(kSourcesTag), 0u);
}

TEST_F(UacObjectTest, GetSourcesCopiesAtMostTheStoredIdsAndLowersTheCount) {
    const ULONG stored[] = {7, 9};
    ASSERT_EQ(object->SetSources(2, stored), STATUS_SUCCESS);
    struct Case {
        ULONG capacity;
        ULONG count;
        std::vector<ULONG> buffer; // the caller's five ids afterwards
    };
    // With {7, 9} stored: capacity 5 or 2 copies both and reports 2, capacity 1 copies only 7 and
    // reports 1, and capacity 0 writes nothing and reports 0. Slots past the capacity keep
    // kUntouched.
    const Case cases[] = {
        {5, 2, {7, 9, kUntouched, kUntouched, kUntouched}},
        {2, 2, {7, 9, kUntouched, kUntouched, kUntouched}},
        {1, 1, {7, kUntouched, kUntouched, kUntouched, kUntouched}},
        {0, 0, {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        // A fresh five-slot buffer for each case keeps an earlier case's writes from passing a
        // later check.
        std::vector<ULONG> buffer(5, kUntouched);
        ULONG count = c.capacity;
        EXPECT_EQ(object->GetSources(&count, buffer.data()), STATUS_SUCCESS);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(buffer, c.buffer);
    }
}

TEST_F(UacObjectTest, GetSourcesRefusesANullCountOrArray) {
    ULONG ids[2] = {kUntouched, kUntouched};
    ULONG count = 2;
    EXPECT_EQ(object->GetSources(nullptr, ids), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object->GetSources(&count, nullptr), STATUS_INVALID_PARAMETER);
    // count still being 2 shows that a refused call leaves the caller's count alone.
    EXPECT_EQ(count, 2u);
}

TEST_F(UacObjectTest, SetSourcesReplacesEmptiesOrRefusesTheList) {
    const ULONG old[] = {4, 5, 6};
    const ULONG fresh[] = {8, 9};
    struct Case {
        const char* name;
        ULONG count;
        const ULONG* ids;
        NTSTATUS status;
        std::vector<ULONG> after;
    };
    // Each case starts from {4, 5, 6}. A zero count empties the list whether or not ids is given,
    // a nonzero count with null ids is refused and keeps the old list, and a valid pair replaces
    // it.
    const Case cases[] = {
        {"count 0 without a list", 0, nullptr, STATUS_SUCCESS, {}},
        {"count 0 with a list", 0, fresh, STATUS_SUCCESS, {}},
        {"count 3 without a list", 3, nullptr, STATUS_INVALID_PARAMETER, {4, 5, 6}},
        {"a new list", 2, fresh, STATUS_SUCCESS, {8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is reset before every case, so each expectation is independent of the previous
        // case.
        ASSERT_EQ(object->SetSources(3, old), STATUS_SUCCESS);
        EXPECT_EQ(object->SetSources(c.count, c.ids), c.status);
        EXPECT_EQ(Sources(object), c.after);
        // An emptied list must be freed as well, not just reported as zero sources.
        EXPECT_EQ(host::Pool::LiveCount(kSourcesTag), c.after.empty() ? 0u : 1u)
            << "one paged source list per object with sources, none without";
    }
}

TEST_F(UacObjectTest, SetSourcesKeepsItsOwnCopyOfTheIds) {
    ULONG ids[] = {1, 2};
    ASSERT_EQ(object->SetSources(2, ids), STATUS_SUCCESS);
    // Changing the caller's array after the call must not show through, which proves SetSources
    // stored a copy.
    ids[0] = 99;
    EXPECT_EQ(Sources(object), (std::vector<ULONG>{1, 2}));
    size_t pagedLists = 0;
    for (const host::PoolAllocation& allocation : host::Pool::Outstanding()) {
        if (allocation.tag == kSourcesTag) {
            EXPECT_TRUE(allocation.paged) << "the source list comes from paged pool";
            // Exactly two ULONGs, so the list is sized to its count: 2 * 4 = 8 bytes.
            EXPECT_EQ(allocation.size, 2 * sizeof(ULONG));
            ++pagedLists;
        }
    }
    EXPECT_EQ(pagedLists, 1u);
}

TEST_F(UacObjectTest, FailedSourceAllocationLeavesTheObjectWithoutSources) {
    const ULONG old[] = {4, 5, 6};
    ASSERT_EQ(object->SetSources(3, old), STATUS_SUCCESS);
    // From here on, every allocation under kSourcesTag fails until ClearFailures is called.
    host::Pool::FailTag(kSourcesTag);
    const ULONG fresh[] = {8, 9};
    EXPECT_EQ(object->SetSources(2, fresh), STATUS_INSUFFICIENT_RESOURCES);
    host::Pool::ClearFailures();
    // The failed replace also loses the old three ids: the object ends with no sources, not with
    // {4, 5, 6}.
    EXPECT_EQ(object->GetSourceCount(), 0u);
    EXPECT_EQ(Sources(object), std::vector<ULONG>{});
    EXPECT_EQ(host::Pool::LiveCount(kSourcesTag), 0u);
}

TEST_F(UacObjectTest, QueryInterfaceAnswersUnknownAndUacObjectWithTheObjectFace) {
    for (const GUID* iid : {&IID_IUnknown, &IID_IUacObject}) {
        PVOID answer = nullptr;
        ASSERT_EQ(object->QueryInterface(*iid, &answer), STATUS_SUCCESS);
        // Both identifiers must yield the object's IUacObject address.
        EXPECT_EQ(answer, static_cast<IUacObject*>(object));
        // Release returning 1 means the query added exactly one reference to the creator's one.
        EXPECT_EQ(static_cast<IUacObject*>(answer)->Release(), 1u)
            << "QueryInterface must add exactly one reference";
    }
}

TEST_F(UacObjectTest, QueryInterfaceRefusesOtherIdentifiersAndClearsTheAnswer) {
    // Seeds a non-null value so the test can see that the refusal writes null.
    PVOID answer = &answer;
    EXPECT_EQ(object->QueryInterface(IID_INobody, &answer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(answer, nullptr);
    // AddRef returning 2 shows the refused query left the count at 1.
    EXPECT_EQ(object->AddRef(), 2u) << "a refused QueryInterface added a reference";
    EXPECT_EQ(object->Release(), 1u);
}

TEST_F(UacObjectTest, LastReleaseFreesTheObjectAndItsSources) {
    const ULONG ids[] = {1, 2, 3};
    ASSERT_EQ(object->SetSources(3, ids), STATUS_SUCCESS);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    // The object is still live after the added reference is dropped; only the last Release frees
    // it.
    EXPECT_EQ(host::Pool::LiveCount(kObjectTag), 1u);
    EXPECT_EQ(object->Release(), 0u);
    // Nulling the pointer keeps TearDown from releasing an object that is already freed.
    object = nullptr;
    EXPECT_EQ(host::Pool::LiveCount(kObjectTag), 0u);
    EXPECT_EQ(host::Pool::LiveCount(kSourcesTag), 0u);
}

class UacEntityShapeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Id 9 and type 6 are the values read back later through the IUacObject pointer.
        entity = Create<CTestEntity>(9, 6);
        ASSERT_NE(entity, nullptr);
    }
    void TearDown() override {
        if (entity != nullptr) {
            EXPECT_EQ(entity->Release(), 0u);
        }
        EXPECT_EQ(host::Pool::LiveCount(kObjectTag), 0u);
    }

    CTestEntity* entity = nullptr;
};

TEST_F(UacEntityShapeTest, AnExtendedInterfaceAnswersUacObjectWithTheSamePointer) {
    ITestEntity* face = entity;
    for (const GUID* iid : {&IID_IUnknown, &IID_IUacObject, &IID_ITestEntity}) {
        PVOID answer = nullptr;
        ASSERT_EQ(entity->QueryInterface(*iid, &answer), STATUS_SUCCESS);
        EXPECT_EQ(answer, static_cast<PVOID>(face))
            << "every identifier must answer the one table of the entity";
        // Balances the reference that each successful query added.
        static_cast<IUnknown*>(answer)->Release();
    }
    PVOID answer = &answer;
    EXPECT_EQ(entity->QueryInterface(IID_INobody, &answer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(answer, nullptr);
}

TEST_F(UacEntityShapeTest, TheEntityTableContinuesTheObjectTable) {
    PVOID answer = nullptr;
    ASSERT_EQ(entity->QueryInterface(IID_IUacObject, &answer), STATUS_SUCCESS);
    IUacObject* asObject = static_cast<IUacObject*>(answer);
    EXPECT_EQ(asObject->GetId(), 9u);
    EXPECT_EQ(asObject->GetType(), 6u);

    // A holder of the IUacObject pointer reaches the entity's own operations through it.
    ITestEntity* asEntity = static_cast<ITestEntity*>(asObject);
    UCHAR descriptor[12] = {};
    EXPECT_EQ(asEntity->AttachDescriptor(descriptor, sizeof(descriptor)), STATUS_SUCCESS);
    EXPECT_EQ(entity->m_attachedLength, sizeof(descriptor));
    // Drops the reference QueryInterface added, leaving the creator's one for TearDown.
    asObject->Release();
}

TEST_F(UacEntityShapeTest, FieldsFollowTheTableAndTheUnknownPartInOrder) {
    // The ITestEntity subobject must sit at offset 0, the very start of the entity.
    EXPECT_EQ(reinterpret_cast<char*>(static_cast<ITestEntity*>(entity)),
              reinterpret_cast<char*>(entity))
        << "the interface table comes first";
    const size_t unknownAt =
        reinterpret_cast<char*>(static_cast<CUnknown*>(entity)) - reinterpret_cast<char*>(entity);
    // The table pointer takes one PVOID, so the CUnknown part begins right after it.
    EXPECT_EQ(unknownAt, sizeof(PVOID)) << "the CUnknown part follows the table";
    // The root's fields are expected directly after the whole CUnknown part, in declaration order.
    const size_t idAt = unknownAt + sizeof(CUnknown);
    EXPECT_EQ(entity->OffsetOfId(), idAt);
    EXPECT_EQ(entity->OffsetOfType(), idAt + sizeof(ULONG));
    EXPECT_EQ(entity->OffsetOfSourceCount(), idAt + 2 * sizeof(ULONG));
    // Take 4-byte ULONGs, 8-byte pointers and a pointer-aligned idAt. The three ULONGs end 12
    // bytes in, so padding puts the pointer at 16, which is 4 * sizeof(ULONG).
    EXPECT_EQ(entity->OffsetOfSources(), idAt + 4 * sizeof(ULONG)); // pointer-aligned
}

} // namespace
