// State-descriptor records: static tables that say what the state image
// holds and where each piece lives. A record's position in its table is the
// key of its data in the image, so tables only grow at the end and a removed
// record becomes a placeholder in its place.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct SareItem;
struct SareFileItemHdr;

enum SareItemType : u32 {
    SubSysStart = 0,
    LastElem = 1,
    Field = 2,
    Field_Arr = 3,
    ClassField = 4,
    ClassField_Arr = 5,
    ClassFuncPtr = 6,
    ClassFieldPtrPtr = 7,
    SareQString = 8,
    RegisterFuncPtr = 9,
    SubSystem = 0xa,
    ArraySubSystem = 0xb,
    CustomSubSystem = 0xc,
    SareCallback = 0xd,
    SareClassCallback = 0xe,
    SareClassCallbackEx = 0xf,
    ClassCustomSubSystem = 0x10,
    SareIgnore = 0x11,
    DynStructField = 0x12,
    ArraySingleField = 0x13,
    DynStructFieldOff = 0x14,
    DynData = 0x15,
};

// uFlags bits.
constexpr u32 SARE_SELECT_1 = 0x1;
constexpr u32 SARE_SELECT_2 = 0x2;
constexpr u32 SARE_SELECT = SARE_SELECT_1 | SARE_SELECT_2;
constexpr u32 fArrEmbedded = 0x40;        // ArraySubSystem: array at uArrOff in the record
constexpr u32 fArrOptional = 0x80;        // ArraySubSystem: a data item at its place is passed over
constexpr u32 fSubSysBase = 0x100;        // SubSysStart: pData is the record base
constexpr u32 fSubSysBasePtr = 0x200;     // SubSysStart: pData points to the record base
constexpr u32 fArrSysPtrOpt = 0x400;      // ArraySubSystem: elements through the getter in puSize
constexpr u32 SARE_PHASE_BEFORE_RESUME = 0x1000;
constexpr u32 SARE_PHASE_BEFORE_SUSPEND = 0x2000;
constexpr u32 SARE_PHASE_AFTER_RESUME = 0x4000;
constexpr u32 SARE_PHASE_AFTER_SUSPEND = 0x8000;
constexpr u32 SARE_PHASE_OTHER = 0x10000;

// First function id of a table's RegisterFuncPtr records.
constexpr u32 SARE_FUNC_ID_BASE = 0x11111100;

// Callbacks and functions of the records; u32 results are 0 for success
// unless said otherwise.
using SareCallbackFn = u32 (*)();
using SareClassCallbackFn = u32 (*)(u8* base);
using SareClassCallbackExFn = u32 (*)(u8* base, u32 passFlags);
using SareCustomFn = u32 (*)();
using SareClassCustomFn = u32 (*)(u8* base);
// An array element by index, or null when absent.
using SareElementGetter = void* (*)(u32 index);
// DynStructField: by element index; DynStructFieldOff: by iOff.
using SareDynGetter = void* (*)(u32 key);
using SareDynSaveFn = void (*)(u8* base, const void** data, u32* size);
using SareDynResumeFn = void (*)(u8* base, void** dest, u32 savedLength, u32* capacity);
// Loaders return 1 for success, 0 for failure.
using SareFieldLoader = u32 (*)(void* dest, const void* saved, const SareItem* item, const SareFileItemHdr* hdr);
using SareSingleLoader = u32 (*)(const SareItem* item, const void* saved, u32 savedLength);
// After an item's data was loaded (element index, destination, size); on a
// SubSysStart record, after the whole table was loaded (element index,
// record base, 0): the check of the loaded values. 1 accepts them, 0
// fails the load.
using SareAfterLoadFn = u32 (*)(u32 index, void* dest, u32 size);

// One 64-bit pointer field; which member a record uses follows its kind.
union SarePtr {
    u64 u;
    const void* pAddr;
    const SareItem* pTable;
    SareCallbackFn pfnCallback;
    SareClassCallbackFn pfnClassCallback;
    SareClassCallbackExFn pfnClassCallbackEx;
    SareCustomFn pfnCustom;
    SareClassCustomFn pfnClassCustom;
    SareElementGetter pfnGetElement;
    SareDynGetter pfnDynGet;
    SareDynSaveFn pfnDynSave;
    SareDynResumeFn pfnDynResume;
    SareFieldLoader pfnLoader;
    SareSingleLoader pfnSingleLoader;
    SareAfterLoadFn pfnAfterLoad;
};
static_assert(sizeof(SarePtr) == 8);

struct SareItem {
    u32 iType = 0;
    SarePtr pData = {};
    u32 uSize = 0;
    i32 iOff = 0;
    SarePtr puSize = {};
    u32 uFlags = 0;
    u32 uArrOff = 0;
    SarePtr pRestore = {};
    const char* name = nullptr;
    SarePtr pAfterLoad = {};
};

// Builders for the static tables. A table is
//     const SareItem g_X[] = { SARE_START(g_X, ...), ..., SARE_END(g_X) };
#define SARE_START(table, base, flags) \
    ::Mon::SareItem { .iType = ::Mon::SubSysStart, .pData = {.pAddr = (base)}, .iOff = -1, .uFlags = (flags), \
                      .name = #table ".SubSysStart" }
#define SARE_START_CHECKED(table, base, flags, check) \
    ::Mon::SareItem { .iType = ::Mon::SubSysStart, .pData = {.pAddr = (base)}, .iOff = -1, .uFlags = (flags), \
                      .name = #table ".SubSysStart", .pAfterLoad = {.pfnAfterLoad = (check)} }
#define SARE_END(table) ::Mon::SareItem { .iType = ::Mon::LastElem, .iOff = -1, .name = #table ".LastElem" }

// The records between a table's SubSysStart and LastElem.
template <u32 N> constexpr u32 SareRecordCount(const SareItem (&)[N])
{
    static_assert(N >= 2, "a table has its SubSysStart and LastElem");
    return N - 2;
}

constexpr SareItem SareField(const char* name, const void* addr, u32 size, u32 type = Field)
{
    return {.iType = type, .pData = {.pAddr = addr}, .uSize = size, .iOff = -1, .name = name};
}
constexpr SareItem SareClassField(const char* name, i32 off, u32 size, u32 type = ClassField,
                                  SareFieldLoader loader = nullptr, SareAfterLoadFn afterLoad = nullptr)
{
    return {.iType = type, .uSize = size, .iOff = off, .pRestore = {.pfnLoader = loader}, .name = name,
            .pAfterLoad = {.pfnAfterLoad = afterLoad}};
}
// A member of the table's record, named Type::member.
#define SARE_MEMBER(Type, member)                                                                    \
    ::Mon::SareClassField(#Type "::" #member, (::Mon::i32) __builtin_offsetof(Type, member),     \
                          (::Mon::u32) sizeof(((Type*)nullptr)->member))
constexpr SareItem SareFuncPtrs(const char* name, i32 off, u32 count)
{
    return {.iType = ClassFuncPtr, .uSize = count, .iOff = off, .name = name};
}
// A registered pointer value (a function or a data address) and its id.
// An aggregate, not a call: an address cast to a plain pointer stays an
// address constant of the image's data, with no constructor to run.
#define SARE_REGISTER_FUNC(itemName, value, id)                                                              \
    ::Mon::SareItem { .iType = ::Mon::RegisterFuncPtr, .pData = {.pAddr = (const void*)(value)}, .uSize = 8, \
                      .iOff = -1, .pRestore = {.u = (id)}, .name = (itemName) }
template <u32 N> constexpr SareItem SareSubSystem(const char* name, const SareItem (&table)[N])
{
    return {.iType = SubSystem, .pData = {.pTable = table}, .uSize = SareRecordCount(table), .iOff = -1,
            .uFlags = SARE_SELECT_2, .name = name};
}
// A table defined in another file, declared there with its record count.
constexpr SareItem SareSubSystemOf(const char* name, const SareItem* table, u32 count)
{
    return {.iType = SubSystem, .pData = {.pTable = table}, .uSize = count, .iOff = -1, .uFlags = SARE_SELECT_2,
            .name = name};
}
// An array of count elements, each laid out by the element table's nested
// table, stride bytes apart; flags add fArrEmbedded (with arrOff),
// fArrOptional or fArrSysPtrOpt (with getter).
constexpr SareItem SareArray(const char* name, const SareItem* elementTable, u32 count, i32 stride, u32 flags = 0,
                             u32 arrOff = 0, SareElementGetter getter = nullptr)
{
    return {.iType = ArraySubSystem, .pData = {.pTable = elementTable}, .uSize = count, .iOff = stride,
            .puSize = {.pfnGetElement = getter}, .uFlags = SARE_SELECT_2 | flags, .uArrOff = arrOff, .name = name};
}
constexpr SareItem SareCustom(const char* name, SareCustomFn save, SareCustomFn load)
{
    return {.iType = CustomSubSystem, .iOff = -1, .puSize = {.pfnCustom = save}, .uFlags = SARE_SELECT_2,
            .pRestore = {.pfnCustom = load}, .name = name};
}
constexpr SareItem SareClassCustom(const char* name, SareClassCustomFn save, SareClassCustomFn load)
{
    return {.iType = ClassCustomSubSystem, .iOff = -1, .puSize = {.pfnClassCustom = save}, .uFlags = SARE_SELECT_2,
            .pRestore = {.pfnClassCustom = load}, .name = name};
}
constexpr SareItem SareCallbackItem(const char* name, SareCallbackFn fn, u32 phases)
{
    return {.iType = SareCallback, .pData = {.pfnCallback = fn}, .iOff = -1, .uFlags = phases, .name = name};
}
constexpr SareItem SareClassCallbackItem(const char* name, SareClassCallbackFn fn, u32 phases)
{
    return {.iType = SareClassCallback, .pData = {.pfnClassCallback = fn}, .iOff = -1, .uFlags = phases,
            .name = name};
}
constexpr SareItem SarePlaceholder(const char* name = "NULL", u32 size = 0)
{
    return {.iType = SareIgnore, .uSize = size, .iOff = 0, .name = name};
}
constexpr SareItem SareDynField(const char* name, SareDynGetter getter, u32 size, u32 type = DynStructField,
                                i32 off = -1)
{
    return {.iType = type, .pData = {.pfnDynGet = getter}, .uSize = size, .iOff = off,
            .puSize = {.pfnDynGet = getter}, .name = name};
}
constexpr SareItem SareSingleField(const char* name, const void* addr, u32 size, SareSingleLoader loader = nullptr)
{
    return {.iType = ArraySingleField, .pData = {.pAddr = addr}, .uSize = size, .iOff = -1,
            .pRestore = {.pfnSingleLoader = loader}, .name = name};
}
constexpr SareItem SareDynDataItem(const char* name, SareDynSaveFn save, SareDynResumeFn resume)
{
    return {.iType = DynData, .pData = {.pfnDynSave = save}, .iOff = -1, .pRestore = {.pfnDynResume = resume},
            .name = name};
}

// The three records of an array's element table: its start, the element
// layout table and its end.
#define SARE_ARRAY_ELEMENT_TABLE(layout)                                                  \
    const ::Mon::SareItem layout##_array_element[] = {                                    \
        SARE_START(layout##_array_element, nullptr, 0),                                   \
        ::Mon::SareSubSystem(#layout, layout),                                            \
        SARE_END(layout##_array_element),                                                 \
    }

} // namespace Mon
