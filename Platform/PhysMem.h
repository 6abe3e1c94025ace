// Part of the platform stand-in: simulated host-physical memory. It is one
// memory file; a host page index is a page number in it. The host driver
// allocates and locks pages here, and mapping a page at a linear address
// maps that page of the file, so every alias shows the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Plat {

constexpr uint64_t PHYS_NO_PAGE = ~0ull;

// Creates the memory file with room for maxPages pages (idempotent: the
// first call sizes it). Returns false when the file cannot be created.
bool PhysMemInit(uint64_t maxPages = 1u << 20);
uint64_t PhysMemTotalPages();
uint64_t PhysMemFreePages();

// Allocates one page, or count pages that are contiguous in the file.
// below4G keeps every page's physical address below 4 GB. PHYS_NO_PAGE
// when there is no room.
uint64_t PhysMemAllocPage(bool below4G = false);
uint64_t PhysMemAllocContiguous(uint64_t count, bool below4G = false);
void PhysMemFreePage(uint64_t page);
// Frees every page of a list, punching one hole in the file for each run
// of consecutive page numbers rather than one for each page.
void PhysMemFreeList(const uint64_t* pages, size_t count);
bool PhysMemIsAllocated(uint64_t page);

// The stand-in's own view of a page (the whole file is mapped once).
void* PhysMemPtr(uint64_t page);

// Maps pages at a page-aligned linear address of this process (replacing
// whatever was there) or takes them away again (the range becomes
// inaccessible but stays reserved).
bool PhysMemMapAt(void* linear, uint64_t page, bool writable);
// count pages from linear onto pages[0..count): one mapping for each run
// of consecutive file pages; populated: entered into this process's tables
// at once (no fault at the first touch).
bool PhysMemMapPagesAt(void* linear, const uint64_t* pages, uint64_t count, bool writable, bool populated = false);
void PhysMemUnmapAt(void* linear, size_t bytes);

// Reserves an inaccessible region of size bytes at an address aligned to
// align (a power of two); null when the process has no room. It is asked
// for at the hint, far above 4 GB, but lands wherever the kernel puts it.
constexpr uintptr_t LINEAR_RESERVE_HINT = 0x500000000000ull;
void* ReserveLinear(size_t size, size_t align);
void ReleaseLinear(void* base, size_t size);

} // namespace Plat
