// IUacObject: the identity face of every audio object and USB entity: its id, its
// type code and the ids of the objects that feed it.
#pragma once
#include <unknown.h>

// {200AFF7F-71A4-4FFC-BF4F-61F2B8A522B5}
DEFINE_GUID(IID_IUacObject, 0x200AFF7F, 0x71A4, 0x4FFC, 0xBF, 0x4F, 0x61, 0xF2, 0xB8, 0xA5, 0x22,
            0xB5);

// USB entities extend this interface with operations of their own after SetSources and
// answer the same identifier, so nothing may be added here without moving theirs.
DECLARE_INTERFACE_(IUacObject, IUnknown) {
    STDMETHOD_(ULONG, GetId)(THIS) PURE;
    STDMETHOD_(ULONG, GetType)(THIS) PURE;
    STDMETHOD_(ULONG, GetSourceCount)(THIS) PURE;
    // *Count: the caller's capacity in ids; lowered to the number copied.
    STDMETHOD_(NTSTATUS, GetSources)(THIS_ PULONG Count, PULONG Sources) PURE;
    STDMETHOD_(NTSTATUS, ApplyToDevice)(THIS) PURE;
    STDMETHOD_(NTSTATUS, RefreshFromDevice)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Start)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    STDMETHOD_(NTSTATUS, SetSources)(THIS_ ULONG Count, PCULONG Sources) PURE;
};
typedef IUacObject* PUACOBJECT;
