// File access for drivers (ZwCreateFile, ZwReadFile), included by wdm.h. The share
// modes, create dispositions and create options live with the I/O manager's
// definitions in wdm.h.
#pragma once

// Access rights of a file handle beside FILE_READ_DATA and FILE_WRITE_DATA.
#define FILE_APPEND_DATA      0x0004
#define FILE_READ_EA          0x0008
#define FILE_WRITE_EA         0x0010
#define FILE_EXECUTE          0x0020
#define FILE_READ_ATTRIBUTES  0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define DELETE                0x00010000L
#define READ_CONTROL          0x00020000L
#define WRITE_DAC             0x00040000L
#define WRITE_OWNER           0x00080000L
#define STANDARD_RIGHTS_READ  (READ_CONTROL)
#define FILE_GENERIC_READ                                                                          \
    (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)

// File attributes.
#define FILE_ATTRIBUTE_READONLY  0x00000001
#define FILE_ATTRIBUTE_HIDDEN    0x00000002
#define FILE_ATTRIBUTE_SYSTEM    0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE   0x00000020
#define FILE_ATTRIBUTE_NORMAL    0x00000080

// Further create options.
#define FILE_DIRECTORY_FILE       0x00000001
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010

// What ZwCreateFile leaves in IoStatusBlock->Information.
#define FILE_SUPERSEDED     0x00000000
#define FILE_OPENED         0x00000001
#define FILE_CREATED        0x00000002
#define FILE_OVERWRITTEN    0x00000003
#define FILE_EXISTS         0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// ByteOffset of ZwReadFile: HighPart -1 with this LowPart reads at the handle's
// current position, as a null ByteOffset does on a synchronous handle.
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffe

EXTERN_C NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes,
                                     PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                                     ULONG FileAttributes, ULONG ShareAccess,
                                     ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                     ULONG EaLength);

EXTERN_C NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                   PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                   ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
