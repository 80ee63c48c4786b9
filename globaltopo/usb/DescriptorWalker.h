// The one bounded reader of the descriptors a device sends. Every parser of the driver
// walks a configuration descriptor through it: it never reads past the length that was
// read from the device, stops at a header whose bLength is below 2 or runs past the end,
// and checks each descriptor against the validation table (minimum length or checker,
// by descriptor type and, for class-specific descriptors, by the interface they follow
// and their subtype) before a parser sees it. Parsers after it only interpret.
#pragma once
#include <wdm.h>
#include <usbspec.h>

// Class-specific interface and endpoint descriptors (the audio class's CS_INTERFACE and
// CS_ENDPOINT).
#define USB_CLASS_INTERFACE_DESCRIPTOR_TYPE 0x24
#define USB_CLASS_ENDPOINT_DESCRIPTOR_TYPE  0x25

// Checks what a minimum length cannot say (a count whose array must fit bLength). Runs
// only on descriptors that already hold the rule's minimum. Any IRQL.
typedef BOOLEAN (*PFN_DESCRIPTOR_CHECK)(const UCHAR* Descriptor, ULONG Length);

// One line of a validation table. A standard descriptor (type below 0x20) matches on its
// type alone; a class-specific one (0x20 to 0x3F) on its type, the class, subclass and
// protocol of the interface descriptor it follows, and its subtype (byte 2). The
// protocol tells the class versions apart: the same subtype means another entity, with
// another layout, in a USB Audio Class 2.0 interface.
typedef struct _DESCRIPTOR_RULE {
    UCHAR DescriptorType;
    UCHAR InterfaceClass;
    UCHAR InterfaceSubClass;
    UCHAR InterfaceProtocol;
    UCHAR Subtype;
    UCHAR MinLength;
    PFN_DESCRIPTOR_CHECK Check; // optional
} DESCRIPTOR_RULE, *PDESCRIPTOR_RULE;
typedef const DESCRIPTOR_RULE* PCDESCRIPTOR_RULE;

typedef struct _DESCRIPTOR_WALKER {
    const UCHAR* Buffer;
    ULONG Length; // the bytes read from the device; nothing beyond is read
    ULONG Offset; // of the next descriptor
    PCDESCRIPTOR_RULE Rules;
    ULONG RuleCount;
    // The last interface descriptor passed: class-specific descriptors are judged in its
    // context, and everything after a refused interface descriptor is refused with it.
    UCHAR InterfaceClass;
    UCHAR InterfaceSubClass;
    UCHAR InterfaceProtocol;
    BOOLEAN InInterface;
    BOOLEAN InRefusedInterface;
    // The walk ended at a header that does not fit: bLength 0 or 1, or past the end.
    BOOLEAN Malformed;
    ULONG Refused; // descriptors the table refused (skipped)
} DESCRIPTOR_WALKER, *PDESCRIPTOR_WALKER;

// Starts a walk over Length bytes with the driver's validation table. Any IRQL.
void DescriptorWalkerInit(PDESCRIPTOR_WALKER Walker, const VOID* Buffer, ULONG Length);
// The same with another table (a parser's own or a test's).
void DescriptorWalkerInitWithRules(PDESCRIPTOR_WALKER Walker, const VOID* Buffer, ULONG Length,
                                   PCDESCRIPTOR_RULE Rules, ULONG RuleCount);

// The next descriptor that passes the table, or NULL at the end or at a malformed header
// (Walker->Malformed then says which). Any IRQL. The descriptor's bLength bytes lie
// inside the buffer.
const USB_COMMON_DESCRIPTOR* DescriptorWalkerNext(PDESCRIPTOR_WALKER Walker);

// The first interface descriptor of the configuration that passes the table and matches
// every argument that is not -1 (the matching of USBD_ParseConfigurationDescriptorEx,
// bounded by Length). NULL when none does. Any IRQL.
PUSB_INTERFACE_DESCRIPTOR UsbFindInterfaceDescriptor(const VOID* Configuration, ULONG Length,
                                                     LONG InterfaceNumber, LONG AlternateSetting,
                                                     LONG InterfaceClass, LONG InterfaceSubClass,
                                                     LONG InterfaceProtocol);

// Whether Length bytes read from the device form a configuration descriptor the driver
// may select: a configuration header of type 2 whose wTotalLength is Length, followed by
// descriptors whose headers tile the buffer exactly. Any IRQL. STATUS_SUCCESS or
// STATUS_DEVICE_DATA_ERROR.
NTSTATUS UsbCheckConfigurationDescriptor(const VOID* Configuration, ULONG Length);
