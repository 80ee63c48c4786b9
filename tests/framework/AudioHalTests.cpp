// CAudioHal: initialisation and its failures, lookups by index and id, selector binding
// over the device's graph (limits, order, duplicates, cycles), the engines' hook objects,
// the callback object and power.
#include "framework/AudioHal.h"
#include "framework/IUacEngineHook.h"
#include "framework/IUacType15.h"
#include "framework/IUacType19.h"
#include "framework/UacObject.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <ntstrsafe.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Tag the test's own objects, engines and HALs are allocated under; it is kept apart from the two
// tags below so that counting those shows only the HAL's memory.
const ULONG kTestTag = host::Pool::Tag("Test");
// Tag under which the tests count the HAL's object and engine lists: two are live after a
// successful Initialize, and Reset expects none once the HAL is released.
const ULONG kListTag = host::Pool::Tag("HALB");
// Tag the tests count the callback name buffer under: none may be live after Initialize, and
// failing allocations under it must make Initialize fail.
const ULONG kTempTag = host::Pool::Tag("Temp");

// What the test objects and the selector saw, in order: "apply 3", "listen 7 input 2
// selection 1"...
using Journal = std::vector<std::string>;

// Interfaces a test object answers beyond IUacObject.
enum Answers : unsigned {
    // The bits combine, so one object can answer several interfaces; kType15 | kType19 is 4 | 8,
    // which is 12.
    kListener = 1u << 0,
    kSelector = 1u << 1,
    kType15 = 1u << 2,
    kType19 = 1u << 3,
    kEngineHook = 1u << 4,
};

// An audio object that answers the interfaces it is told to and writes what reaches
// it into the journal.
class CTestObject : public CUacObjectImpl<IUacObject>,
                    public ISelectorListener,
                    public IUacSelector,
                    public IUacType15,
                    public IUacType19,
                    public IUacEngineHook {
public:
    // The journal is borrowed, not owned. The fixture's journal outlives every object because
    // Reset releases the objects before it clears the journal.
    CTestObject(ULONG id, ULONG type, unsigned answers, Journal* journal)
        : CUacObjectImpl<IUacObject>(nullptr, id, type), m_answers(answers), m_journal(journal) {}

    // Drops the one reference AddListener took for each listener, so a selector keeps its
    // listeners alive until it goes itself.
    ~CTestObject() override {
        for (ISelectorListener* listener : m_listeners) {
            listener->Release();
        }
    }

    // QueryInterface, AddRef and Release all forward to the outer unknown, so every interface this
    // class exposes shares one reference count.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) {
        return GetOuterUnknown()->QueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() { return GetOuterUnknown()->Release(); }

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
        // The base's own interfaces are tried first; its success, or any call with a null out
        // pointer, is returned as it is.
        NTSTATUS status = CUacObjectImpl<IUacObject>::NonDelegatingQueryInterface(iid, object);
        if (NT_SUCCESS(status) || object == nullptr) {
            return status;
        }
        // Each interface the HAL may ask for, except IUacSelector, is recorded in m_queried, so a
        // test can check which faces were tried and in what order. The face is handed out only
        // when its bit is set in m_answers.
        PUNKNOWN face = nullptr;
        if (IsEqualGUID(iid, IID_ISelectorListener)) {
            m_queried.push_back("listener");
            face = (m_answers & kListener) ? static_cast<ISelectorListener*>(this) : nullptr;
        } else if (IsEqualGUID(iid, IID_IUacSelector)) {
            face = (m_answers & kSelector) ? static_cast<IUacSelector*>(this) : nullptr;
        } else if (IsEqualGUID(iid, IID_IUacType15)) {
            m_queried.push_back("type15");
            face = (m_answers & kType15) ? static_cast<IUacType15*>(this) : nullptr;
        } else if (IsEqualGUID(iid, IID_IUacType19)) {
            m_queried.push_back("type19");
            face = (m_answers & kType19) ? static_cast<IUacType19*>(this) : nullptr;
        } else if (IsEqualGUID(iid, IID_IUacEngineHook)) {
            m_queried.push_back("hook");
            face = (m_answers & kEngineHook) ? static_cast<IUacEngineHook*>(this) : nullptr;
        }
        // An interface that is unknown and one that is known but not answered both fail with
        // STATUS_INVALID_PARAMETER, and *object is left as it was.
        if (face == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // The reference taken here belongs to the caller, who must release it.
        face->AddRef();
        *object = face;
        return STATUS_SUCCESS;
    }

    // Journals "apply <id>" and returns m_applyStatus; a test sets that field to make one object's
    // apply fail.
    STDMETHODIMP_(NTSTATUS) ApplyToDevice() {
        Log("apply");
        return m_applyStatus;
    }
    // Journaled as "start <id>" so that the journal shows the order in which the HAL walks its
    // objects.
    STDMETHODIMP_(NTSTATUS) Start() {
        Log("start");
        return STATUS_UNSUCCESSFUL; // the HAL does not look
    }
    STDMETHODIMP_(NTSTATUS) Stop() {
        Log("stop");
        return STATUS_UNSUCCESSFUL;
    }

    // ISelectorListener
    STDMETHODIMP_(NTSTATUS) OnSelectionChanging(ULONG, ULONG) { return STATUS_SUCCESS; }
    // Keeps the last selection it was told; the tests expect the HAL to report the selector's
    // current selection when it binds the listener.
    STDMETHODIMP_(NTSTATUS) OnSelectionChanged(ULONG selection) {
        m_heardSelection = selection;
        return STATUS_SUCCESS;
    }
    // Stores the input number this listener feeds. Inputs count from 1, so 0 means the listener
    // was never bound.
    STDMETHODIMP_(NTSTATUS) SetSelectorInput(ULONG input) {
        m_input = input;
        return STATUS_SUCCESS;
    }

    // IUacSelector
    STDMETHODIMP_(NTSTATUS) GetSelection(PULONG selection) {
        *selection = m_selection;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG selection) {
        m_selection = selection;
        return STATUS_SUCCESS;
    }
    // The input count is the number of sources given to SetSources, so a selector's inputs are its
    // sources taken in order.
    STDMETHODIMP_(NTSTATUS) GetInputCount(PULONG count) {
        *count = GetSourceCount();
        return STATUS_SUCCESS;
    }
    // When m_failAddListener is set, this fails before taking any reference. Otherwise it keeps
    // one reference per call, which the destructor releases, and journals "listen <listener id>".
    STDMETHODIMP_(NTSTATUS) AddListener(ISelectorListener* listener) {
        if (m_failAddListener) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        listener->AddRef();
        m_listeners.push_back(listener);
        m_journal->push_back("listen " + std::to_string(IdOf(listener)));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal*) { return STATUS_NOT_IMPLEMENTED; }

    // IUacType15 and IUacType19
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetValue(PULONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Reserved3() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved4() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved5() { return STATUS_NOT_IMPLEMENTED; }
    // Stores the engine without taking a reference; the tests only compare the pointer.
    STDMETHODIMP_(NTSTATUS) BindStreamEngine(IStreamEngine* engine) {
        m_boundEngine = engine;
        return STATUS_SUCCESS;
    }

    // IUacEngineHook
    STDMETHODIMP_(NTSTATUS) BindRenderEngine(ULONG value) {
        m_hookValue = value;
        return STATUS_SUCCESS;
    }

    // Valid only because every listener in these tests is a CTestObject; the static_cast adjusts
    // from the ISelectorListener base to the whole object.
    static ULONG IdOf(ISelectorListener* listener) {
        return static_cast<CTestObject*>(listener)->GetId();
    }

    // A set of Answers bits that decides which extra interfaces NonDelegatingQueryInterface hands
    // out.
    unsigned m_answers;
    Journal* m_journal;
    // What ApplyToDevice returns; a test sets it to make this one object fail.
    NTSTATUS m_applyStatus = STATUS_SUCCESS;
    bool m_failAddListener = false;
    // The selector's current selection as seen by GetSelection; it starts at 1, so a test sets
    // another value to tell a reported selection apart from the default.
    ULONG m_selection = 1;
    // Each entry holds one reference taken in AddListener.
    std::vector<ISelectorListener*> m_listeners;
    ULONG m_input = 0;
    // 0 means OnSelectionChanged was never called.
    ULONG m_heardSelection = 0;
    // The interface names that were queried, in call order, e.g. {"type15", "type19"} for a
    // capture object that answers only type 19.
    std::vector<std::string> m_queried;
    IStreamEngine* m_boundEngine = nullptr;
    // All bits set means the hook was never called, which keeps it distinct from the 0 the HAL
    // passes.
    ULONG m_hookValue = 0xFFFFFFFF;

private:
    // Formats "<what> <id>", so ApplyToDevice on object 3 journals "apply 3".
    void Log(const char* what) {
        m_journal->push_back(std::string(what) + " " + std::to_string(GetId()));
    }
};

// A stream engine that answers its direction and its objects; nothing else is used.
class CTestEngine : public IStreamEngine, public CUnknown {
public:
    // Declares the IUnknown methods and NonDelegatingQueryInterface; the latter is defined after
    // the class.
    DECLARE_STD_UNKNOWN();
    // A nonzero m_capture makes IsCapture report a capture engine, and the HAL chooses which
    // interface of each object to query by this.
    explicit CTestEngine(ULONG capture) : CUnknown(nullptr), m_capture(capture) {}
    // Releases the reference Add took on each object.
    ~CTestEngine() override {
        for (IUacObject* object : m_objects) {
            object->Release();
        }
    }

    // The objects added here are what GetObjectCount and GetObject enumerate for the HAL, in the
    // order they were added.
    void Add(IUacObject* object) {
        object->AddRef();
        m_objects.push_back(object);
    }

    STDMETHODIMP_(ULONG) IsCapture() { return m_capture; }
    STDMETHODIMP_(ULONG) GetTerminalKind() { return TERMINAL_KIND_HEADSET; }
    STDMETHODIMP_(NTSTATUS) SetName(PCWSTR) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(ULONG) GetFormatCount() { return 0; }
    STDMETHODIMP_(NTSTATUS) GetFormat(ULONG, PWAVEFORMATEXTENSIBLE) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(ULONG) GetObjectCount() { return static_cast<ULONG>(m_objects.size()); }
    // The index is unsigned, so any index at or past the size, 0xFFFFFFFF included, yields null
    // and STATUS_INVALID_PARAMETER. No reference is added, so the caller only borrows the object.
    STDMETHODIMP_(NTSTATUS) GetObject(ULONG index, IUacObject** object) {
        *object = index < m_objects.size() ? m_objects[index] : nullptr;
        return *object != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(NTSTATUS) SetMiniportCreator(PFNCREATEWAVEMINIPORT, REFCLSID) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) SetTopology(PUNKNOWN, PUNKNOWN) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) InstallMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) RemoveMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) FindFormat(PWAVEFORMATEX) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetPowerState(POWER_STATE) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ProcessBuffer(PVOID, LONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) ProcessEffectNodes(PVOID, LONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunEffectNodes(PVOID, ULONG, ULONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunClientNodesPcm(PVOID, LONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunClientNodes(ULONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunTapNodesPcm(PVOID, LONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) RunTapNodes(ULONG) { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ReinstallMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN, PCWSTR) {
        return STATUS_NOT_IMPLEMENTED;
    }

private:
    ULONG m_capture;
    std::vector<IUacObject*> m_objects;
};

// IUnknown and IStreamEngine return the same pointer, with one reference added; any other
// interface sets *object to null.
STDMETHODIMP_(NTSTATUS) CTestEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IStreamEngine)) {
        *object = static_cast<IStreamEngine*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// A HAL whose device configuration is the test's: it adds the objects and engines the
// test made. Without one it keeps the base's configuration.
class CTestHal : public CAudioHal {
public:
    // No outer unknown is passed to the base.
    CTestHal() : CAudioHal(nullptr) {}

    // Without a configure function this falls back to the base's ConfigureDevice, which
    // TheBaseConfigurationIsNotImplemented expects to fail with STATUS_NOT_IMPLEMENTED.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() {
        if (!configure) {
            return CAudioHal::ConfigureDevice();
        }
        return configure(*this);
    }

    using CAudioHal::AddObject;
    using CAudioHal::AddStreamEngine;
    using CAudioHal::FindObjectById;
    // Exposes the power state the base stores, so the tests can watch Initialize and
    // PowerChangeState update it.
    ULONG PowerState() const { return m_ulPowerState; }
    void SetCapabilities(const AUDIO_FEATURE_CAPS& caps) { m_Capabilities = caps; }

    // Set by MakeHal and empty otherwise.
    std::function<NTSTATUS(CTestHal&)> configure;
};

class AudioHalTest : public ::testing::Test {
protected:
    // Every test ends through Reset, so the check that no lists are left runs after each one.
    void TearDown() override { Reset(); }

    // Releases the HAL, the objects and the engines, for a test that builds several.
    void Reset() {
        // The HAL is released first, so its references on objects and engines are gone before the
        // test drops its own.
        if (hal != nullptr) {
            hal->Release();
            hal = nullptr;
        }
        for (CTestObject* object : objects) {
            object->Release();
        }
        for (CTestEngine* engine : engines) {
            engine->Release();
        }
        // Cleared only after the releases, because the objects and engines hold pointers into the
        // journal until they are gone.
        objects.clear();
        engines.clear();
        journal.clear();
        // The HAL's lists are counted under kListTag, and none may remain once the HAL has been
        // released.
        EXPECT_EQ(host::Pool::LiveCount(kListTag), 0u) << "HAL lists outlived the HAL";
    }

    // An object of the test's, held by the test until the end.
    CTestObject* Object(ULONG id, ULONG type, std::vector<ULONG> sources = {},
                        unsigned answers = 0) {
        // Judging by the reference counts the tests check, a new object starts at zero, so this
        // AddRef is the one reference the test holds.
        auto* object = new (NonPagedPoolNx, kTestTag) CTestObject(id, type, answers, &journal);
        object->AddRef();
        // Sources are the ids of the objects that feed this one. Their order fixes a selector's
        // input numbers, starting from 1.
        EXPECT_EQ(object->SetSources(static_cast<ULONG>(sources.size()), sources.data()),
                  STATUS_SUCCESS);
        objects.push_back(object);
        return object;
    }
    CTestEngine* Engine(ULONG capture) {
        auto* engine = new (NonPagedPoolNx, kTestTag) CTestEngine(capture);
        engine->AddRef();
        engines.push_back(engine);
        return engine;
    }

    // A HAL whose configuration adds every object and engine made so far, in order.
    CTestHal* MakeHal() {
        // A HAL built here replaces any earlier one only after Reset, which releases the earlier
        // one.
        hal = new (NonPagedPoolNx, kTestTag) CTestHal();
        hal->AddRef();
        // Objects are added before engines, each in the order made. The first failure is returned
        // as it is, and "configure" is journaled first, so the tests can see that ConfigureDevice
        // was reached.
        hal->configure = [this](CTestHal& self) {
            journal.push_back("configure");
            for (CTestObject* object : objects) {
                NTSTATUS status = self.AddObject(object);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
            for (CTestEngine* engine : engines) {
                NTSTATUS status = self.AddStreamEngine(engine);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
            return STATUS_SUCCESS;
        };
        return hal;
    }
    // Passes no first argument and the three placeholder device pointers, so GetDeviceObject can
    // be compared with device.
    NTSTATUS Initialize() { return hal->Initialize(nullptr, device, lower, physical); }

    // Journal entries that start with the prefix, in order.
    std::vector<std::string> Entries(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& entry : journal) {
            // rfind with position 0 only looks for a match starting at the first character, which
            // makes this a starts-with test.
            if (entry.rfind(prefix, 0) == 0) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // Three distinct pointers the HAL only stores.
    PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(0x1000);
    PDEVICE_OBJECT lower = reinterpret_cast<PDEVICE_OBJECT>(0x2000);
    PDEVICE_OBJECT physical = reinterpret_cast<PDEVICE_OBJECT>(0x3000);
    Journal journal;
    std::vector<CTestObject*> objects;
    std::vector<CTestEngine*> engines;
    CTestHal* hal = nullptr;
};

using Strings = std::vector<std::string>;

TEST_F(AudioHalTest, InitializeConfiguresThenAppliesEveryObjectInListOrder) {
    Object(0, UAC_OBJECT_TYPE_INPUT_TERMINAL);
    Object(1, UAC_OBJECT_TYPE_VOLUME, {0});
    Object(2, UAC_OBJECT_TYPE_OUTPUT_TERMINAL, {1});
    Engine(0);
    MakeHal();

    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    // Configuration comes first, and then every object is applied once in the order it was added.
    EXPECT_EQ(journal, (Strings{"configure", "apply 0", "apply 1", "apply 2"}));
    EXPECT_EQ(hal->GetDeviceObject(), device);
    EXPECT_EQ(hal->PowerState(), static_cast<ULONG>(PowerDeviceD0));
    EXPECT_EQ(hal->GetObjectCount(), 3u);
    EXPECT_EQ(hal->GetStreamEngineCount(), 1u);
    // Exactly two allocations under the list tag: one object list and one engine list.
    EXPECT_EQ(host::Pool::LiveCount(kListTag), 2u) << "object and engine lists under \"HALB\"";
    EXPECT_EQ(host::Pool::LiveCount(kTempTag), 0u) << "callback name buffer kept";

    journal.clear();
    // The test objects' Start and Stop both fail, yet the HAL must still succeed while calling
    // each object in list order.
    EXPECT_EQ(hal->Start(), STATUS_SUCCESS) << "object results are not the HAL's";
    EXPECT_EQ(hal->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(journal, (Strings{"start 0", "start 1", "start 2", "stop 0", "stop 1", "stop 2"}));

    // A second Initialize on the same HAL must be refused.
    EXPECT_EQ(hal->Initialize(nullptr, device, lower, physical), STATUS_INVALID_DEVICE_STATE)
        << "a second Initialize would orphan the first one's lists";
}

TEST_F(AudioHalTest, LookupsBeyondTheCountAnswerInvalidParameterWithANullPointer) {
    CTestObject* first = Object(0, UAC_OBJECT_TYPE_INPUT_TERMINAL);
    Object(1, UAC_OBJECT_TYPE_MUTE, {0});
    CTestEngine* engine = Engine(1);
    MakeHal();

    // A non-null placeholder, so a failing lookup only passes the check if it writes null.
    IUacObject* object = reinterpret_cast<IUacObject*>(0x1);
    IStreamEngine* streamEngine = reinterpret_cast<IStreamEngine*>(0x1);
    // Before Initialize there are no lists: lookups fail with STATUS_UNSUCCESSFUL and both counts
    // are zero.
    EXPECT_EQ(hal->GetObject(0, &object), STATUS_UNSUCCESSFUL) << "before Initialize";
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(hal->GetStreamEngine(0, &streamEngine), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(streamEngine, nullptr);
    EXPECT_EQ(hal->GetObjectCount(), 0u);
    EXPECT_EQ(hal->GetStreamEngineCount(), 0u);

    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    struct Case {
        ULONG index;
        NTSTATUS objectStatus;
        NTSTATUS engineStatus;
    };
    // With two objects and one engine, index 1 is in range for the objects only; every index from
    // 2 up must fail for both.
    const Case cases[] = {
        {0, STATUS_SUCCESS, STATUS_SUCCESS},
        {1, STATUS_SUCCESS, STATUS_INVALID_PARAMETER}, // the engine count
        {2, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        // Would be a negative list index, which the list answers with its head.
        {0x80000000, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {0xFFFFFFFF, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        object = reinterpret_cast<IUacObject*>(0x1);
        streamEngine = reinterpret_cast<IStreamEngine*>(0x1);
        EXPECT_EQ(hal->GetObject(c.index, &object), c.objectStatus);
        EXPECT_EQ(hal->GetStreamEngine(c.index, &streamEngine), c.engineStatus);
        if (!NT_SUCCESS(c.objectStatus)) {
            EXPECT_EQ(object, nullptr);
        }
        if (!NT_SUCCESS(c.engineStatus)) {
            EXPECT_EQ(streamEngine, nullptr);
        }
    }
    // The cases above left pointers behind, so index 0 is looked up again to check which object
    // comes back.
    ASSERT_EQ(hal->GetObject(0, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, static_cast<IUacObject*>(first));
    ASSERT_EQ(hal->GetStreamEngine(0, &streamEngine), STATUS_SUCCESS);
    EXPECT_EQ(streamEngine, static_cast<IStreamEngine*>(engine));
    // Borrowed: the test's reference and the HAL's list's, nothing more.
    EXPECT_EQ(first->AddRef(), 3u);
    first->Release();
}

// Two objects share id 5, and the lookup must return the one added later.
TEST_F(AudioHalTest, FindObjectByIdAnswersTheLastObjectCarryingTheId) {
    Object(5, UAC_OBJECT_TYPE_MUTE);
    CTestObject* later = Object(5, UAC_OBJECT_TYPE_VOLUME);
    Object(6, UAC_OBJECT_TYPE_VOLUME);
    MakeHal();
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);

    IUacObject* found = nullptr;
    ASSERT_EQ(hal->FindObjectById(5, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, static_cast<IUacObject*>(later));
    found = reinterpret_cast<IUacObject*>(0x1);
    // An id that no object carries fails and writes null over the placeholder.
    EXPECT_EQ(hal->FindObjectById(7, &found), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(found, nullptr);
}

TEST_F(AudioHalTest, SelectorsWithMoreThanTenSourcesGetNoListeners) {
    // Ten sources are still bound and eleven get no listeners at all. Reset clears the previous
    // round.
    for (ULONG sources : {10u, 11u}) {
        SCOPED_TRACE(sources);
        Reset();

        // Every source is a listener fed by nothing upstream of it: a chain of one.
        std::vector<ULONG> ids;
        // Listeners have ids 1..n and their terminals 101..100+n, so no ids clash. The objects are
        // made in pairs, putting listener id k at index 2(k-1)+1.
        for (ULONG id = 1; id <= sources; ++id) {
            Object(100 + id, UAC_OBJECT_TYPE_INPUT_TERMINAL);
            Object(id, UAC_OBJECT_TYPE_MUTE, {100 + id}, kListener);
            ids.push_back(id);
        }
        CTestObject* selector = Object(50, UAC_OBJECT_TYPE_SELECTOR, ids, kSelector);
        MakeHal();
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(selector->m_listeners.size(), sources == 10 ? 10u : 0u);
        if (sources == 10) {
            // Input numbers follow source order, from 1.
            EXPECT_EQ(objects[2 * 9 + 1]->m_input, 10u);
            EXPECT_EQ(objects[1]->m_input, 1u);
        }
    }
}

TEST_F(AudioHalTest, ChainUpstreamOfASelectorInputBindsTheFarthestObjectFirst) {
    // terminal 0 -> volume 1 -> plain feature 2 -> mute 3 -> selector input 2;
    // terminal 4 -> selector input 1. The feature follows no selector and is passed over.
    Object(0, UAC_OBJECT_TYPE_INPUT_TERMINAL, {}, kListener);
    CTestObject* volume = Object(1, UAC_OBJECT_TYPE_VOLUME, {0}, kListener);
    Object(2, UAC_OBJECT_TYPE_DEVICE_LEVEL, {1});
    CTestObject* mute = Object(3, UAC_OBJECT_TYPE_MUTE, {2}, kListener);
    Object(4, UAC_OBJECT_TYPE_INPUT_TERMINAL, {}, kListener);
    CTestObject* selector = Object(5, UAC_OBJECT_TYPE_SELECTOR, {4, 3}, kSelector);
    // Set to 2 so that the selection the listeners hear can be told apart from the default of 1.
    selector->m_selection = 2;
    MakeHal();

    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    // The walk from input 2 goes mute 3, device level 2, volume 1 and terminal 0, and the terminal
    // has no sources, so the walk stops there. Volume 1 is bound before mute 3. Terminal 4 on
    // input 1 has no sources and is not bound.
    EXPECT_EQ(Entries("listen"), (Strings{"listen 1", "listen 3"}))
        << "only single-source objects listen, the farthest first";
    EXPECT_EQ(volume->m_input, 2u);
    EXPECT_EQ(mute->m_input, 2u);
    EXPECT_EQ(volume->m_heardSelection, 2u) << "told the selection current at binding";
    EXPECT_EQ(mute->m_heardSelection, 2u);
    // The terminal answers ISelectorListener but is still left unbound.
    EXPECT_EQ(objects[0]->m_input, 0u) << "a terminal without sources ends the chain unbound";
    // Binding comes before any object is applied.
    EXPECT_EQ(journal.front(), "configure");
    // The second entry is already a listen, which shows that binding happens between configure and
    // the first apply.
    EXPECT_EQ(journal[1], "listen 1");
}

TEST_F(AudioHalTest, ChainEndsAtAnObjectWithSeveralSourcesOrAnUnknownId) {
    // mixer 2 (two sources) -> mute 3 -> selector input 1; mute 5 fed by unknown id 99
    // -> selector input 2.
    Object(0, UAC_OBJECT_TYPE_INPUT_TERMINAL);
    Object(1, UAC_OBJECT_TYPE_INPUT_TERMINAL);
    Object(2, UAC_OBJECT_TYPE_MIXER, {0, 1}, kListener);
    Object(3, UAC_OBJECT_TYPE_MUTE, {2}, kListener);
    Object(5, UAC_OBJECT_TYPE_MUTE, {99}, kListener);
    Object(6, UAC_OBJECT_TYPE_SELECTOR, {3, 5}, kSelector);
    MakeHal();

    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    // The mixer has two sources, so the walk from mute 3 stops and the mixer is not bound even
    // though it is a listener. Id 99 matches no object, so the walk stops after mute 5.
    EXPECT_EQ(Entries("listen"), (Strings{"listen 3", "listen 5"}));
    // Index 4 holds mute 5, which is the selector's second source.
    EXPECT_EQ(objects[4]->m_input, 2u);
}

TEST_F(AudioHalTest, ACycleInTheDevicesGraphFailsInitializeInsteadOfLoopingForever) {
    // mute 1 <- volume 2 <- mute 1 ...: each has one source, so the walk never ends by
    // itself.
    Object(1, UAC_OBJECT_TYPE_MUTE, {2}, kListener);
    Object(2, UAC_OBJECT_TYPE_VOLUME, {1}, kListener);
    Object(3, UAC_OBJECT_TYPE_SELECTOR, {1}, kSelector);
    Engine(0);
    MakeHal();

    // The walk must see that it is going round the loop and fail with STATUS_DEVICE_DATA_ERROR.
    EXPECT_EQ(Initialize(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_TRUE(Entries("listen").empty());
    EXPECT_TRUE(Entries("apply").empty()) << "nothing applied after a failed binding";
    EXPECT_EQ(hal->GetObjectCount(), 0u) << "objects released after a failed Initialize";
    EXPECT_EQ(hal->GetStreamEngineCount(), 0u);
    EXPECT_EQ(host::Pool::LiveCount(kListTag), 0u);
    // The HAL's references are gone: only the test's remain.
    EXPECT_EQ(objects[0]->AddRef(), 2u);
    objects[0]->Release();
    EXPECT_EQ(engines[0]->AddRef(), 2u);
    engines[0]->Release();
}

TEST_F(AudioHalTest, AListenerTheSelectorCannotKeepFailsTheBinding) {
    Object(0, UAC_OBJECT_TYPE_INPUT_TERMINAL);
    Object(1, UAC_OBJECT_TYPE_MUTE, {0}, kListener);
    CTestObject* selector = Object(2, UAC_OBJECT_TYPE_SELECTOR, {1}, kSelector);
    selector->m_failAddListener = true;
    MakeHal();

    // The selector's failure status is passed through, and the objects the HAL had added are
    // dropped.
    EXPECT_EQ(Initialize(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(hal->GetObjectCount(), 0u);
}

TEST_F(AudioHalTest, EngineObjectsGetTheirHookByDirection) {
    struct Case {
        const char* name;
        ULONG capture;
        unsigned answers;
        bool boundToEngine; // BindStreamEngine(engine) reached the object
        bool hooked;        // BindRenderEngine(0) reached the object
        Strings queried;
    };
    // Capture engines try type 15 first and try type 19 only when type 15 is not answered; they
    // never ask for the hook. Render engines ask only for the hook.
    const Case cases[] = {
        {"capture, type 15", 1, kType15, true, false, {"type15"}},
        {"capture, type 19 only", 1, kType19, true, false, {"type15", "type19"}},
        {"capture, both: 15 wins", 1, kType15 | kType19, true, false, {"type15"}},
        {"capture, a render hook", 1, kEngineHook, false, false, {"type15", "type19"}},
        {"render, the hook", 0, kEngineHook, false, true, {"hook"}},
        {"render, type 15", 0, kType15, false, false, {"hook"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();

        // The object's type stays the same in every case; only the interfaces it answers change
        // the outcome.
        CTestObject* object = Object(0, UAC_OBJECT_TYPE_TYPE15, {}, c.answers);
        CTestEngine* engine = Engine(c.capture);
        engine->Add(object);
        MakeHal();
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(object->m_boundEngine,
                  c.boundToEngine ? static_cast<IStreamEngine*>(engine) : nullptr);
        // The hook is reached only with the value 0, so any other value shows the call never
        // happened.
        EXPECT_EQ(object->m_hookValue, c.hooked ? 0u : 0xFFFFFFFFu);
        EXPECT_EQ(object->m_queried, c.queried);
    }
}

TEST_F(AudioHalTest, AnObjectThatFailsToApplyStopsTheWalkAndFailsInitialize) {
    Object(0, UAC_OBJECT_TYPE_MUTE);
    Object(1, UAC_OBJECT_TYPE_VOLUME)->m_applyStatus = STATUS_DEVICE_NOT_CONNECTED;
    Object(2, UAC_OBJECT_TYPE_VOLUME);
    MakeHal();

    EXPECT_EQ(Initialize(), STATUS_DEVICE_NOT_CONNECTED);
    // Object 2 is never applied, because the first failing apply ends the walk.
    EXPECT_EQ(Entries("apply"), (Strings{"apply 0", "apply 1"}));
    EXPECT_EQ(hal->GetObjectCount(), 0u);

    // The callback object stays after a failed Initialize.
    PVOID registration = nullptr;
    // The callback object made during Initialize is still usable after Initialize fails, so
    // registering on it succeeds.
    ASSERT_EQ(hal->RegisterCallback([](PVOID, PVOID, PVOID) {}, nullptr, &registration),
              STATUS_SUCCESS);
    EXPECT_EQ(hal->UnregisterCallback(registration), STATUS_SUCCESS);
}

TEST_F(AudioHalTest, InitializeFailsCleanlyWhenItsMemoryCannotBeHad) {
    // Allocations under each tag are failed in turn, and Reset clears what the previous round
    // left.
    for (const char* tag : {"HALB", "Temp"}) {
        SCOPED_TRACE(tag);
        Reset();

        Object(0, UAC_OBJECT_TYPE_MUTE);
        MakeHal();
        // Until ClearFailures, every allocation under this tag fails.
        host::Pool::FailTag(host::Pool::Tag(tag));
        EXPECT_EQ(Initialize(), STATUS_INSUFFICIENT_RESOURCES);
        // Cleared at once so that Reset and the tests that follow can allocate again.
        host::Pool::ClearFailures();
        // An empty journal shows that ConfigureDevice was never called, so both allocations come
        // before configuration.
        EXPECT_TRUE(journal.empty()) << "configured without its lists or callback object";
        EXPECT_EQ(host::Pool::LiveCount(kListTag), 0u);
        EXPECT_EQ(host::Pool::LiveCount(kTempTag), 0u);
    }
}

TEST_F(AudioHalTest, TheBaseConfigurationIsNotImplemented) {
    // Built without MakeHal, so configure stays empty and the base configuration runs.
    hal = new (NonPagedPoolNx, kTestTag) CTestHal();
    hal->AddRef();
    EXPECT_EQ(Initialize(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(hal->GetObjectCount(), 0u);
}

// The HAL's callback object, found by its name as another component would.
PCALLBACK_OBJECT OpenHalCallback(IAudioHal* face) {
    // The name is formatted from the IAudioHal pointer with %p, so it follows that face's address,
    // which may differ from the CTestHal pointer.
    WCHAR name[AUDIO_HAL_CALLBACK_NAME_CCH];
    EXPECT_EQ(
        RtlStringCchPrintfW(name, AUDIO_HAL_CALLBACK_NAME_CCH, L"\\Callback\\AudioHalAddr%p", face),
        STATUS_SUCCESS);
    UNICODE_STRING objectName;
    RtlInitUnicodeString(&objectName, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    // With Create set to FALSE, ExCreateCallback only opens an object that already exists; the one
    // it opens carries a reference the caller drops with ObDereferenceObject.
    if (!NT_SUCCESS(ExCreateCallback(&object, &attributes, FALSE, TRUE))) {
        return nullptr;
    }
    return object;
}

TEST_F(AudioHalTest, CallbackObjectIsNamedAfterTheHalAndGoesWithIt) {
    MakeHal();
    PVOID registration = nullptr;
    // No callback object exists before Initialize, so registering fails.
    EXPECT_EQ(hal->RegisterCallback([](PVOID, PVOID, PVOID) {}, nullptr, &registration),
              STATUS_UNSUCCESSFUL)
        << "no callback object before Initialize";
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);

    int heard = 0;
    // The context is the address of heard, so each notification adds 1 to it.
    ASSERT_EQ(
        hal->RegisterCallback([](PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); },
                              &heard, &registration),
        STATUS_SUCCESS);
    // Converted to IAudioHal so that OpenHalCallback formats the same pointer the name was made
    // from.
    IAudioHal* face = hal;
    PCALLBACK_OBJECT byName = OpenHalCallback(face);
    ASSERT_NE(byName, nullptr) << "\\Callback\\AudioHalAddr%p not found";
    // Calls each function registered on the object, so heard becomes 1 only if the HAL's
    // registration is on this object.
    ExNotifyCallback(byName, nullptr, nullptr);
    EXPECT_EQ(heard, 1);
    ObDereferenceObject(byName);
    EXPECT_EQ(hal->UnregisterCallback(registration), STATUS_SUCCESS);

    // After the last reference is dropped, the object may no longer be found under its name.
    hal->Release();
    hal = nullptr;
    // A later HAL at the same address must not find the old object and its
    // registrations under the name.
    EXPECT_EQ(OpenHalCallback(face), nullptr) << "the permanent callback object outlived its HAL";
}

TEST_F(AudioHalTest, QueryInterfaceAnswersTheHalAndPowerFacesOnly) {
    MakeHal();
    PVOID face = nullptr;
    ASSERT_EQ(hal->QueryInterface(IID_IAudioHal, &face), STATUS_SUCCESS);
    EXPECT_EQ(face, static_cast<IAudioHal*>(hal));
    static_cast<PUNKNOWN>(face)->Release();
    ASSERT_EQ(hal->QueryInterface(IID_IUnknown, &face), STATUS_SUCCESS);
    // IUnknown answers the IAudioHal pointer, so identity comparisons made through either face
    // agree.
    EXPECT_EQ(face, static_cast<IAudioHal*>(hal)) << "IAudioHal is the HAL's identity";
    static_cast<PUNKNOWN>(face)->Release();
    ASSERT_EQ(hal->QueryInterface(IID_IAdapterPowerManagement, &face), STATUS_SUCCESS);
    EXPECT_EQ(face, static_cast<IAdapterPowerManagement*>(hal));
    static_cast<PUNKNOWN>(face)->Release();
    // A non-null placeholder, so the refused interface only passes the check if it writes null.
    face = reinterpret_cast<PVOID>(0x1);
    EXPECT_EQ(hal->QueryInterface(IID_IStreamEngine, &face), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(face, nullptr);
}

TEST_F(AudioHalTest, PowerChangeAppliesObjectsOnlyOnTheWayBackToD0) {
    Object(0, UAC_OBJECT_TYPE_MUTE);
    Object(1, UAC_OBJECT_TYPE_VOLUME);
    MakeHal();
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    IAdapterPowerManagement* power = hal;
    // Clears the journal, makes one power change, and returns only the apply entries that change
    // caused.
    auto change = [&](int state) {
        POWER_STATE newState;
        newState.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
        journal.clear();
        power->PowerChangeState(newState);
        return Entries("apply");
    };

    // Both D0 to D0 and D0 to D3 apply nothing; only the change back from D3 does.
    EXPECT_TRUE(change(PowerDeviceD0).empty()) << "D0 to D0 does nothing";
    EXPECT_TRUE(change(PowerDeviceD3).empty());
    EXPECT_EQ(hal->PowerState(), static_cast<ULONG>(PowerDeviceD3));
    EXPECT_EQ(change(PowerDeviceD0), (Strings{"apply 0", "apply 1"}))
        << "D3 to D0 sends the cached values";
    EXPECT_EQ(hal->PowerState(), static_cast<ULONG>(PowerDeviceD0));
    // 7 lies past PowerDeviceMaximum, so it names no device state; the HAL keeps D0, which makes
    // the D0 change that follows a no-op.
    EXPECT_TRUE(change(7).empty());
    EXPECT_TRUE(change(PowerDeviceD0).empty()) << "an unknown state is not stored";

    POWER_STATE query;
    query.DeviceState = PowerDeviceD3;
    EXPECT_EQ(power->QueryPowerChangeState(query), STATUS_SUCCESS);
    DEVICE_CAPABILITIES capabilities = {};
    EXPECT_EQ(power->QueryDeviceCapabilities(&capabilities), STATUS_SUCCESS);
    // The HAL marks the device as allowed to be removed without warning.
    EXPECT_TRUE(capabilities.SurpriseRemovalOK);
}

TEST_F(AudioHalTest, CapabilityRecordIsCopiedWhateverTheIndexOrKind) {
    MakeHal();
    AUDIO_FEATURE_CAPS caps = {};
    caps.FeatureMask = 0x11;
    caps.Value = 0x1122334455667788ull;
    caps.StreamFlags = AUDIO_STREAM_FLAG_ASIO;
    hal->SetCapabilities(caps);

    AUDIO_FEATURE_CAPS out;
    // The output is filled with a byte pattern first, so any byte the HAL does not copy would make
    // the memcmp differ.
    memset(&out, 0xEE, sizeof(out));
    // No engine 42 exists, yet the same record is returned for it.
    ASSERT_EQ(hal->GetEngineCapabilities(42, &out), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&out, &caps, sizeof(caps)), 0);
    memset(&out, 0xEE, sizeof(out));
    ASSERT_EQ(hal->GetCapabilities(AUDIO_HAL_DIRECTION_CAPTURE, TERMINAL_KIND_MICROPHONE, &out),
              STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&out, &caps, sizeof(caps)), 0);
    // A null output pointer is refused by both calls.
    EXPECT_EQ(hal->GetEngineCapabilities(0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(hal->GetCapabilities(0, 0, nullptr), STATUS_INVALID_PARAMETER);
    KSCOMPONENTID id;
    EXPECT_EQ(hal->GetComponentId(&id), STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace
