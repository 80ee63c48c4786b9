// Executive callback objects: names, permanence, registrations and notification.
#include "kernel/host/HostClock.h"
#include "kernel/host/HostThread.h"

#include <wdm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// Builds a counted name and the object attributes pointing at it; both must outlive every call
// that uses the attributes.
struct NamedCallback {
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    explicit NamedCallback(PCWSTR text, ULONG flags = OBJ_CASE_INSENSITIVE) {
        name.Buffer = const_cast<PWCH>(text);
        USHORT length = 0;
        while (text[length]) {
            ++length;
        }
        // Length is in bytes without the terminator, e.g. 20 characters give 40.
        name.Length = static_cast<USHORT>(length * sizeof(WCHAR));
        name.MaximumLength = name.Length;
        InitializeObjectAttributes(&attributes, &name, flags, nullptr, nullptr);
    }
};

struct Calls {
    std::vector<std::pair<int, PVOID>> seen;
};

struct Receiver {
    Calls* calls;
    int id;
    // Records which receiver ran and the first argument it got.
    static void NTAPI Called(PVOID context, PVOID argument1, PVOID argument2) {
        auto* receiver = static_cast<Receiver*>(context);
        (void)argument2;
        receiver->calls->seen.push_back({receiver->id, argument1});
    }
};

TEST(CallbackObjects, OpeningByNameFindsTheSameObjectWhateverTheCase) {
    NamedCallback create(L"\\Callback\\TestObjectA");
    NamedCallback open(L"\\CALLBACK\\testobjecta");
    PCALLBACK_OBJECT first = nullptr, second = nullptr;
    // The third argument asks to create the object, the fourth allows multiple registrations; the
    // second call only opens.
    ASSERT_EQ(ExCreateCallback(&first, &create.attributes, TRUE, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(ExCreateCallback(&second, &open.attributes, FALSE, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(first, second);
    ObDereferenceObject(second);
    ObDereferenceObject(first);
    // Both references are gone, so opening without create must fail.
    PCALLBACK_OBJECT gone = nullptr;
    EXPECT_EQ(ExCreateCallback(&gone, &open.attributes, FALSE, TRUE), STATUS_OBJECT_NAME_NOT_FOUND)
        << "a temporary object goes with its last reference";
}

TEST(CallbackObjects, APermanentObjectOutlivesItsReferencesUntilMadeTemporary) {
    NamedCallback name(L"\\Callback\\TestPermanent", OBJ_CASE_INSENSITIVE | OBJ_PERMANENT);
    PCALLBACK_OBJECT object = nullptr;
    ASSERT_EQ(ExCreateCallback(&object, &name.attributes, TRUE, TRUE), STATUS_SUCCESS);
    // After the last dereference the permanent object is still found by name.
    ObDereferenceObject(object);
    PCALLBACK_OBJECT again = nullptr;
    ASSERT_EQ(ExCreateCallback(&again, &name.attributes, FALSE, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(again, object);
    // Once made temporary, the object goes with the next and last dereference.
    ObMakeTemporaryObject(again);
    ObDereferenceObject(again);
    EXPECT_EQ(ExCreateCallback(&again, &name.attributes, FALSE, TRUE),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(CallbackObjects, NotifyCallsEveryRegistrationInOrderUntilUnregistered) {
    NamedCallback name(L"\\Callback\\TestNotify");
    PCALLBACK_OBJECT object = nullptr;
    ASSERT_EQ(ExCreateCallback(&object, &name.attributes, TRUE, TRUE), STATUS_SUCCESS);
    Calls calls;
    Receiver one{&calls, 1}, two{&calls, 2};
    PVOID first = ExRegisterCallback(object, Receiver::Called, &one);
    PVOID second = ExRegisterCallback(object, Receiver::Called, &two);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    int argument = 0;
    // Each notification should reach the live registrations in the order they were made.
    ExNotifyCallback(object, &argument, nullptr);
    ExUnregisterCallback(first);
    ExNotifyCallback(object, nullptr, nullptr);
    ExUnregisterCallback(second);
    ExNotifyCallback(object, nullptr, nullptr);
    ObDereferenceObject(object);
    // Both receivers get &argument, then only receiver 2 gets nullptr, and nothing arrives after
    // both are unregistered.
    std::vector<std::pair<int, PVOID>> expected = {{1, &argument}, {2, &argument}, {2, nullptr}};
    EXPECT_EQ(calls.seen, expected);
}

TEST(CallbackObjects, ASingleRegistrationObjectRefusesASecond) {
    NamedCallback name(L"\\Callback\\TestSingle");
    PCALLBACK_OBJECT object = nullptr;
    // FALSE as the last argument allows only one registration.
    ASSERT_EQ(ExCreateCallback(&object, &name.attributes, TRUE, FALSE), STATUS_SUCCESS);
    Calls calls;
    Receiver receiver{&calls, 1};
    PVOID first = ExRegisterCallback(object, Receiver::Called, &receiver);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ExRegisterCallback(object, Receiver::Called, &receiver), nullptr);
    ExUnregisterCallback(first);
    ObDereferenceObject(object);
}

TEST(CallbackObjects, UnregisterWaitsForARunningCallback) {
    NamedCallback name(L"\\Callback\\TestBusy");
    PCALLBACK_OBJECT object = nullptr;
    ASSERT_EQ(ExCreateCallback(&object, &name.attributes, TRUE, TRUE), STATUS_SUCCESS);
    struct Slow {
        KEVENT entered, release;
        static void NTAPI Called(PVOID context, PVOID, PVOID) {
            auto* slow = static_cast<Slow*>(context);
            KeSetEvent(&slow->entered, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&slow->release, Executive, KernelMode, FALSE, nullptr);
        }
    } slow;
    KeInitializeEvent(&slow.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&slow.release, NotificationEvent, FALSE);
    PVOID registration = ExRegisterCallback(object, Slow::Called, &slow);
    // The notifier thread blocks inside Slow::Called until release is set.
    host::HostThread notifier([&] { ExNotifyCallback(object, nullptr, nullptr); });
    KeWaitForSingleObject(&slow.entered, Executive, KernelMode, FALSE, nullptr);

    std::atomic<bool> unregistered{false};
    // Unregistering from another thread must not return while the callback is running.
    host::HostThread remover([&] {
        ExUnregisterCallback(registration);
        unregistered = true;
    });
    // Lets 50 ms pass on host::Clock, then checks that the remover is still blocked.
    host::Clock::AdvanceMs(50);
    EXPECT_FALSE(unregistered.load()) << "the callback is still running";
    KeSetEvent(&slow.release, IO_NO_INCREMENT, FALSE);
    // Both threads finish once the callback returns.
    remover.Join();
    notifier.Join();
    EXPECT_TRUE(unregistered.load());
    ObDereferenceObject(object);
}

} // namespace
