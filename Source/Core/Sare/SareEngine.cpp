// The save and load engine. Saving lays out one area per table: an open
// tag, one header slot per record, a close tag, then the data at 16-byte
// steps. Loading matches each slot to the record at the slot's position.
// The image comes from the host: every offset and length it holds is
// checked against the buffer in 64-bit arithmetic before it is followed.
#include "Core/Sare/SareEngine.h"
#include "Diag.h"
#include "Std/Runtime.h"

// Turns tables of records that describe monitor state into a tree of headers and data in a flat
// buffer, and back again. Saving and loading recurse over the same tables and share one static
// walk state, whose output or input pointer also tells the direction. On a save the parent writes
// the next free data offset into a slot before a child fills it, then adds the length the child
// left there. On a load the header's file type and the record's kind together choose the next
// step. Custom records hand control to a function that calls back into the begin, item and end
// routines, which work on a second static state. Callback walks run before and after the main
// walk, and a buffer must be prepared before it is saved into.
#define MON_SOURCE_FILE "Core\\Sare\\SareEngine"

namespace Mon {

// Trace level: any nonzero value logs headers and copies, 2 or more adds the bytes themselves.
// Errors are logged whatever it holds.
u32 g_SareVerbose;

namespace {

// The buffer of the walk in progress; one walk at a time.
struct SareWalk {
    // At most one of the two pointers is set by a main walk. ReadHdr uses them to pick the buffer,
    // and the custom routines use them to refuse a call made in the wrong direction.
    u8* pOut;          // saving
    const u8* pIn;     // loading
    // The limit InBuffer measures against, counted from the start of the buffer, as every stored
    // offset is.
    u64 uLength;
    // Matched against a record's uFlags by Selected. RootWalk replaces it for each callback walk,
    // so the main walk has to set its own value again.
    u32 uPassFlags;
};
SareWalk Walk;

// The custom subsystem being processed.
struct SareCustomCtx {
    // Set just around the call of a record's function. The begin routines refuse to run without
    // it.
    bool bActive;
    bool bOpen;        // between its begin and end calls
    // Stays set after the end call, unlike bOpen. That stops a second begin within one function
    // call and tells SaveCustom whether the function wrote an area at all.
    bool bBegun;
    bool bFailed;      // a call of the function failed, whatever it returns
    const SareItem* pItem;
    // The record's position in its parent table. It must reach the slot's iID, because the load
    // finds records by that id.
    i32 iSlotId;
    u32 uHdrOffset;    // saving: its slot in the parent; loading: its open tag
    // The next item to write or read. It moves on only after an item succeeded.
    u32 uIndex;
    // The item count given to the save's begin call, or the one derived from the open tag on a
    // load.
    u32 uCount;
};
SareCustomCtx Custom;

// Stands for an absent array element: 4 zero bytes.
const SareItem DummyRec = SarePlaceholder("DummyRec", 4);

// Indexed by iType, so the order has to follow the numeric values of the record kinds. DynData and
// DynStructFieldOff have no entry here.
const char* const KindNames[] = {
    "SubSysStart", "LastElem", "Field", "Field_Arr", "ClassField", "ClassField_Arr", "ClassFuncPtr",
    "ClassFieldPtrPtr", "SareQString", "RegisterFuncPtr", "SubSystem", "ArraySubSystem", "CustomSubSystem",
    "SareCallback", "SareClassCallback", "SareClassCallbackEx", "ClassCustomSubSystem", "SareIgnore",
    "DynStructField", "ArraySingleField",
};
const char* KindName(u32 type) { return type < MON_ARRAY_SIZE(KindNames) ? KindNames[type] : "Unknown"; }

// The value may come straight from an image, so an unknown one must still give a printable name.
const char* FileTypeName(u32 type)
{
    switch (type) {
    case FIEmpty: return "FIEmpty";
    case TypeFile: return "TypeFile";
    case TypeSubSys: return "TypeSubSys";
    case TypeOpenTagSubSys: return "TypeOpenTagSubSys";
    case TypeCloseTagSubSys: return "TypeCloseTagSubSys";
    case TypeVar: return "TypeVar";
    default: return "Unknown";
    }
}

// Verbose trace of a header the walk visits and of the record it meets.
void SareDumpItem(const char* title, u32 level, u64 offset, const SareFileItemHdr& h, const SareItem* r)
{
    OutputToLog(0, "%s ========================", title);
    OutputToLog(0, "-------------------- %u", level);
    OutputToLog(0, "Current offset: 0x%08x", (u32)offset);
    OutputToLog(0, "FileType:       0x%08x, %s", h.FileType, FileTypeName(h.FileType));
    OutputToLog(0, "iID:            0x%08x", (u32)h.iID);
    OutputToLog(0, "uLength:        0x%08x", h.uLength);
    OutputToLog(0, "uOffs:          0x%08x", h.uOffs);
    OutputToLog(0, "iType:          0x%08x, %s", r->iType, KindName(r->iType));
    OutputToLog(0, "uSize:          0x%08x", r->uSize);
    OutputToLog(0, "iOff:           0x%08x", (u32)r->iOff);
    OutputToLog(0, "puSize:         0x%p", (void*)r->puSize.u);
    OutputToLog(0, "name:           %s", r->name);
    OutputToLog(0, "--------------------- %u", level);
}

// Verbose level 2: the bytes, 16 a line.
void SareDumpData(const u8* data, u32 length)
{
    // A length of 20 gives two rows, labelled 0000-0015 and 0016-0019. A length of 0 prints only
    // the closing line.
    for (u32 at = 0; at < length; at += 16) {
        // 48 characters of hex, 16 of text and the terminator: 65 bytes, exactly what a full row
        // needs.
        char line[16 * 3 + 16 + 1];
        char* p = line;
        size_t left = sizeof line;
        const u32 n = length - at < 16 ? length - at : 16;
        for (u32 i = 0; i < n; i++)
            snprintf_advance(&p, &left, "%02x ", data[at + i]);
        // Bytes outside the printable ASCII range become dots, so that data cannot put control
        // characters into the log.
        for (u32 i = 0; i < n; i++)
            snprintf_advance(&p, &left, "%c", data[at + i] >= 0x20 && data[at + i] < 0x7f ? data[at + i] : '.');
        OutputToLog(0, "data [%04u-%04u]: %s", at, at + n - 1, line);
    }
    OutputToLog(0, "---------------------");
}

// Notes the failure in the shared state as well as returning 0. SaveCustom and LoadCustom turn the
// note into an error code even when the record's function ignored the 0 and reported success.
u32 CustomFailed()
{
    Custom.bFailed = true;
    return 0;
}

// Skipped means that no data was produced and the slot's data offset is still intact. An array
// then stores a placeholder in the slot, while a table empties it and uses it for the next record.
// Failed ends the whole save.
enum class SaveResult { Failed, Written, Skipped };

// The offset is tested first, so the subtraction cannot wrap, and no sum is formed that could
// overflow. With a buffer of 0x100, offset 0xF0 and length 0x20 fail because only 0x10 bytes
// remain. A zero length exactly at the end passes.
bool InBuffer(u64 offset, u64 length) { return offset <= Walk.uLength && length <= Walk.uLength - offset; }

// Copies the header out, so the offset needs no alignment. It does no range check: the caller must
// have passed the offset through InBuffer, alone or as part of a larger block. During a save it
// reads back headers the walk itself wrote.
SareFileItemHdr ReadHdr(u64 offset)
{
    SareFileItemHdr h;
    memcpy(&h, (Walk.pIn ? Walk.pIn : Walk.pOut) + offset, sizeof h);
    return h;
}

// Checks nothing. Callers first test the whole block of headers that holds this one.
void WriteHdr(u64 offset, i32 id, u32 type, u32 length, u32 offs)
{
    SareFileItemHdr h{id, type, length, offs};
    memcpy(Walk.pOut + offset, &h, sizeof h);
}

bool IsNestedKind(u32 type) { return type == SubSystem || type == ArraySubSystem; }
bool IsCustomKind(u32 type) { return type == CustomSubSystem || type == ClassCustomSubSystem; }
bool IsCallbackKind(u32 type)
{
    return type == SareCallback || type == SareClassCallback || type == SareClassCallbackEx;
}
// One common bit is enough, and a record with no flags is not selected in any pass. Nested tables,
// custom records and callbacks are filtered this way; plain data items are not, they go with the
// table that holds them.
bool Selected(const SareItem* r) { return (r->uFlags & Walk.uPassFlags) != 0; }

// The nested table's start and its LastElem (an array's element table has
// three records); null when the table is not laid out as its record says.
const SareItem* NestedEnd(const SareItem* r, const SareItem** start)
{
    // The start is handed out before any check, because callers log it when the layout turns out
    // wrong.
    const SareItem* t = r->pData.pTable;
    *start = t;
    if (!t || t->iType != SubSysStart)
        return nullptr;
    // In a SubSystem record uSize counts the nested records: with 5, the start is t[0], the
    // records are t[1] to t[5] and LastElem must be t[6]. In an array uSize counts elements
    // instead, so the distance is fixed at 2.
    const SareItem* end = t + (r->iType == ArraySubSystem ? 2 : 1 + r->uSize);
    if (r->iType == ArraySubSystem && t[1].iType != SubSystem)
        return nullptr;
    // Catches a record whose count no longer agrees with its table, before the walk runs past the
    // table or stops short.
    return end->iType == LastElem ? end : nullptr;
}

// A table's record base: its own, or the inherited one. False when the
// table has none and is to be passed over.
bool TableBase(const SareItem* start, u8* inherited, u8** base)
{
    // Here pData is the address of the record itself. This flag wins if both base flags are set.
    if (start->uFlags & fSubSysBase) {
        *base = (u8*)start->pData.pAddr;
        return *base != nullptr;
    }
    // Here pData is the address of a pointer variable, read anew at each entry. A structure not
    // allocated at this moment gives null, and its table is passed over instead of failing the
    // walk.
    if (start->uFlags & fSubSysBasePtr) {
        u8* const* p = (u8* const*)start->pData.pAddr;
        *base = p ? *p : nullptr;
        return *base != nullptr;
    }
    *base = inherited;
    // Succeeds even with a null inherited base, which is what the root starts with. A table of
    // plain Field records needs none, and the kinds that do need one are checked item by item.
    return true;
}

// Entering a SubSystem or ArraySubSystem record: the nested table's base.
bool NestedBase(const SareItem* r, const SareItem* start, u8* inherited, u8** base)
{
    // False tells the caller to pass the table over, not that something failed.
    if (!TableBase(start, inherited, base))
        return false;
    // The elements lie inside the base record, starting uArrOff bytes in. With a base at 0x1000,
    // uArrOff 0x40 and stride 0x20, element 2 is at 0x1080. A null base has to stop here, since
    // adding the offset would make it look like a valid address.
    if (r->iType == ArraySubSystem && (r->uFlags & fArrEmbedded)) {
        if (!*base)
            return false;
        *base += r->uArrOff;
    }
    return true;
}

// Element index of an array: through its getter, or at index x stride.
u8* ElementBase(const SareItem* arr, u8* base, u32 index)
{
    // The getter decides where an element lives, and null from it means that the element is
    // absent. A save then stores a placeholder, and a load passes over whatever the image holds
    // for that index.
    if (arr->uFlags & fArrSysPtrOpt) {
        if (!arr->puSize.pfnGetElement) {
            OutputToLog(0, "Invalid fArrSysPtrOpt option for item %s[%u], pGetPtr is NULL, line=%u", arr->name, index,
                        __LINE__);
            return nullptr;
        }
        return (u8*)arr->puSize.pfnGetElement(index);
    }
    if (!base)
        return nullptr;
    // In an array record iOff is the stride. The product is formed in 64 bits, so index 0x10000
    // with stride 0x10000 gives 0x100000000 and not 0.
    return base + (i64)index * arr->iOff;
}

// The registered record of a pointer value or of an id, searched from the
// item to its table's end.
const SareItem* FindRegistered(const SareItem* from, const SareItem* end, u64 value, bool byId)
{
    // The search runs forward only, so a table must place its RegisterFuncPtr records after the
    // items that use them. The first match wins, which makes the order matter if an address or id
    // is registered twice.
    for (const SareItem* r = from; r < end; r++) {
        if (r->iType != RegisterFuncPtr)
            continue;
        // The image holds ids of 32 bits, so only the low half of the registered id is compared.
        if (byId ? (u32)r->pRestore.u == (u32)value : r->pData.u == value)
            return r;
    }
    return nullptr;
}

// The kinds that are addressed relative to a record base. SaveItem and LoadItem treat a null base
// as an error for these, before any offset is added to it.
bool ClassKind(u32 type)
{
    return type == ClassField || type == ClassField_Arr || type == ClassFuncPtr || type == ClassFieldPtrPtr ||
           type == ClassCustomSubSystem || type == DynData;
}

// ---- Saving ----

bool SaveArea(u8* base, const SareItem* start, const SareItem* end, u64 hdrOff, u32 level, i32 slotId,
              const SareItem* arr, u32 elem);

// Writes one data item and completes its slot. The position goes into the slot's iID, where the
// load compares it, and elem is the index of the enclosing array element.
bool SaveItem(u8* base, const SareItem* r, const SareItem* end, u64 slot, u32 elem, i32 pos)
{
    // The caller has already put the next free data offset into the slot's uOffs. The data goes
    // there, and the offset is kept when the header is rewritten.
    const SareFileItemHdr h = ReadHdr(slot);
    const u8* src = nullptr;
    u32 len = r->uSize;
    if (ClassKind(r->iType) && !base) {
        OutputToLog(0, "Item %s[%u] has no record base, line=%u", r->name, elem, __LINE__);
        return false;
    }
    switch (r->iType) {
    case Field:
    case Field_Arr:
        src = (const u8*)r->pData.pAddr;
        break;
    case ClassField:
    case ClassField_Arr:
        src = base + r->iOff;
        break;
    // The field holds a pointer to the data. If it is null, src stays null and uSize zero bytes
    // are written in place of the data.
    case ClassFieldPtrPtr:
        memcpy(&src, base + r->iOff, sizeof src);
        break;
    // uSize counts pointers here, not bytes. Each 8-byte pointer shrinks to a 4-byte id, so 3
    // pointers take 12 bytes in the image.
    case ClassFuncPtr:
        len = r->uSize * 4;
        break;
    // Only zeros are written, to keep the record's place in the image. A record without a size
    // gets 4 bytes.
    case SareIgnore:
        len = r->uSize ? r->uSize : 4;
        if (g_SareVerbose)
            OutputToLog(0, "Item %s ignored", r->name);
        break;
    // The getter's argument is the element index for DynStructField, but the constant in iOff for
    // DynStructFieldOff.
    case DynStructField:
    case DynStructFieldOff:
        if (!r->pData.pfnDynGet) {
            OutputToLog(0, "Invalid DynStructField item %s[%u], pGetPtr is NULL, line=%u", r->name, elem, __LINE__);
            return false;
        }
        src = (const u8*)r->pData.pfnDynGet(r->iType == DynStructField ? elem : (u32)r->iOff);
        // With nothing to copy, at most 4 zero bytes stand in for the data: a uSize of 0x200
        // stores 4 bytes, a uSize of 2 stores 2.
        if (!src)
            len = r->uSize < 4 ? r->uSize : 4;
        break;
    // One value shared by the whole array, stored with element 0. PassedOverOnSave drops the
    // record for the other elements, so a nonzero index here means the caller broke that rule.
    case ArraySingleField:
        if (elem != 0) {
            OutputToLog(0, "ArraySingleField should be skipped at above level i=0x%x, line=%u", elem, __LINE__);
            return false;
        }
        src = (const u8*)r->pData.pAddr;
        break;
    // The record's function supplies both address and length. The length is cleared first and
    // again on a null address, so an absent object becomes an item of zero bytes.
    case DynData: {
        if (!r->pData.pfnDynSave) {
            OutputToLog(0, "Invalid DynData for item %s[%u], pGetPtr is NULL, line=%u", r->name, elem, __LINE__);
            return false;
        }
        const void* data = nullptr;
        len = 0;
        r->pData.pfnDynSave(base, &data, &len);
        src = (const u8*)data;
        if (!src)
            len = 0;
        break;
    }
    default:
        OutputToLog(0, " unexpected var type=0x%x, item=%s[%u], line=%u", r->iType, r->name, elem, __LINE__);
        return false;
    }
    // Tests the final length, which the cases above may have changed from uSize. It has to stay
    // ahead of every write to dst.
    if (!InBuffer(h.uOffs, len)) {
        OutputToLog(0, "Invalid data length Item %s[%u] (0x%p,0x%x,0x%p,0x%x), line=%u", r->name, elem, Walk.pOut,
                    (u32)Walk.uLength, Walk.pOut + slot, len, __LINE__);
        return false;
    }
    u8* dst = Walk.pOut + h.uOffs;
    // Function pointers are stored as registered ids, not as addresses. The load maps each id to
    // the address its own table registers, which may differ from the one saved.
    if (r->iType == ClassFuncPtr) {
        for (u32 i = 0; i < r->uSize; i++) {
            u64 ptr;
            memcpy(&ptr, base + r->iOff + 8ull * i, sizeof ptr);
            const SareItem* reg = FindRegistered(r, end, ptr, false);
            // A null pointer gets no special treatment: it too fails the save unless a record
            // registers the value 0.
            if (!reg) {
                OutputToLog(0, "Function ID assigning failed. Name=%s[%u], FuncId=0x%p, line=%u", r->name, elem,
                            (void*)ptr, __LINE__);
                return false;
            }
            u32 id = (u32)reg->pRestore.u;
            memcpy(dst + 4ull * i, &id, sizeof id);
            if (g_SareVerbose)
                OutputToLog(0, "Function %s (0x%p) is set for %s[%05u] item, line=%u", reg->name, (void*)ptr, r->name,
                            i, __LINE__);
        }
    } else if (src) {
        memcpy(dst, src, len);
    } else {
        // Reached for ignored records, null pointers and absent objects.
        memset(dst, 0, len);
    }
    // Stores the exact length, without padding. The rounding to 16 happens in the parent's
    // accounting, so the load sees how many bytes are real.
    WriteHdr(slot, pos, TypeVar, len, h.uOffs);
    if (g_SareVerbose) {
        SareDumpItem("Saving", 0, slot, ReadHdr(slot), r);
        OutputToLog(0, "Data saving: #=0x%08x, fid=0x%08x %u bytes copied to 0x%p from 0x%p '%s[%u]'", pos, h.uOffs,
                    len, dst, src, r->name, elem);
        if (g_SareVerbose >= 2)
            SareDumpData(dst, len);
    }
    return true;
}

// Runs a record's own save function on the slot. The function creates the area through the
// SareCustomSave routines, which find the slot in Custom.
SaveResult SaveCustom(u8* base, const SareItem* r, u64 slot, i32 slotId)
{
    if (!Selected(r))
        return SaveResult::Skipped;
    if (!r->puSize.u) {
        OutputToLog(0, "Invalid custom descriptor %s, line=%u", r->name, __LINE__);
        return SaveResult::Failed;
    }
    if (r->iType == ClassCustomSubSystem && !base) {
        if (g_SareVerbose)
            OutputToLog(0, "Item %s is not initialized. Skipped while restoring/saving, line=%u", r->name, __LINE__);
        return SaveResult::Skipped;
    }
    // Starts from a fresh state, so no flag or index of an earlier record carries over.
    Custom = {.bActive = true, .pItem = r, .iSlotId = slotId, .uHdrOffset = (u32)slot};
    u32 rc = r->iType == CustomSubSystem ? r->puSize.pfnCustom() : r->puSize.pfnClassCustom(base);
    // Closes the area when the function left it open, and does nothing otherwise. It must come
    // before Custom is cleared, because it takes the slot and the index from there.
    SareCustomSaveEnd();
    // Read out before the reset below wipes it.
    bool begun = Custom.bBegun;
    if (Custom.bFailed && rc == 0)
        rc = 1;
    Custom = {};
    if (rc != 0) {
        OutputToLog(0, "Custom function failed pFunc=%p, %s, line=%u", (void*)r->puSize.u, r->name, __LINE__);
        return SaveResult::Failed;
    }
    // A function that succeeds without a begin call has written nothing, so the slot counts as
    // unused.
    return begun ? SaveResult::Written : SaveResult::Skipped;
}

// A nested table's record at a slot of its parent.
SaveResult SaveRecord(u8* base, const SareItem* r, u64 slot, u32 level, u32 elem, i32 slotId)
{
    // Custom records go first because SaveCustom does its own selection and has no nested table to
    // validate.
    if (IsCustomKind(r->iType))
        return SaveCustom(base, r, slot, slotId);
    if (!Selected(r))
        return SaveResult::Skipped;
    const SareItem* start;
    const SareItem* end = NestedEnd(r, &start);
    if (!end) {
        OutputToLog(0, "Current item is out of range. Cur=0x%p, End=0x%p %s[%u], line=%u", r, start, r->name, elem,
                    __LINE__);
        return SaveResult::Failed;
    }
    u8* nested;
    if (!NestedBase(r, start, base, &nested))
        return SaveResult::Skipped;
    // The array record is passed on only for arrays, which makes SaveArea walk elements instead of
    // records. The enclosing index goes down too, so dynamic and single fields deeper in the tree
    // still see which element they belong to.
    bool ok = SaveArea(nested, start, end, slot, level + 1, slotId, r->iType == ArraySubSystem ? r : nullptr, elem);
    return ok ? SaveResult::Written : SaveResult::Failed;
}

// These records get no slot, but their positions still count. That leaves a gap in the ids, which
// LoadTableSlots closes again.
bool PassedOverOnSave(const SareItem* r, u32 elem)
{
    return r->iType == RegisterFuncPtr || IsCallbackKind(r->iType) || (r->iType == ArraySingleField && elem != 0);
}

bool SaveArea(u8* base, const SareItem* start, const SareItem* end, u64 hdrOff, u32 level, i32 slotId,
              const SareItem* arr, u32 elem)
{
    // Bounds the recursion on the monitor's stack. Each nested table costs two levels, one in
    // SaveRecord and one here.
    if (level >= SARE_MAX_LEVEL) {
        OutputToLog(0, "Too deep recursion. %s[%u], lev=%u, line=%u", start->name, elem, level, __LINE__);
        return false;
    }
    if (!InBuffer(hdrOff, SARE_HDR_SIZE)) {
        OutputToLog(0, "Ptr is out of range. Item %s[%u] (0x%p,0x%x,0x%p,0x%x), line=%u", start->name, elem, Walk.pOut,
                    (u32)Walk.uLength, Walk.pOut + hdrOff, SARE_HDR_SIZE, __LINE__);
        return false;
    }
    // An array has one slot per element. A table has one per record between its start and its end:
    // with the end at index 6 that is 5.
    const u64 n = arr ? arr->uSize : u64(end - start - 1);
    // Put there by the parent's nextSlot or, for the root, by SaRePrepareSave.
    const u64 area = ReadHdr(hdrOff).uOffs;
    // Bytes used so far, counted from the start of the area: at first the open tag, the slots and
    // the close tag, later the data as well.
    u64 running = (n + 2) * SARE_HDR_SIZE;
    // Covers the whole header block at once, so the header writes below need no check of their
    // own. The data is checked item by item.
    if (!InBuffer(area, running)) {
        OutputToLog(0, "Ptr is out of range. Item %s[%u] (0x%p,0x%x,0x%p,0x%x), line=%u", start->name, elem, Walk.pOut,
                    (u32)Walk.uLength, Walk.pOut + area, (u32)running, __LINE__);
        return false;
    }
    // The open tag's uOffs holds the byte length of the slot block, not an offset. The load
    // divides it by the header size to get the slot count.
    WriteHdr(area, 0, TypeOpenTagSubSys, 0, (u32)(n * SARE_HDR_SIZE));
    u64 used = 0;   // slots written
    // Reserves a slot and points it at the next free data offset. With 2 records, the first item's
    // data starts four headers into the area; if it is 5 bytes long, the second item's data starts
    // 16 bytes after it.
    auto nextSlot = [&](u64 s) {
        const u64 slot = area + SARE_HDR_SIZE * (1 + s);
        WriteHdr(slot, 0, FIEmpty, 0, (u32)(area + running));
        return slot;
    };
    // Takes the length the child wrote into its slot. For a nested table that is the size of its
    // whole area, so everything below it is stepped over at once.
    auto account = [&](u64 slot) {
        running += SareRound16(ReadHdr(slot).uLength);
        used++;
    };
    if (arr) {
        // Every element gets a slot, even an absent one, so in an array the slot number and the
        // element index agree.
        for (u32 k = 0; k < n; k++) {
            const u64 slot = nextSlot(used);
            u8* e = ElementBase(arr, base, k);
            bool ok;
            if (!e) {
                if (g_SareVerbose)
                    OutputToLog(0, "Skipping absent item %s[%u], line=%u", arr->name, k, __LINE__);
                ok = SaveItem(nullptr, &DummyRec, end, slot, k, (i32)k);
            } else {
                // The record after the start is the SubSystem record that describes a single
                // element.
                SaveResult r = SaveRecord(e, start + 1, slot, level + 1, k, (i32)k);
                ok = r != SaveResult::Failed;
                // The element's table was passed over, for instance for want of a base. The slot
                // still carries its data offset, so a placeholder can go there.
                if (r == SaveResult::Skipped)
                    ok = SaveItem(nullptr, &DummyRec, end, slot, k, (i32)k);
            }
            if (!ok)
                return false;
            account(slot);
        }
    } else {
        // Counts records, including those without a slot, while used counts slots. The records
        // Field, RegisterFuncPtr, Field fill slots 0 and 1 with the ids 0 and 2.
        i32 pos = 0;
        for (const SareItem* r = start + 1; r < end; r++, pos++) {
            if (PassedOverOnSave(r, elem))
                continue;
            const u64 slot = nextSlot(used);
            if (IsNestedKind(r->iType) || IsCustomKind(r->iType)) {
                SaveResult res = SaveRecord(base, r, slot, level + 1, elem, pos);
                if (res == SaveResult::Failed)
                    return false;
                // The slot is emptied and not accounted, so the next record takes the same slot
                // and the same data offset.
                if (res == SaveResult::Skipped) {
                    WriteHdr(slot, 0, FIEmpty, 0, 0);
                    continue;
                }
            } else if (!SaveItem(base, r, end, slot, elem, pos)) {
                return false;
            }
            account(slot);
        }
    }
    // Placed after all n slots, even if fewer were used. The unused ones lie between the last used
    // slot and this tag, and read as empty because the buffer was zeroed beforehand.
    WriteHdr(area + SARE_HDR_SIZE * (1 + n), 0, TypeCloseTagSubSys, 0, 0);
    // Comes last because only now is the total known. The parent's account reads this length.
    WriteHdr(hdrOff, slotId, TypeSubSys, (u32)running, (u32)area);
    if (g_SareVerbose)
        SareDumpItem("Saving", level, hdrOff, ReadHdr(hdrOff), start);
    return true;
}

// ---- Loading ----

bool LoadHeader(u8* base, const SareItem* r, const SareItem* end, u64 hdrOff, u32 level, u32 elem,
                const SareItem* arr);

// Runs the record's check of loaded values, where a zero result fails the load. Data items pass
// their destination and full capacity, tables pass their base and a size of 0. Items that LoadItem
// finishes inside its switch do not get here: arrays, function pointers and fields with a loader
// of their own.
bool ApplyAfterLoad(const SareItem* r, u32 elem, void* dest, u32 size)
{
    if (!r->pAfterLoad.pfnAfterLoad)
        return true;
    if (g_SareVerbose)
        OutputToLog(0, "DATA after load calling: '%s[%u]'", r->name, elem);
    if (r->pAfterLoad.pfnAfterLoad(elem, dest, size))
        return true;
    OutputToLog(0, "Item %s[%u]. Loaded values out of range, line=%u", r->name, elem, __LINE__);
    return false;
}

// Loads one data item into the place its record names. Returning true does not prove that anything
// was copied: ignored records and absent destinations also count as success.
bool LoadItem(u8* base, const SareItem* r, const SareItem* end, u64 slot, u32 elem, u32 pos)
{
    const SareFileItemHdr h = ReadHdr(slot);
    // Comes before the record's kind is looked at, so a bad range fails the load even for an item
    // that would be ignored.
    if (!InBuffer(h.uOffs, h.uLength)) {
        OutputToLog(0, "Ptr is out of range. Item %s[%u] (0x%p,0x%x,0x%p,0x%x), line=%u", r->name, elem, Walk.pIn,
                    (u32)Walk.uLength, Walk.pIn + slot, h.uLength, __LINE__);
        return false;
    }
    const u8* data = Walk.pIn + h.uOffs;
    const u32 len = h.uLength;
    if (ClassKind(r->iType) && !base) {
        OutputToLog(0, "Item %s[%u] has no record base, line=%u", r->name, elem, __LINE__);
        return false;
    }
    u8* dest = nullptr;
    u32 cap = r->uSize;
    switch (r->iType) {
    // A data item where a table is expected is what a save leaves for an absent element. It is
    // passed over and the state in memory stays as it was. With fArrOptional on an array this is
    // normal and not logged.
    case LastElem:
    case SubSystem:
    case ArraySubSystem:
    case CustomSubSystem:
    case ClassCustomSubSystem:
        if (!(r->iType == ArraySubSystem && (r->uFlags & fArrOptional)))
            OutputToLog(0, "Item %s[%u]. Ordinary data detected and skipped. Type %s=0x%x. line=%u", r->name, elem,
                        KindName(r->iType), r->iType, __LINE__);
        return true;
    case SareIgnore:
        if (g_SareVerbose)
            OutputToLog(0, "%s is skipped %s[%u], FileLen=0x%x id=%u, i=%u", KindName(r->iType), r->name, elem, len, pos,
                        elem);
        return true;
    case ArraySingleField:
        if (elem != 0)
            return true;
        // The loader replaces the plain copy and with it the length and id checks further down, so
        // it must compare len with its own capacity.
        if (r->pRestore.pfnSingleLoader)
            return r->pRestore.pfnSingleLoader(r, data, len) != 0;
        dest = (u8*)r->pData.pAddr;
        break;
    case ClassField:
        dest = base + r->iOff;
        // This loader also bypasses the checks below. It gets the header in the image, and must
        // take the data length from there.
        if (r->pRestore.pfnLoader)
            return r->pRestore.pfnLoader(dest, data, r, (const SareFileItemHdr*)(Walk.pIn + slot)) != 0;
        break;
    case Field:
        dest = (u8*)r->pData.pAddr;
        break;
    case ClassFieldPtrPtr:
        memcpy(&dest, base + r->iOff, sizeof dest);
        // No object to load into at the moment, so the saved bytes are dropped without an error.
        if (!dest)
            return true;
        break;
    case ClassFuncPtr:
        // At least 4 bytes per pointer are required. Surplus data is ignored.
        if ((u64)len < 4ull * r->uSize) {
            OutputToLog(0, "Function ID assigning failed. RecSize=0x%x, Len=0x%x , line=%u", r->uSize * 4, len,
                        __LINE__);
            return false;
        }
        for (u32 i = 0; i < r->uSize; i++) {
            u32 id;
            memcpy(&id, data + 4ull * i, sizeof id);
            // Uses the same forward search as the save. An unknown id fails the load, so only
            // addresses registered in this table reach the field, and no value from the image is
            // used as an address.
            const SareItem* reg = FindRegistered(r, end, id, true);
            if (!reg) {
                OutputToLog(0, "Function ID assigning failed. Name=%s, FuncId=0x%p, line=%u", r->name,
                            (void*)(u64)id, __LINE__);
                return false;
            }
            memcpy(base + r->iOff + 8ull * i, &reg->pData.u, 8);
        }
        return true;
    case Field_Arr:
    case ClassField_Arr: {
        dest = r->iType == Field_Arr ? (u8*)r->pData.pAddr : base + r->iOff;
        if (len > cap) {
            OutputToLog(0, "Data overhead. Item %s 0x%x, 0x%x, line=%u", r->name, len, cap, __LINE__);
            return false;
        }
        // Equal sizes are the normal case and are copied as they stand. The rest of this case
        // widens shorter data.
        if (len == cap) {
            memcpy(dest, data, len);
            return true;
        }
        // An array of 32-bit values saved where 64-bit ones live now.
        if (len == 0 || cap % len != 0 || (cap / len) % 2 != 0) {
            OutputToLog(0, "Item %s restoring from x32 monitor failed. uSize=0x%x, uLen=0x%x, line=%u", r->name, cap,
                        len, __LINE__);
            return false;
        }
        // Each 32-bit value is zero-extended into its 64-bit place. With a capacity of 0x40 and
        // 0x20 bytes saved, eight values become eight. With 0x10 saved, four are widened and the
        // last four places stay zero. A capacity of 0x30 was refused above, because three times
        // the length is no even ratio.
        memset(dest, 0, cap);
        for (u32 i = 0; i < len / 4 && i < cap / 8; i++) {
            u32 v32;
            memcpy(&v32, data + 4ull * i, 4);
            u64 v64 = v32;
            memcpy(dest + 8ull * i, &v64, 8);
        }
        return true;
    }
    case DynStructField:
    case DynStructFieldOff:
        if (!r->pData.pfnDynGet) {
            OutputToLog(0, "Invalid DynStructField for item %s[%u], pGetPtr is NULL, line=%u", r->name, elem,
                        __LINE__);
            return false;
        }
        dest = (u8*)r->pData.pfnDynGet(r->iType == DynStructField ? elem : (u32)r->iOff);
        // Matches the few zero bytes a save writes for an absent object: they are dropped here.
        if (!dest) {
            if (g_SareVerbose)
                OutputToLog(0, "DynStructField is skipped item %s[%u], line=%u", r->name, elem, __LINE__);
            return true;
        }
        break;
    case DynData: {
        if (!r->pRestore.pfnDynResume) {
            OutputToLog(0, "Invalid DynData for item %s[%u], pGetPtr is NULL, line=%u", r->name, elem, __LINE__);
            return false;
        }
        void* d = nullptr;
        cap = 0;
        // The function learns the saved length and answers with a destination and its capacity.
        // The capacity starts at 0, so a function that sets neither makes the item be passed over.
        r->pRestore.pfnDynResume(base, &d, len, &cap);
        dest = (u8*)d;
        if (!dest || cap == 0) {
            if (g_SareVerbose)
                OutputToLog(0, "DynData is skipped item %s[%u], line=%u", r->name, elem, __LINE__);
            return true;
        }
        break;
    }
    default:
        OutputToLog(0, "Item %s[%u]. Unexpected var type %s=0x%x, line=%u", r->name, elem, KindName(r->iType), r->iType,
                    __LINE__);
        return false;
    }
    // Longer data is refused, not cut. Shorter data is accepted and padded below.
    if (len > cap) {
        OutputToLog(0, "Data overhead. Item %s[%u] 0x%x, 0x%x, line=%u", r->name, elem, len, cap, __LINE__);
        return false;
    }
    // LoadTableSlots moves forward to a slot's id but not back. With the table at position 5, a
    // slot with id 3 ends up here and fails, which rejects repeated and descending ids.
    if (pos != ((u32)h.iID & SARE_ID_MASK)) {
        OutputToLog(0, "Data ID mistiming. Item %s[%u] 0x%x, 0x%x, line=%u", r->name, elem, pos,
                    (u32)h.iID & SARE_ID_MASK, __LINE__);
        return false;
    }
    if (g_SareVerbose) {
        SareDumpItem("Data loading", 0, slot, h, r);
        OutputToLog(0, "DATA loading: #=0x%08x, fid=0x%08x %3u(%3u) bytes copied to 0x%p: '%s[%u]'", pos, h.uOffs,
                    len, cap, dest, r->name, elem);
        if (g_SareVerbose >= 2)
            SareDumpData(data, len);
    }
    memcpy(dest, data, len);
    // A field that has grown still loads from shorter data: with 0x18 bytes saved for a capacity
    // of 0x20, the last 8 bytes become zero and not leftovers of the old state.
    memset(dest + len, 0, cap - len);
    // Runs after the copy, so the check sees the final values. By then memory has changed, and a
    // failure does not put the old contents back.
    return ApplyAfterLoad(r, elem, dest, cap);
}

// The counterpart of SaveCustom, except that a function which reads nothing is no different from
// one that reads everything: both succeed.
bool LoadCustom(u8* base, const SareItem* r, u64 area, u32 elem)
{
    if (!Selected(r))
        return true;
    if (!r->pRestore.u) {
        OutputToLog(0, "Invalid custom descriptor %s, line=%u", r->name, __LINE__);
        return false;
    }
    if (r->iType == ClassCustomSubSystem && !base) {
        if (g_SareVerbose)
            OutputToLog(0, "Item %s is not initialized. Skipped while restoring/saving, line=%u", r->name, __LINE__);
        return true;
    }
    // On a load uHdrOffset is the open tag of the area, not the parent's slot. The item routine
    // counts its headers from there.
    Custom = {.bActive = true, .pItem = r, .uHdrOffset = (u32)area};
    u32 rc = r->iType == CustomSubSystem ? r->pRestore.pfnCustom() : r->pRestore.pfnClassCustom(base);
    if (Custom.bFailed && rc == 0)
        rc = 1;
    // Also closes an area the function left open, so a missing end call has no further effect.
    Custom = {};
    if (rc != 0) {
        OutputToLog(0, "Custom function failed pFunc=%p, %s, line=%u", (void*)r->pRestore.u, r->name, __LINE__);
        return false;
    }
    (void)elem;
    return true;
}

// A subsystem header: enter the nested table (or the area) the record names.
bool LoadSubSys(u8* base, const SareItem* r, const SareItem* end, u64 hdrOff, u64 area, u32 level, u32 elem,
                const SareItem* arr)
{
    switch (r->iType) {
    // The second meeting with the same header. The nested table's start is now the current record,
    // so the walk can go on to the area the header points to.
    case SubSysStart:
        return LoadHeader(base, r, end, area, level + 1, elem, arr);
    case SubSystem:
    case ArraySubSystem: {
        if (!Selected(r))
            return true;
        const SareItem* start;
        const SareItem* nestedEnd = NestedEnd(r, &start);
        if (!nestedEnd) {
            OutputToLog(0, "Current item is out of range. Cur=0x%p, End=0x%p %s[%u], line=%u", r, start, r->name,
                        elem, __LINE__);
            return false;
        }
        u8* nested;
        // The table has no base now, so its whole part of the image is passed over and the load
        // goes on.
        if (!NestedBase(r, start, base, &nested))
            return true;
        // Passes the slot's own offset, not the area's. The header is read again with the nested
        // start as its record, which leads to the SubSysStart case above and from there into the
        // area.
        return LoadHeader(nested, start, nestedEnd, hdrOff, level + 1, elem, r->iType == ArraySubSystem ? r : nullptr);
    }
    case CustomSubSystem:
    case ClassCustomSubSystem:
        return LoadCustom(base, r, area, elem);
    case SareIgnore:
        if (g_SareVerbose)
            OutputToLog(0, "Subsystem %s[%u] is ignored", r->name, elem);
        return true;
    // A subsystem where the table has a plain data record is an error, whereas data in place of a
    // subsystem is merely passed over by LoadItem.
    default:
        OutputToLog(0, "Item %s[%u], unexpected data type 0x%x, line=%u", r->name, elem, r->iType, __LINE__);
        return false;
    }
}

// The slots of an array's area: one element each, in rising index order.
bool LoadArraySlots(u8* base, const SareItem* start, const SareItem* end, u64 tags, u64 n, u32 level,
                    const SareItem* arr)
{
    // Starts below zero so that index 0 is accepted. Because each index must exceed the last, the
    // sequence 0, 1, 1 fails at the third slot.
    i64 last = -1;
    for (u64 k = 0; k < n; k++) {
        const u64 slot = tags + SARE_HDR_SIZE * k;
        const SareFileItemHdr h = ReadHdr(slot);
        if (h.FileType == FIEmpty || h.FileType == TypeCloseTagSubSys)
            continue;
        const u32 index = (u32)h.iID & SARE_ID_MASK;
        // The index reaches monitor memory through the stride or the getter.
        if (index >= arr->uSize || (i64)index <= last) {
            OutputToLog(0, "Item %s[%u]. Element index out of range, 0x%x, line=%u", arr->name, index, arr->uSize,
                        __LINE__);
            return false;
        }
        last = index;
        u8* e = ElementBase(arr, base, index);
        // The image has this element but the monitor does not at present, so its data is dropped.
        if (!e)
            continue;
        // A data slot here is the placeholder of an element that was absent at save time. LoadItem
        // meets it with a SubSystem record and passes over it, leaving the element untouched.
        bool ok = h.FileType == TypeVar ? LoadItem(e, start + 1, end, slot, index, index)
                                        : LoadHeader(e, start + 1, end, slot, level + 1, index, nullptr);
        if (!ok)
            return false;
    }
    return true;
}

// Pairs slots with records by position. Both advance together, and a slot id ahead of the current
// position moves the record forward first.
bool LoadTableSlots(u8* base, const SareItem* start, const SareItem* end, u64 tags, u64 n, u32 level, u32 elem)
{
    const SareItem* r = start + 1;
    u32 pos = 0;
    for (u64 k = 0; k < n; k++) {
        const u64 slot = tags + SARE_HDR_SIZE * k;
        const SareFileItemHdr h = ReadHdr(slot);
        const u32 id = (u32)h.iID & SARE_ID_MASK;
        // After a slot with id 0 the position is 1. If the next slot has id 2, record 1 is stepped
        // over, as for a callback or a registration, and the slot goes to record 2. Records
        // stepped over keep their present contents.
        while (pos < id && r < end) {
            if (g_SareVerbose)
                OutputToLog(0, "Skipping %u item %s[%u] to sync with var=%u", pos, r->name, elem, id);
            r++;
            pos++;
        }
        if (r == end) {
            // An image of a longer table: its further records are not ours.
            if (h.FileType == TypeVar || h.FileType == TypeSubSys)
                OutputToLog(0, "Item %s[%u]. Ordinary data detected and skipped. Type %s=0x%x. line=%u", r->name,
                            elem, KindName(r->iType), r->iType, __LINE__);
            continue;
        }
        bool ok = h.FileType == TypeVar ? LoadItem(base, r, end, slot, elem, pos)
                                        : LoadHeader(base, r, end, slot, level + 1, elem, nullptr);
        if (!ok)
            return false;
        // An empty slot also steps one record. In an area written by a save, the empty slots come
        // after the last used one, so no data slot is shifted by this.
        r++;
        pos++;
    }
    return true;
}

bool LoadHeader(u8* base, const SareItem* r, const SareItem* end, u64 hdrOff, u32 level, u32 elem,
                const SareItem* arr)
{
    // Stops deep nesting in an image before it exhausts the stack. A load spends three levels per
    // nested table: the slot with the parent's record, the same slot with the nested start, and
    // the area itself.
    if (level >= SARE_MAX_LEVEL) {
        OutputToLog(0, "Too deep recursion. Item %s[%u], lev=0x%x", r->name, elem, level);
        return false;
    }
    if (!InBuffer(hdrOff, SARE_HDR_SIZE)) {
        OutputToLog(0, "Ptr is out of range. Item %s[%u] (0x%p,0x%x,0x%p,0x%x), line=%u", r->name, elem, Walk.pIn,
                    (u32)Walk.uLength, Walk.pIn + hdrOff, SARE_HDR_SIZE, __LINE__);
        return false;
    }
    const SareFileItemHdr h = ReadHdr(hdrOff);
    if (g_SareVerbose)
        SareDumpItem("Loading", level, hdrOff, h, r);
    switch (h.FileType) {
    case TypeSubSys:
        // Only the first header of the area has to lie in the buffer so far. The slot block is
        // tested once its open tag has been read.
        if (!InBuffer(h.uOffs, SARE_HDR_SIZE)) {
            OutputToLog(0, "Ptr is out of range. Item %s[%u] (0x%p,0x%x,0x%p,0x%x), line=%u", r->name, elem,
                        Walk.pIn, (u32)Walk.uLength, Walk.pIn + h.uOffs, SARE_HDR_SIZE, __LINE__);
            return false;
        }
        return LoadSubSys(base, r, end, hdrOff, h.uOffs, level, elem, arr);
    case TypeCloseTagSubSys:
    case FIEmpty:
        return true;
    // An open tag is valid only when the walk has arrived with a table's start. For any other
    // record it is treated as unexpected data.
    case TypeOpenTagSubSys:
        if (r->iType == SubSysStart)
            break;
        [[fallthrough]];
    default:
        OutputToLog(0, "Unexpected file data. Item %s[%u], type=0x%x, line=%u", r->name, elem, h.FileType, __LINE__);
        return false;
    }
    // Takes back the slot count from the open tag. A remainder that is not a whole header is
    // dropped.
    const u64 n = h.uOffs / SARE_HDR_SIZE;
    const u64 tags = hdrOff + SARE_HDR_SIZE;
    // This one test covers every slot that the two loops below read, which is why they call
    // ReadHdr without a check.
    if (!InBuffer(tags, n * SARE_HDR_SIZE)) {
        OutputToLog(0, "Ptr is out of range. Item %s[%u] (0x%p,0x%x,0x%p,0x%x), line=%u", r->name, elem, Walk.pIn,
                    (u32)Walk.uLength, Walk.pIn + tags, h.uOffs, __LINE__);
        return false;
    }
    bool ok = arr ? LoadArraySlots(base, r, end, tags, n, level, arr) : LoadTableSlots(base, r, end, tags, n, level, elem);
    // The table's check of what it just loaded: indices and counts that
    // later reach monitor memory.
    return ok && ApplyAfterLoad(r, elem, base, 0);
}

// ---- Callbacks ----

bool CallbacksWalk(const SareItem* start, const SareItem* end, u32 level)
{
    // Visits records depth first in table order, and each table costs one level. An array's
    // element table is walked once, not once per element.
    if (level >= SARE_MAX_LEVEL) {
        OutputToLog(0, "Too deep recursion. %s[%u], lev=%u, line=%u", start->name, 0u, level, __LINE__);
        return false;
    }
    // The parent's base is not handed down. Class callbacks therefore run only in a table that
    // names a base of its own.
    u8* base = nullptr;
    // A base that is named but currently null passes over the table together with all the tables
    // nested in it.
    if ((start->uFlags & (fSubSysBase | fSubSysBasePtr)) && !TableBase(start, nullptr, &base)) {
        if (g_SareVerbose)
            OutputToLog(0, "Skipping %s ... Class pointer is NULL for item %s", start->name, start->name);
        return true;
    }
    for (const SareItem* r = start + 1; r < end; r++) {
        if (IsNestedKind(r->iType)) {
            if (!Selected(r))
                continue;
            const SareItem* s;
            const SareItem* e = NestedEnd(r, &s);
            if (!e) {
                OutputToLog(0, "Current item is out of range. Cur=0x%p, End=0x%p %s[%u], line=%u", r, s, r->name, 0u,
                            __LINE__);
                return false;
            }
            if (!CallbacksWalk(s, e, level + 1))
                return false;
            continue;
        }
        if (!IsCallbackKind(r->iType) || !Selected(r))
            continue;
        if (r->iType != SareCallback && !base)
            continue;
        if (g_SareVerbose)
            OutputToLog(0, "Calling %s...", r->name);
        // The extended form also receives the pass flags, so one function can tell the phases
        // apart.
        u32 rc = r->iType == SareCallback        ? r->pData.pfnCallback()
                 : r->iType == SareClassCallback ? r->pData.pfnClassCallback(base)
                                                 : r->pData.pfnClassCallbackEx(base, Walk.uPassFlags);
        if (g_SareVerbose)
            OutputToLog(0, "Calling %s... done. Ret=0x%x", r->name, rc);
        // The first nonzero result ends the walk, and with it the save or load that started it.
        // Callbacks that already ran are not undone.
        if (rc != 0) {
            OutputToLog(0, "Callback function %s type 0x%x failed. Error code 0x%x, line=%u", r->name, r->iType, rc,
                        __LINE__);
            return false;
        }
    }
    return true;
}

// No record gives the root's length, so the end is found by search. A root table must therefore
// contain a LastElem.
const SareItem* RootEnd(const SareItem* root)
{
    const SareItem* end = root + 1;
    while (end->iType != LastElem)
        end++;
    return end;
}

// Changes the flags alone and leaves the buffer fields of Walk as they are. The caller masks the
// phase bits beforehand.
bool RootWalk(const SareItem* root, u32 passFlags)
{
    Walk.uPassFlags = passFlags;
    return CallbacksWalk(root, RootEnd(root), 0);
}

} // namespace

bool SaRePrepareSave(u8* buffer, u32 size, u32 headerLength)
{
    // The sum is formed in 64 bits, so a huge headerLength cannot wrap round and pass.
    if ((u64)size < (u64)headerLength + SARE_IMAGE_MIN) {
        OutputToLog(0, "Invalid buffer length 0x%x, 0x%x, line=%u", size, headerLength, __LINE__);
        return false;
    }
    // Unwritten slots must read as empty, and nothing of the host's earlier
    // bytes may go out with the image.
    memset(buffer, 0, size);
    SareFileItemHdr file{0, TypeFile, 0, 0};
    // Moves the root area headerLength bytes back, which leaves room for the caller's own header
    // in front of it. SaveArea takes the area's place from this uOffs, so this function must run
    // before SaReSaveMain.
    SareFileItemHdr root{0, TypeSubSys, SARE_ROOT_AREA_OFFSET, headerLength + SARE_ROOT_AREA_OFFSET};
    memcpy(buffer, &file, sizeof file);
    memcpy(buffer + SARE_ROOT_HDR_OFFSET, &root, sizeof root);
    return true;
}

// Runs the before-suspend callbacks, the save and the after-suspend callbacks, in that order. A
// failure ends the sequence at once, so after a failed save the after-suspend callbacks do not
// run.
bool SaReSaveMain(const SareItem* root, u8* buffer, u32 size, u32 passFlags)
{
    Walk = {.pOut = buffer, .uLength = size};
    // The other phase bits are removed so that they cannot select a callback meant for a different
    // phase. Only the before-suspend phase can remain.
    if (!RootWalk(root, passFlags & ~(SARE_PHASE_BEFORE_RESUME | SARE_PHASE_AFTER_RESUME | SARE_PHASE_AFTER_SUSPEND |
                                      SARE_PHASE_OTHER))) {
        OutputToLog(0, "Processing callbacks before saving failed");
        return false;
    }
    // The callback walk left its reduced flags in Walk, so the full set is put back for choosing
    // tables.
    Walk = {.pOut = buffer, .uLength = size, .uPassFlags = passFlags};
    if (size < SARE_IMAGE_MIN || !SaveArea(nullptr, root, RootEnd(root), SARE_ROOT_HDR_OFFSET, 0, 0, nullptr, 0)) {
        OutputToLog(0, "Saving data failed");
        return false;
    }
    // The same walk again, this time with after-suspend as the only phase bit that can remain.
    if (!RootWalk(root, passFlags & ~(SARE_PHASE_BEFORE_RESUME | SARE_PHASE_BEFORE_SUSPEND | SARE_PHASE_AFTER_RESUME |
                                      SARE_PHASE_OTHER))) {
        OutputToLog(0, "Processing callbacks after saving failed");
        return false;
    }
    return true;
}

// True only during the main load walk, which includes loaders, getters, custom functions and
// after-load checks. The callbacks before and after a load see false.
bool SareLoadInProgress() { return Walk.pIn != nullptr; }

bool SaReLoadMain(const SareItem* root, const u8* buffer, u32 size, u32 passFlags)
{
    // Runs while the current state is still untouched. Of the phase bits only before-resume can
    // remain.
    if (!RootWalk(root, passFlags & ~(SARE_PHASE_BEFORE_SUSPEND | SARE_PHASE_AFTER_RESUME | SARE_PHASE_AFTER_SUSPEND |
                                      SARE_PHASE_OTHER))) {
        OutputToLog(0, "Processing callbacks before loading failed.");
        return false;
    }
    Walk = {.pIn = buffer, .uLength = size, .uPassFlags = passFlags};
    // The size test comes first, because the root header may be read only from a buffer of at
    // least the minimum size.
    bool ok = size >= SARE_IMAGE_MIN && LoadHeader(nullptr, root, RootEnd(root), SARE_ROOT_HDR_OFFSET, 0, 0, nullptr);
    // Cleared ahead of the result check, so a failed load does not stay marked as in progress
    // either.
    Walk = {};
    if (!ok) {
        OutputToLog(0, "Loading data failed");
        return false;
    }
    if (!RootWalk(root, passFlags & ~(SARE_PHASE_BEFORE_RESUME | SARE_PHASE_BEFORE_SUSPEND |
                                      SARE_PHASE_AFTER_SUSPEND | SARE_PHASE_OTHER))) {
        OutputToLog(0, "Processing callbacks after loading failed");
        return false;
    }
    return true;
}

// Takes the flags unmasked, so the caller alone picks the phases. No buffer is needed.
bool SaReCallbackOnly(const SareItem* root, u32 passFlags) { return RootWalk(root, passFlags); }

// Gives the used length of an image, or 0 if the buffer does not hold a complete one.
u32 SaReImageLength(const u8* buffer, u32 size)
{
    if (size < SARE_IMAGE_MIN)
        return 0;
    SareFileItemHdr file, root;
    memcpy(&file, buffer, sizeof file);
    memcpy(&root, buffer + SARE_ROOT_HDR_OFFSET, sizeof root);
    if (file.FileType != TypeFile || root.FileType != TypeSubSys)
        return 0;
    // The root's length includes all nested areas, so its end is the end of the image. An offset
    // of 0x120 and a length of 0x1000 give 0x1120, and a buffer of only 0x1000 bytes gives 0. The
    // 64-bit sum cannot wrap.
    u64 length = (u64)root.uOffs + root.uLength;
    return length <= size ? (u32)length : 0;
}

// ---- Custom subsystems ----

u32 SareCustomSaveBegin(u32 itemCount)
{
    // Works only inside a record's save function. Like the other custom routines it returns 1 on
    // success and 0 on failure.
    if (!Custom.bActive || !Walk.pOut) {
        OutputToLog(0, "Invalid custom data state");
        return CustomFailed();
    }
    // One function call may create one area, even after the first has been closed, since the
    // parent has a single slot for it.
    if (Custom.bOpen || Custom.bBegun) {
        OutputToLog(0, "Nested custom systems are not supported. Item %s 0x%x, line=%u", Custom.pItem->name,
                    itemCount, __LINE__);
        return CustomFailed();
    }
    const SareFileItemHdr slot = ReadHdr(Custom.uHdrOffset);
    const u64 headers = ((u64)itemCount + 2) * SARE_HDR_SIZE;
    // Reserves the open tag, all item headers and the close tag together, so the later header
    // writes stay within a tested block.
    if (!InBuffer(slot.uOffs, headers)) {
        OutputToLog(0, "Ptr is out of range. Item %s (0x%p,0x%x,0x%p,0x%x)", Custom.pItem->name, Walk.pOut,
                    (u32)Walk.uLength, Walk.pOut + slot.uOffs, itemCount);
        return CustomFailed();
    }
    if (g_SareVerbose)
        OutputToLog(0, "%s: start saving", Custom.pItem->name);
    Custom.bOpen = Custom.bBegun = true;
    Custom.uIndex = 0;
    Custom.uCount = itemCount;
    // The slot carries the record's position, as every other slot does, so
    // that a load after passed-over records still finds it.
    WriteHdr(Custom.uHdrOffset, Custom.iSlotId, TypeSubSys, (u32)headers, slot.uOffs);
    // Records the announced count, even if fewer items follow.
    WriteHdr(slot.uOffs, 0, TypeOpenTagSubSys, 0, itemCount * SARE_HDR_SIZE);
    return 1;
}

u32 SareCustomSaveItem(const void* data, u32 size)
{
    if (!data || !Custom.bOpen || !Walk.pOut) {
        OutputToLog(0, "Invalid parameter in saving custom data");
        return CustomFailed();
    }
    if (Custom.uIndex >= Custom.uCount) {
        OutputToLog(0, "Custom data index out of range %s[%u], 0x%x, line=%u", Custom.pItem->name, Custom.uIndex,
                    Custom.uCount, __LINE__);
        return CustomFailed();
    }
    const SareFileItemHdr slot = ReadHdr(Custom.uHdrOffset);
    // The slot's uLength serves as the running total of the area, so its end is where the next
    // data goes.
    const u64 at = (u64)slot.uOffs + slot.uLength;
    if (!InBuffer(at, size)) {
        OutputToLog(0, "Ptr is out of range. Item %s[%u] (0x%p,0x%x,0x%p,0x%x)", Custom.pItem->name, Custom.uIndex,
                    Walk.pOut, (u32)Walk.uLength, Walk.pOut + at, size);
        return CustomFailed();
    }
    const u64 hdr = (u64)slot.uOffs + SARE_HDR_SIZE * (1ull + Custom.uIndex);
    // The index becomes the id, which the load compares with its own count to keep items in order.
    WriteHdr(hdr, (i32)Custom.uIndex, TypeVar, size, (u32)at);
    memcpy(Walk.pOut + at, data, size);
    if (g_SareVerbose)
        OutputToLog(0, "Custom data saving: item saving 0x%08x bytes from 0x%p to 0x%p '%s[%u]'", size, data,
                    Walk.pOut + at, Custom.pItem->name, Custom.uIndex);
    // Rounds the total up to the next 16-byte step: an item of 20 bytes moves a total of 0x40 to
    // 0x60. The item's own header keeps the exact size.
    WriteHdr(Custom.uHdrOffset, slot.iID, TypeSubSys, (u32)SareRound16((u64)slot.uLength + size), slot.uOffs);
    Custom.uIndex++;
    return 1;
}

u32 SareCustomSaveEnd()
{
    // Success without an open area lets SaveCustom call this after every function, whether or not
    // the function closed its area itself.
    if (!Custom.bOpen)
        return 1;
    if (g_SareVerbose)
        OutputToLog(0, "%s: stop writing", Custom.pItem->name);
    const SareFileItemHdr slot = ReadHdr(Custom.uHdrOffset);
    // Goes right after the last item written, which may be earlier than the announced count. It
    // falls within the block tested at the begin call.
    WriteHdr((u64)slot.uOffs + SARE_HDR_SIZE * (1ull + Custom.uIndex), 0, TypeCloseTagSubSys, 0, 0);
    Custom.bOpen = false;
    return 1;
}

u32 SareCustomLoadBegin()
{
    if (!Custom.bActive || !Walk.pIn) {
        OutputToLog(0, "Invalid custom data. NULL ptr, line=%u", __LINE__);
        return CustomFailed();
    }
    // LoadHeader has already tested that a header fits at this offset.
    const SareFileItemHdr open = ReadHdr(Custom.uHdrOffset);
    if (open.FileType != TypeOpenTagSubSys) {
        OutputToLog(0, "Invalid custom data. Item %s 0x%x, line=%u", Custom.pItem->name, open.FileType, __LINE__);
        return CustomFailed();
    }
    if (Custom.bOpen || Custom.bBegun) {
        OutputToLog(0, "Nested custom systems are not supported. Item %s 0x%x, line=%u", Custom.pItem->name, 0u,
                    __LINE__);
        return CustomFailed();
    }
    if (g_SareVerbose)
        OutputToLog(0, "%s: start loading", Custom.pItem->name);
    Custom.bOpen = Custom.bBegun = true;
    Custom.uIndex = 0;
    // The count is the image's own claim and is not measured against the buffer here.
    // SareCustomLoadItem tests each header before it reads it.
    Custom.uCount = open.uOffs / SARE_HDR_SIZE;
    return 1;
}

// Copies the next item and reports its size. A null dest succeeds with loaded at 0, leaves size
// unset and does not move on, so the same item is still next.
u32 SareCustomLoadItem(void* dest, u32 capacity, u32* loaded, u32* size)
{
    *loaded = 0;
    if (!dest)
        return 1;
    if (!Custom.bOpen || !Walk.pIn) {
        OutputToLog(0, "Invlalid custom subsys state. NULL ptr, line=%u", __LINE__);
        return CustomFailed();
    }
    const char* name = Custom.pItem->name;
    if (Custom.uIndex >= Custom.uCount) {
        OutputToLog(0, "Invalid index. Item %s[%u], %u, line=%u", name, Custom.uIndex, Custom.uCount, __LINE__);
        return CustomFailed();
    }
    const u64 hdrOff = (u64)Custom.uHdrOffset + SARE_HDR_SIZE * (1ull + Custom.uIndex);
    if (!InBuffer(hdrOff, SARE_HDR_SIZE)) {
        OutputToLog(0, "Ptr is out of range. Item %s[%u] (0x%p,0x%x,0x%p,0x%x), line=%u", name, Custom.uIndex,
                    Walk.pIn, (u32)Walk.uLength, Walk.pIn + hdrOff, SARE_HDR_SIZE, __LINE__);
        return CustomFailed();
    }
    const SareFileItemHdr h = ReadHdr(hdrOff);
    // If the save wrote fewer items than announced, the close tag stands here and the call fails.
    // A loader must know how many items to ask for.
    if (h.FileType != TypeVar || ((u32)h.iID & SARE_ID_MASK) != Custom.uIndex) {
        OutputToLog(0, "Invalid index. Item %s[%u], %u, line=%u", name, Custom.uIndex, (u32)h.iID, __LINE__);
        return CustomFailed();
    }
    if (!InBuffer(h.uOffs, h.uLength)) {
        OutputToLog(0, "Ptr is out of range. Item %s[%u] (0x%p,0x%x,0x%p,0x%x), line=%u", name, Custom.uIndex,
                    Walk.pIn, (u32)Walk.uLength, Walk.pIn + h.uOffs, h.uLength, __LINE__);
        return CustomFailed();
    }
    // An item that does not fit is refused, not cut. A shorter one is accepted, and the rest of
    // dest keeps its old bytes.
    if (h.uLength > capacity) {
        OutputToLog(0, "Custom data overhead. Item %s[%u] (0x%x,0x%x), line=%u", name, Custom.uIndex, h.uLength,
                    capacity, __LINE__);
        return CustomFailed();
    }
    memcpy(dest, Walk.pIn + h.uOffs, h.uLength);
    if (g_SareVerbose)
        OutputToLog(0, "Custom data loading: loading 0x%08x bytes from 0x%p to 0x%p '%s[%u]', line=%u", h.uLength,
                    Walk.pIn + h.uOffs, dest, name, Custom.uIndex, __LINE__);
    Custom.uIndex++;
    *loaded = 1;
    *size = h.uLength;
    return 1;
}

// Does not ask whether all items were read, so a loader may stop early.
u32 SareCustomLoadEnd()
{
    if (Custom.bOpen && g_SareVerbose)
        OutputToLog(0, "%s: stop loading", Custom.pItem->name);
    Custom.bOpen = false;
    return 1;
}

} // namespace Mon
