// The firmware interface as the stub sees it on 32-bit ARM: pointers, handles,
// events and UINTN are 32 bits, physical and virtual addresses and UINT64
// fields 64 bits, and every record is laid out with natural alignment, so a
// 64-bit field after an odd number of words gets four bytes of padding in
// front of it.  Calls follow the ARM procedure-call standard, which is what a
// plain function pointer is here.
//
// Only the members the stub calls are typed; the others keep their place as
// opaque words so that the offsets stay right.  Every offset below is the
// firmware's, checked against numbers written out by hand rather than derived
// from these declarations.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Gives the stub its binary view of the firmware: status codes, service tables, protocol records,
// event log and PCI layouts, and the GUIDs that name them. Control starts at EFI_SYSTEM_TABLE,
// whose BootServices and RuntimeServices pointers lead to tables of function pointers.
// HandleProtocol or LocateProtocol then turns a GUID into a protocol record, and the configuration
// table pairs other GUIDs with plain data tables. The records are overlaid on memory that the
// firmware laid out, so a member's place matters more than its name, and the assertions stop the
// build when a place moves. Boot services may be used only until ExitBootServices succeeds; the
// runtime table outlives that call.
static_assert(sizeof(void *) == 4, "the firmware records below are the 32-bit ARM ones");

using UINTN = uint32_t;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void *;
using EFI_EVENT = void *;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;
using CHAR16 = char16_t;
using BOOLEAN = uint8_t;

// ---- Status codes: errors are the values with the top bit of UINTN set.
constexpr EFI_STATUS EFI_SUCCESS = 0;
// The low bits number the error under the mark in bit 31, so 0x80000009 is error 9. A 64-bit
// firmware puts the mark in bit 63, which ties these values to the four-byte UINTN. The file
// loader compares with EFI_SUCCESS instead of testing the top bit, so a warning, which is non-zero
// without the mark, stops it too.
constexpr EFI_STATUS EFI_LOAD_ERROR = 0x80000001u;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002u;
constexpr EFI_STATUS EFI_UNSUPPORTED = 0x80000003u;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = 0x80000005u;
// The file loader tells this error from the others: allocate_below_limits tries the hard limit
// only after the soft one gave exactly this status, and returns any other result at once.
// load_files_named_in_options also gives it when the files' total would pass the largest block.
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x80000009u;
constexpr EFI_STATUS EFI_NOT_FOUND = 0x8000000eu;
constexpr EFI_STATUS EFI_TIMEOUT = 0x80000012u;

// The first three fields are integers in the processor's byte order and Data4 is a plain byte
// string. On little-endian ARM a Data1 of 0x964e5b22 therefore lies in memory as 22 5b 4e 96,
// which matters when a GUID is compared with raw bytes.
struct EFI_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
// The alignment of 4 is as important as the size. With an alignment of 8, the GUID in
// VENDOR_DEVICE_PATH would move from offset 4 to 8, and the 20-byte entries of the configuration
// table would grow to 24, so a walk over them would go astray after the first.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);
static_assert(offsetof(EFI_GUID, Data2) == 4 && offsetof(EFI_GUID, Data3) == 6 &&
              offsetof(EFI_GUID, Data4) == 8);

// ---- Memory.
enum EFI_MEMORY_TYPE : uint32_t {
    // The fixed uint32_t base keeps the enumeration one word wide even where the ABI would choose
    // the smallest integer that fits. EFI_LOADED_IMAGE_PROTOCOL depends on it: ImageCodeType at 48
    // and ImageDataType at 52 put Unload at 56.
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
};

enum EFI_ALLOCATE_TYPE : uint32_t {
    AllocateAnyPages = 0,
    // With this type the Memory argument of AllocatePages goes both ways: on entry it holds the
    // highest address the block may reach, on success the block's start. It has to be set again
    // before a second attempt.
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

// This is bit 63 of the descriptor's Attribute, so the test must be done in 64 bits; cut to a
// uint32_t the mask would be 0 and match nothing. Regions that carry it are the ones the runtime
// services still need after the boot services have gone.
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
// Sizes are rounded up to whole pages, as pages_of in the file loader does: 4096 bytes take one
// page, 4097 take two. The constant is 32 bits wide, so a product with a 32-bit page count can
// wrap, while one with the 64-bit NumberOfPages is computed in 64 bits.
constexpr UINTN EFI_PAGE_SIZE = 4096;

// Four bytes of padding follow Type. The size here is only that of the known fields: GetMemoryMap
// reports the distance between descriptors in DescriptorSize, and firmware may make it larger. A
// walk must step by that number; with a distance of 48 the second descriptor starts at byte 48,
// where ordinary array indexing would read from byte 40.
struct EFI_MEMORY_DESCRIPTOR {
    uint32_t Type;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    uint64_t NumberOfPages;
    uint64_t Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8 &&
              offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16 &&
              offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24 &&
              offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// ---- Events and handles.
constexpr uint32_t EVT_TIMER = 0x80000000u;

enum EFI_TIMER_DELAY : uint32_t {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

using EFI_EVENT_NOTIFY = void (*)(EFI_EVENT Event, void *Context);

// The length is two bytes, low byte first, so that a node can start at an odd address. It counts
// the header as well: a node with a 16-byte GUID behind the header stores {20, 0}, and the next
// node starts 20 bytes after this one.
struct EFI_DEVICE_PATH_PROTOCOL {
    uint8_t Type;
    uint8_t SubType;
    uint8_t Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);

// ---- Tables.
struct EFI_TABLE_HEADER {
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8 && offsetof(EFI_TABLE_HEADER, HeaderSize) == 12 &&
              offsetof(EFI_TABLE_HEADER, CRC32) == 16 && offsetof(EFI_TABLE_HEADER, Reserved) == 20);

// "IBI SYST" in memory order.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

// Behind the 24-byte header lie 44 one-word slots, slot n at 24 + 4 * n counting from 0:
// AllocatePages is slot 2, hence offset 32. Dropping or adding an opaque word would shift the
// slots behind it, and a call would then land in a different service. To use a service that is
// still opaque, replace its word by a function pointer in the same place.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void *RaiseTPL;
    void *RestoreTPL;
    EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory);
    // The address is passed by value in 64 bits and fills the registers r0 and r1, which puts the
    // page count in r2. Declared with a 32-bit address, the call would hand the firmware the page
    // count as the upper half of the address. The count must match the allocation, which is why
    // the file loader remembers the size it allocated for.
    EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
    // MemoryMapSize is the buffer's size on entry and the map's size on return; with
    // EFI_BUFFER_TOO_SMALL it is the size needed. Allocating a buffer can itself add descriptors,
    // so the buffer wants some room to spare. MapKey stands for the state of the map at this
    // moment.
    EFI_STATUS (*GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                               UINTN *DescriptorSize, uint32_t *DescriptorVersion);
    EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
    EFI_STATUS (*FreePool)(void *Buffer);
    EFI_STATUS (*CreateEvent)(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                              void *NotifyContext, EFI_EVENT *Event);
    // TriggerTime counts units of 100 nanoseconds, whereas Stall counts microseconds: one second
    // is 10000000 here and 1000000 there.
    EFI_STATUS (*SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, uint64_t TriggerTime);
    EFI_STATUS (*WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
    void *SignalEvent;
    EFI_STATUS (*CloseEvent)(EFI_EVENT Event);
    void *CheckEvent;
    void *InstallProtocolInterface;
    void *ReinstallProtocolInterface;
    void *UninstallProtocolInterface;
    // The interface comes back through a void **, so callers cast the address of their typed
    // pointer, as open_image_volume does. The pointer may be used only after the status has been
    // found to be EFI_SUCCESS.
    EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
    void *Reserved;
    void *RegisterProtocolNotify;
    EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey,
                               UINTN *BufferSize, EFI_HANDLE *Buffer);
    // DevicePath is also an output: on success it is moved to the first node that the device found
    // does not cover. Pass the address of a copy when the start of the path is needed again.
    EFI_STATUS (*LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                   EFI_HANDLE *Device);
    // The firmware stores the pointer and does not copy the table, so memory meant for the kernel
    // must stay valid after the boot services end. Installing with a GUID that is already present
    // replaces the pointer of that entry.
    EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);
    void *LoadImage;
    void *StartImage;
    void *Exit;
    void *UnloadImage;
    // MapKey must belong to the current memory map. An allocation or release after GetMemoryMap
    // can change the map and make the key stale, and the call then fails with
    // EFI_INVALID_PARAMETER. The map fetch therefore comes directly before this call and is
    // repeated after such a failure. Once the call succeeds, neither the boot services nor the
    // firmware console may be used.
    EFI_STATUS (*ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);
    void *GetNextMonotonicCount;
    EFI_STATUS (*Stall)(UINTN Microseconds);
    void *SetWatchdogTimer;
    void *ConnectController;
    EFI_STATUS (*DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle);
    void *OpenProtocol;
    void *CloseProtocol;
    void *OpenProtocolInformation;
    void *ProtocolsPerHandle;
    void *LocateHandleBuffer;
    EFI_STATUS (*LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
    void *InstallMultipleProtocolInterfaces;
    void *UninstallMultipleProtocolInterfaces;
    void *CalculateCrc32;
    void *CopyMem;
    void *SetMem;
    void *CreateEventEx;
};
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);
// The size alone would not show two swapped slots, since they are equally wide. The typed members
// are therefore pinned one by one, and the last slot with them. A member that gets a type later
// should get its offset here too.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32 && offsetof(EFI_BOOT_SERVICES, FreePages) == 36 &&
              offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40 && offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44 &&
              offsetof(EFI_BOOT_SERVICES, FreePool) == 48 && offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52 &&
              offsetof(EFI_BOOT_SERVICES, SetTimer) == 56 && offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60 &&
              offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68 && offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88 &&
              offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100 &&
              offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 104 &&
              offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108 &&
              offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128 && offsetof(EFI_BOOT_SERVICES, Stall) == 136 &&
              offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148 &&
              offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172 &&
              offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);

struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void *GetTime;
    void *SetTime;
    void *GetWakeupTime;
    void *SetWakeupTime;
    // The descriptor size and version have to be those that GetMemoryMap reported, because the
    // firmware uses them to step through VirtualMap. The call is valid only after ExitBootServices
    // and only once per boot, with VirtualStart filled in for the regions marked
    // EFI_MEMORY_RUNTIME.
    EFI_STATUS (*SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, uint32_t DescriptorVersion,
                                       EFI_MEMORY_DESCRIPTOR *VirtualMap);
    void *ConvertPointer;
    // DataSize counts bytes, not characters, and goes both ways: the room in Data on entry, the
    // size of the value on return. When the room is too small, the status is EFI_BUFFER_TOO_SMALL
    // and DataSize tells how much is needed.
    EFI_STATUS (*GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, uint32_t *Attributes,
                              UINTN *DataSize, void *Data);
    void *GetNextVariableName;
    void *SetVariable;
    void *GetNextHighMonotonicCount;
    void *ResetSystem;
    void *UpdateCapsule;
    void *QueryCapsuleCapabilities;
    void *QueryVariableInfo;
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40 &&
              offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48 &&
              offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 76);

constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x00000001u;

// Entries follow one another without gaps, entry i at 20 * i from ConfigurationTable, and
// NumberOfTableEntries in the system table is the only bound; no closing entry marks the end.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20 && offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// The two console records are defined further down, but the system table needs their names now. It
// holds only pointers to them, so an incomplete type is enough.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// Twelve words follow the 24-byte header, which gives the 72 bytes asserted below. ConIn, ConOut,
// StdErr and BootServices are of no use once the boot services have ended, while RuntimeServices
// and the configuration table are still needed then.
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    uint32_t FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24 && offsetof(EFI_SYSTEM_TABLE, ConIn) == 36 &&
              offsetof(EFI_SYSTEM_TABLE, ConOut) == 44 && offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56 &&
              offsetof(EFI_SYSTEM_TABLE, BootServices) == 60 &&
              offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64 &&
              offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);

// ---- Console.
struct EFI_INPUT_KEY {
    // Keys without a character, such as the arrows, give a non-zero ScanCode and a UnicodeChar of
    // 0; character keys do the reverse. Both fields have to be looked at to tell which key was
    // pressed.
    uint16_t ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4 && offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    void *Reset;
    EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
    // This is an event, not a function: it goes into the array given to WaitForEvent, where it can
    // stand beside a timer event so that the wait for a key ends after a set time.
    EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12 &&
              offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4 &&
              offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    void *Reset;
    // The string is UTF-16 and ends with a 0 unit. A line feed only moves the cursor down, so a
    // new line needs a carriage return as well.
    EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
    void *TestString;
    void *QueryMode;
    void *SetMode;
    void *SetAttribute;
    void *ClearScreen;
    void *SetCursorPosition;
    void *EnableCursor;
    void *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36);

// ---- The image and its files.
struct EFI_LOADED_IMAGE_PROTOCOL {
    uint32_t Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    void *Reserved;
    // The size is in bytes while the options are read as 16-bit units, so the file loader halves
    // it: 11 bytes give 5 units and the odd byte is ignored. The units need not end with a 0,
    // which makes this size the only dependable bound.
    uint32_t LoadOptionsSize;
    void *LoadOptions;
    void *ImageBase;
    // ImageBase ends at 36, and the 64-bit size must start at a multiple of 8, so the compiler
    // leaves 36 to 39 empty.
    uint64_t ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    void *Unload;
};
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);

struct EFI_FILE_PROTOCOL {
    uint64_t Revision;
    // OpenMode and Attributes are 64-bit arguments behind three one-word ones. The call standard
    // starts such an argument at an even register, so r3 is skipped and both go on the stack;
    // 32-bit declarations would place them differently from what the firmware reads.
    EFI_STATUS (*Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                       uint64_t OpenMode, uint64_t Attributes);
    EFI_STATUS (*Close)(EFI_FILE_PROTOCOL *This);
    void *Delete;
    // BufferSize goes in as the bytes wanted and comes back as the bytes delivered, and a short
    // count is no error. read_whole therefore loops: if a file of 10000 bytes yields 4096 at
    // first, the next call asks for 5904.
    EFI_STATUS (*Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
    void *Write;
    void *GetPosition;
    void *SetPosition;
    EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                          void *Buffer);
    void *SetInfo;
    void *Flush;
    // This member and the three after it came with the second revision of the protocol. A record
    // of the first revision ends after Flush, so Revision must be checked before one of them is
    // used.
    void *OpenEx;
    void *ReadEx;
    void *WriteEx;
    void *FlushEx;
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8 && offsetof(EFI_FILE_PROTOCOL, Close) == 12 &&
              offsetof(EFI_FILE_PROTOCOL, Read) == 20 && offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36 &&
              offsetof(EFI_FILE_PROTOCOL, FlushEx) == 60);

constexpr uint64_t EFI_FILE_MODE_READ = 0x0000000000000001ull;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    uint64_t Revision;
    EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};
// The fields end at 12, but the 64-bit Revision gives the record an alignment of 8, which rounds
// its size up to 16.
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16 &&
              offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

struct EFI_TIME {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint8_t Pad1;
    uint32_t Nanosecond;
    int16_t TimeZone;
    uint8_t Daylight;
    uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16 && offsetof(EFI_TIME, Nanosecond) == 8 && offsetof(EFI_TIME, TimeZone) == 12);

// The fixed part of the file information; the NUL-terminated name follows it
// directly, at offset 80.
struct EFI_FILE_INFO {
    uint64_t Size;
    // This is the length of the contents, and the one append_file uses; Size above counts this
    // record with its name, and PhysicalSize the space taken on the volume. It must be compared
    // with the limit in 64 bits before it is narrowed: 0x100000010 cut to 32 bits would pass for a
    // file of 16 bytes.
    uint64_t FileSize;
    uint64_t PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    uint64_t Attribute;
};
static_assert(sizeof(EFI_FILE_INFO) == 80);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8 && offsetof(EFI_FILE_INFO, PhysicalSize) == 16 &&
              offsetof(EFI_FILE_INFO, CreateTime) == 24 && offsetof(EFI_FILE_INFO, LastAccessTime) == 40 &&
              offsetof(EFI_FILE_INFO, ModificationTime) == 56 && offsetof(EFI_FILE_INFO, Attribute) == 72);

// The size is found by a first call with a null Buffer, which gives EFI_BUFFER_TOO_SMALL and sets
// BufferSize; a second call with that much room delivers the data. BootPolicy has to be EFI_FALSE
// for this protocol.
struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                           UINTN *BufferSize, void *Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);

// ---- Graphics output.
enum EFI_GRAPHICS_PIXEL_FORMAT : uint32_t {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    // Only with this format do the masks in PixelInformation describe the pixel; the two formats
    // above fix the byte order themselves. PixelBltOnly offers no framebuffer to write to
    // directly, and PixelFormatMax is the bound of the list, not a format.
    PixelBitMask = 2,
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};

struct EFI_PIXEL_BITMASK {
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // A line in memory can be longer than the visible one, so the distance between lines comes
    // from here and not from HorizontalResolution. A mode 1366 pixels wide with 1376 per scan line
    // has 5504 bytes from line to line at four bytes a pixel.
    uint32_t PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    uint32_t MaxMode;
    uint32_t Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 12 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    // Valid mode numbers run from 0 to MaxMode - 1. The firmware allocates the record it returns
    // through Info, and the caller releases it with FreePool.
    EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t ModeNumber, UINTN *SizeOfInfo,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
    EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t ModeNumber);
    void *Blt;
    // SetMode updates the record behind this pointer, so the framebuffer's address, size and
    // format must be read after the last mode change.
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16 && offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 4 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);

// ---- Random numbers and the TPM.
struct EFI_RNG_PROTOCOL {
    void *GetInfo;
    EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_GUID *RNGAlgorithm, UINTN RNGValueLength,
                         uint8_t *RNGValue);
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8 && offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);

using EFI_TCG2_EVENT_LOG_FORMAT = uint32_t;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001u;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002u;

struct EFI_TCG2_PROTOCOL {
    void *GetCapability;
    // EventLogLastEntry is the address where the last event starts, not where the log ends. The
    // length of the log is therefore known only after that event has been measured, which takes
    // the event records further down.
    EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                              EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                              BOOLEAN *EventLogTruncated);
    void *HashLogExtendEvent;
    void *SubmitCommand;
    void *GetActivePcrBanks;
    void *SetActivePcrBanks;
    void *GetResultOfSetActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28 && offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);

// The header of the final-events table; events follow from offset 16.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    uint64_t Version;
    uint64_t NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16 && offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);

// ---- PCI.
enum EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
    // The value is the power of two of the width in bytes: 1 << 2 gives 4 for EfiPciIoWidthUint32.
    // Count in the configuration calls is in units of this width, so a single 16-bit word is
    // EfiPciIoWidthUint16 with a Count of 1.
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
};

struct EFI_PCI_IO_PROTOCOL;
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                  uint32_t Offset, UINTN Count, void *Buffer);

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
    void *PollMem;
    void *PollIo;
    // Mem and Io are read and write pairs like Pci below, kept as two opaque words each. With
    // PollMem and PollIo they fill the 24 bytes in front of Pci.
    void *Mem[2];
    void *Io[2];
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    void *CopyMem;
    void *Map;
    void *Unmap;
    void *AllocateBuffer;
    void *FreeBuffer;
    void *Flush;
    EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                              UINTN *DeviceNumber, UINTN *FunctionNumber);
    void *Attributes;
    void *GetBarAttributes;
    void *SetBarAttributes;
    uint64_t RomSize;
    void *RomImage;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24 && offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56 &&
              offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72 && offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80);

// ---- Firmware tables the stub reads.
struct EFI_PROPERTIES_TABLE {
    uint32_t Version;
    uint32_t Length;
    uint64_t MemoryProtectionAttribute;
};
static_assert(sizeof(EFI_PROPERTIES_TABLE) == 16 && offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8);
constexpr uint64_t EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA = 0x1ull;

struct EFI_RT_PROPERTIES_TABLE {
    uint16_t Version;
    uint16_t Length;
    uint32_t RuntimeServicesSupported;
};
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8 && offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);
// The bit is set when SetVirtualAddressMap is still available at runtime, so it is tested in
// RuntimeServicesSupported before that call is relied on.
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080u;

// ---- GUIDs of the protocols, variables and tables above.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// GetInfo takes this GUID to choose the kind of record it returns. It shares its last eight bytes
// with the file system protocol's GUID above, so a comparison has to cover all 16 bytes. Each
// source file has its own copy of these constants, so GUIDs must be compared by contents and not
// by address.
constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID = {
    0x880aaca3, 0x4adc, 0x4a04, {0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5}};
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

// ---- The screen description table that the stub installs for the kernel:
// the framebuffer of the graphics mode it settled on (screen_description.h
// holds the record).
constexpr EFI_GUID KOVRA_EFI_FRAMEBUFFER_INFO_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
// ---- Device paths, the RAM disk's media node and the Secure Boot loader's
// variables.
constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
// With this subtype the end node closes the whole path; it is a bare header with a length of 4. A
// path of one vendor node and this end takes 20 + 4 = 24 bytes.
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// A vendor-defined node: the header, then the vendor's GUID.
struct VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20 && offsetof(VENDOR_DEVICE_PATH, Guid) == 4);

constexpr BOOLEAN EFI_FALSE = 0;

// The vendor media node on which a boot manager offers the initial RAM disk
// through LoadFile2.
constexpr EFI_GUID KOVRA_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
// The vendor of the first-stage Secure Boot loader's variables.
constexpr EFI_GUID MOK_VARIABLES_VENDOR_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// ---- The TPM event log and the PCI configuration space.
//
// Events lie in the log one right after the other, so their fields have no
// alignment: the records below only fix the offsets, and the stub reads every
// field byte by byte at those offsets instead of through the records.

constexpr uint32_t EV_NO_ACTION = 0x00000003u;
constexpr uint32_t TCG_SHA1_DIGEST_SIZE = 20;

// The one kind of event of a SHA-1 log, and the first event of a
// crypto-agile log; EventSize bytes of event data follow.
struct __attribute__((packed)) TCG_PCR_EVENT {
    // Packing adds no change of offsets here but lowers the alignment to 1, in keeping with events
    // at arbitrary addresses. The next event starts at 32 + EventSize: with 37 bytes of data, 69
    // bytes after this one.
    uint32_t PCRIndex;
    uint32_t EventType;
    uint8_t Digest[TCG_SHA1_DIGEST_SIZE];
    uint32_t EventSize;
};
static_assert(sizeof(TCG_PCR_EVENT) == 32 && offsetof(TCG_PCR_EVENT, EventType) == 4 &&
              offsetof(TCG_PCR_EVENT, Digest) == 8 && offsetof(TCG_PCR_EVENT, EventSize) == 28);

// The data of a crypto-agile log's first event; numberOfAlgorithms pairs of
// TCG_EfiSpecIdEventAlgorithmSize follow, then the vendor information.
struct __attribute__((packed)) TCG_EfiSpecIDEventStruct {
    uint8_t signature[16];
    uint32_t platformClass;
    uint8_t specVersionMinor;
    uint8_t specVersionMajor;
    uint8_t specErrata;
    uint8_t uintnSize;
    // The algorithm pairs start at offset 28 of this data, which is 60 bytes from the start of the
    // event. The count comes from the log, so the pairs have to be checked against EventSize
    // before they are read.
    uint32_t numberOfAlgorithms;
};
static_assert(sizeof(TCG_EfiSpecIDEventStruct) == 28 && offsetof(TCG_EfiSpecIDEventStruct, platformClass) == 16 &&
              offsetof(TCG_EfiSpecIDEventStruct, uintnSize) == 23 &&
              offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms) == 24);

struct __attribute__((packed)) TCG_EfiSpecIdEventAlgorithmSize {
    // The digests of later events carry an algorithm id but no length, so this list is what gives
    // their sizes. An id that is not in it leaves the rest of the event impossible to measure.
    uint16_t algorithmId;
    uint16_t digestSize;
};
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4 &&
              offsetof(TCG_EfiSpecIdEventAlgorithmSize, digestSize) == 2);

// The signature with its terminating NUL: 16 bytes.
constexpr char TCG_EfiSpecIDEventStruct_SIGNATURE_03[] = "Spec ID Event03";
static_assert(sizeof(TCG_EfiSpecIDEventStruct_SIGNATURE_03) == 16);

// The fixed head of a crypto-agile event (TCG_PCR_EVENT2): the digest count,
// then per digest a 16-bit algorithm id and the digest, then a 32-bit
// EventSize and the event data.
struct __attribute__((packed)) TCG_PCR_EVENT2_HEAD {
    uint32_t PCRIndex;
    uint32_t EventType;
    // EventSize has no fixed offset, because the digests before it vary. With a SHA-1 and a
    // SHA-256 digest it lies at 12 + (2 + 20) + (2 + 32) = 68 and the data starts at 72; the event
    // ends at 72 + EventSize.
    uint32_t DigestCount;
};
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12 && offsetof(TCG_PCR_EVENT2_HEAD, EventType) == 4 &&
              offsetof(TCG_PCR_EVENT2_HEAD, DigestCount) == 8);

// The head of every PCI function's configuration space.  The stub reads the
// 16-bit word at 0x0a, the high two bytes of the class code: the base class
// above the sub-class.
struct PCI_DEVICE_INDEPENDENT_REGION {
    uint16_t VendorId;
    uint16_t DeviceId;
    uint16_t Command;
    uint16_t Status;
    uint8_t RevisionID;
    uint8_t ClassCode[3];
};
static_assert(sizeof(PCI_DEVICE_INDEPENDENT_REGION) == 12 && offsetof(PCI_DEVICE_INDEPENDENT_REGION, Command) == 4 &&
              offsetof(PCI_DEVICE_INDEPENDENT_REGION, Status) == 6 &&
              offsetof(PCI_DEVICE_INDEPENDENT_REGION, ClassCode) == 9);

constexpr uint32_t PCI_COMMAND_OFFSET = offsetof(PCI_DEVICE_INDEPENDENT_REGION, Command);
// The class code's lowest byte, at 0x09, is the programming interface, and the + 1 steps over it.
// The sub-class at 0x0a becomes the low byte of the word and the base class at 0x0b the high one:
// bytes 04 06 read as 0x0604.
constexpr uint32_t PCI_CLASS_WORD_OFFSET = offsetof(PCI_DEVICE_INDEPENDENT_REGION, ClassCode) + 1;
static_assert(PCI_COMMAND_OFFSET == 0x04 && PCI_CLASS_WORD_OFFSET == 0x0a);
// One bit of the 16-bit command register at 0x04. The other bits control separate functions of the
// device, so a change reads the register, alters this bit and writes the whole word back.
constexpr uint16_t EFI_PCI_COMMAND_BUS_MASTER = 0x0004;
// Base class above sub-class, as the word at 0x0a holds them.
constexpr uint16_t PCI_CLASS_WORD_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_WORD_BRIDGE_P2P = 0x0604;
