// Executive callback objects: named, optionally permanent, several registrations.
#include "Rundown.h"
#include "Scheduler.h"
#include "host/HostPool.h"
#include "host/HostVerifier.h"

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <vector>

// Named, not anonymous: _CALLBACK_OBJECT (a global type) holds registrations.
namespace host::callback {

// One per successful ExRegisterCallback, built with placement new in pool memory and freed by
// ExUnregisterCallback. Owner carries a reference on the callback object from registration until
// unregistration. Calls is entered by ExNotifyCallback around each call, so that unregistration
// can mark the registration removed and wait for calls already in flight.
struct Registration {
    struct _CALLBACK_OBJECT* Owner;
    PCALLBACK_FUNCTION Function;
    PVOID Context;
    host::Rundown Calls;
};

} // namespace host::callback

namespace {

constexpr uint32_t kRegistrationTag = 0x62526243; // "CbRb"

using host::callback::Registration;

// Builds the key that makes names case-insensitive. Only ASCII a-z are folded and everything else
// is kept as is. Length is in bytes, so a 10-byte name gives five characters, and "\Callback\x"
// and "\CALLBACK\X" map to the same key.
std::u16string Upcase(const UNICODE_STRING* name) {
    std::u16string text;
    for (USHORT i = 0; i < name->Length / sizeof(WCHAR); ++i) {
        char16_t c = static_cast<char16_t>(name->Buffer[i]);
        text += (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    }
    return text;
}

// Allocated once and never deleted, so the lock outlives the destruction of other statics.
std::mutex& NamesLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Holds no reference of its own. An entry stays until its object's last reference goes.
std::map<std::u16string, struct _CALLBACK_OBJECT*>& Names() {
    static auto* names = new std::map<std::u16string, struct _CALLBACK_OBJECT*>;
    return *names;
}

} // namespace

struct _CALLBACK_OBJECT : host::KernelObject {
    explicit _CALLBACK_OBJECT(std::u16string name, bool allowMultiple)
        : host::KernelObject("Callback"), Name(std::move(name)), AllowMultiple(allowMultiple) {}

    // Erases only an entry that still points at this object, so another object stored under the
    // same name is left in place.
    void OnLastReference() override {
        std::lock_guard<std::mutex> guard(NamesLock());
        auto it = Names().find(Name);
        if (it != Names().end() && it->second == this) {
            Names().erase(it);
        }
    }

    std::u16string Name;
    bool AllowMultiple;
    std::mutex Lock;
    std::vector<Registration*> Registrations;
};

// Opening an existing name takes a new reference and ignores Create, AllowMultipleCallbacks and
// OBJ_PERMANENT. Lookup and insertion share NamesLock, so two concurrent creates of one name end
// with one object.
EXTERN_C NTSTATUS NTAPI ExCreateCallback(PCALLBACK_OBJECT* CallbackObject,
                                         POBJECT_ATTRIBUTES ObjectAttributes, BOOLEAN Create,
                                         BOOLEAN AllowMultipleCallbacks) {
    PAGED_CODE();
    if (!CallbackObject || !ObjectAttributes || !ObjectAttributes->ObjectName ||
        ObjectAttributes->ObjectName->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *CallbackObject = nullptr;
    std::u16string name = Upcase(ObjectAttributes->ObjectName);
    std::lock_guard<std::mutex> guard(NamesLock());
    auto it = Names().find(name);
    if (it != Names().end()) {
        it->second->Reference();
        *CallbackObject = it->second;
        return STATUS_SUCCESS;
    }
    if (!Create) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Whether several registrations are allowed is fixed here, by the first creator.
    auto* object = new _CALLBACK_OBJECT(name, AllowMultipleCallbacks != FALSE);
    if (ObjectAttributes->Attributes & OBJ_PERMANENT) {
        object->MakePermanent();
    }
    Names()[name] = object;
    *CallbackObject = object;
    return STATUS_SUCCESS;
}

// Returns null for an unknown object or null function (reported to the verifier), for a second
// registration on a single-callback object, and when pool allocation fails.
EXTERN_C PVOID NTAPI ExRegisterCallback(PCALLBACK_OBJECT CallbackObject,
                                        PCALLBACK_FUNCTION CallbackFunction,
                                        PVOID CallbackContext) {
    if (!host::LookupObject(CallbackObject) || !CallbackFunction) {
        host::Verifier::Failf(host::check::kCallback, "ExRegisterCallback on %p",
                              static_cast<void*>(CallbackObject));
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(CallbackObject->Lock);
    // Registrations that are still being unregistered stay in the list until their waits end, so
    // they also block a new one here.
    if (!CallbackObject->AllowMultiple && !CallbackObject->Registrations.empty()) {
        return nullptr;
    }
    void* memory = host::Pool::AllocateInternal(sizeof(Registration), kRegistrationTag);
    if (!memory) {
        return nullptr;
    }
    auto* registration = new (memory) Registration;
    registration->Owner = CallbackObject;
    registration->Function = CallbackFunction;
    registration->Context = CallbackContext;
    // Keeps the object alive while the registration exists. It is dropped at the end of
    // ExUnregisterCallback.
    CallbackObject->Reference();
    CallbackObject->Registrations.push_back(registration);
    return registration;
}

// Waits for notifications still running this registration, then frees it.
EXTERN_C void NTAPI ExUnregisterCallback(PVOID CallbackRegistration) {
    auto* registration = static_cast<Registration*>(CallbackRegistration);
    _CALLBACK_OBJECT* owner = registration ? registration->Owner : nullptr;
    if (!owner || !host::LookupObject(owner)) {
        host::Verifier::Failf(host::check::kCallback, "ExUnregisterCallback(%p)",
                              CallbackRegistration);
        return;
    }
    bool wait;
    {
        std::lock_guard<std::mutex> guard(owner->Lock);
        auto& list = owner->Registrations;
        auto it = std::find(list.begin(), list.end(), registration);
        // A second unregister is caught either way: after the first has finished, the registration
        // is gone from the list, and while the first still waits, Calls is already marked removed.
        if (it == list.end() || registration->Calls.Removed()) {
            host::Verifier::Failf(host::check::kCallback, "registration %p unregistered twice",
                                  CallbackRegistration);
            return;
        }
        wait = registration->Calls.Remove();
    }
    // The wait runs without owner->Lock, because ExNotifyCallback needs that lock to call Leave.
    // Holding it here would block the very calls being waited for.
    if (wait) {
        registration->Calls.Wait();
    }
    {
        std::lock_guard<std::mutex> guard(owner->Lock);
        // Erased only after the wait, so concurrent notifiers never see a freed entry.
        std::erase(owner->Registrations, registration);
    }
    registration->~Registration();
    host::Pool::FreeInternal(registration);
    // Last step: the reference may be the object's final one.
    owner->Dereference();
}

// Calls every registration in order at the caller's IRQL.
EXTERN_C void NTAPI ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2) {
    auto* object = static_cast<_CALLBACK_OBJECT*>(host::LookupObject(CallbackObject));
    if (!object) {
        host::Verifier::Failf(host::check::kCallback, "ExNotifyCallback on %p", CallbackObject);
        return;
    }
    // The registrations to call, on the stack for the first few: a stream notifies its
    // callback objects at every transfer.
    constexpr size_t kOnStack = 8;
    Registration* onStack[kOnStack];
    std::vector<Registration*> more;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(object->Lock);
        // First phase: under the lock, enter every live registration and copy it out. The calls
        // then run without the lock, so a callback can register or notify without deadlocking on
        // it.
        for (Registration* registration : object->Registrations) {
            if (!registration->Calls.Removed()) {
                registration->Calls.Enter();
                if (count < kOnStack) {
                    onStack[count] = registration;
                } else {
                    more.push_back(registration);
                }
                ++count;
            }
        }
    }
    for (size_t i = 0; i < count; ++i) {
        Registration* registration = i < kOnStack ? onStack[i] : more[i - kOnStack];
        bool call;
        {
            std::lock_guard<std::mutex> guard(object->Lock);
            // An unregister that began after the snapshot skips the call, but the Enter still
            // needs its matching Leave below.
            call = !registration->Calls.Removed();
        }
        if (call) {
            registration->Function(registration->Context, Argument1, Argument2);
        }
        std::lock_guard<std::mutex> guard(object->Lock);
        // Leave is what releases an unregister waiting in Calls.Wait.
        registration->Calls.Leave();
    }
}
