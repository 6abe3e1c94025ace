// Part of the platform stand-in: the guest processor's memory in the
// library (GuestCpu.cpp).
//
// The library's memory is the guest-linear space itself: its page walk
// decides presence and rights only, and the access goes to the address
// equal to the linear one. Each gigabyte of linear space the guest reaches
// is one region of the library's map, laid once over an inaccessible
// reservation of this process; a guest page is put there by mapping its
// page of the memory file (or a page of the stand-in's own) into the
// reservation. So filling the TLB changes no region of the library (each
// change rebuilds its whole map), and the number of regions stays small
// whatever the guest touches.
//
// A page stays mapped in the reservation after its translation went: the
// library reaches it only through a translation, and mapping another page
// there replaces it. Each mapping may cost the process a mapping of its
// own, so the owner takes them all out again past a bound.
#pragma once

#include <unicorn/unicorn.h>

#include "Cpu.h"

namespace Plat {

struct GuestSpace;

// ownBase and ownSize: a region of the owner's in the library's map, which
// no window overlaps.
GuestSpace* GuestSpaceOpen(uc_engine* uc, u64 ownBase, u64 ownSize);
// Frees the windows' reservations, once the library is closed.
void GuestSpaceClose(GuestSpace* space);

// The library's map covers the window of a linear address (a new region,
// once); false when it cannot (the address lies in a region of the
// owner's, or the library refuses).
bool GuestSpaceCover(GuestSpace* space, u64 linear);
// Regions the windows take in the library's map.
u32 GuestSpaceWindows(const GuestSpace* space);
// Takes every window out of the library's map (outside a run).
void GuestSpaceDropWindows(GuestSpace* space);

// Maps pages of the memory file from `page` on at a linear page and the
// ones after it (covering them first): false when not covered.
bool GuestSpaceMapFile(GuestSpace* space, u64 linear, u64 page, u64 count = 1);
// Maps a page of the stand-in's own at a linear page: its bytes, which the
// owner fills, or nullptr when all are taken. *index names it for the free.
u8* GuestSpaceMapPrivate(GuestSpace* space, u64 linear, u32* index);
void GuestSpaceFreePrivate(GuestSpace* space, u32 index);

// Mappings made since the windows were last emptied.
u64 GuestSpaceMappings(const GuestSpace* space);
// Takes every page out of the windows: the library must not reach any.
void GuestSpaceUnmapAll(GuestSpace* space);

} // namespace Plat
