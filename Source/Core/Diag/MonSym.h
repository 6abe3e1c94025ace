// Names of monitor code addresses for backtraces and abort messages: from
// the image's own symbol table when it carries one, else asked of the host.
#pragma once

#include "MonTypes.h"

namespace Mon {

// One symbol: its name's offset in the string table and its address as an
// offset from the image base; sorted by address.
struct MonSymEntry {
    u32 uNameOffset;
    u32 uAddress;
};

// Where the table lies, as offsets from this record, and the offset of
// MonSymAnchor from the image base (which locates the base at run time).
// All zero: no table, the host is asked.
struct MonSymTable {
    u64 uSymTableOffset;
    u64 uStrTableOffset;
    u32 uSymCount;
    u32 uAnchorOffset;
};

// The image's table, filled at link time (cmake/gen-monsym.sh); the hosted
// build and the image's first link have the empty default.
extern "C" MonSymTable g_MonSymTable;
// A function of the image whose offset the table records.
extern "C" void MonSymAnchor();

// The entry an offset from the image base falls in (the default entry
// below the first symbol).
const MonSymEntry* MonSymFind(const MonSymTable* table, u64 offset);

// The symbol and offset of a monitor code address ("name+0x1f") or the
// plain address, written into buf; returns buf.
const char* GetMonSymByAddr(u64 address, char* buf, u32 size);
// The symbol name alone (empty when unknown); returns buf.
const char* GetOnlyMonSymByAddr(u64 address, char* buf, u32 size);

// The lookups over a given table and image base (the two above use the
// image's own).
const char* MonSymFormat(const MonSymTable* table, u64 imageBase, u64 address, char* buf, u32 size, bool nameOnly);

} // namespace Mon
