// Circular doubly linked lists threaded through their elements: a list head
// is a link that points to itself when the list is empty.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct ListLink {
    ListLink* pNext;
    ListLink* pPrev;
};

// A forward link is stored whole and releases what it links: some lists'
// first element is looked at without their lock (ListFirstUnlocked).
inline void ListSetNext(ListLink* link, ListLink* next) { __atomic_store_n(&link->pNext, next, __ATOMIC_RELEASE); }

// Written into the links of a removed element, so that a stale use shows.
constexpr u64 LIST_POISON_NEXT = 0x112233;
constexpr u64 LIST_POISON_PREV = 0x445566;

inline void ListInit(ListLink* head)
{
    ListSetNext(head, head);
    head->pPrev = head;
}

inline bool ListIsEmpty(const ListLink* head) { return head->pNext == head; }

// The first element's link, or nullptr when the list is empty, for a look
// that does not hold the list's lock; the element is whole when seen.
inline ListLink* ListFirstUnlocked(const ListLink* head)
{
    ListLink* first = __atomic_load_n(&head->pNext, __ATOMIC_ACQUIRE);
    return first == head ? nullptr : first;
}

inline void ListInsertAfter(ListLink* at, ListLink* link)
{
    link->pNext = at->pNext;
    link->pPrev = at;
    at->pNext->pPrev = link;
    ListSetNext(at, link);
}

inline void ListInsertHead(ListLink* head, ListLink* link) { ListInsertAfter(head, link); }
inline void ListInsertTail(ListLink* head, ListLink* link) { ListInsertAfter(head->pPrev, link); }

inline void ListRemove(ListLink* link)
{
    ListSetNext(link->pPrev, link->pNext);
    link->pNext->pPrev = link->pPrev;
    ListSetNext(link, (ListLink*)LIST_POISON_NEXT);
    link->pPrev = (ListLink*)LIST_POISON_PREV;
}

inline bool ListIsPoisoned(const ListLink* link) { return (u64)(uptr)link->pNext == LIST_POISON_NEXT; }

// The element that holds a link.
#define LIST_ELEMENT(link, type, member) \
    (reinterpret_cast<type*>(reinterpret_cast<u8*>(link) - __builtin_offsetof(type, member)))

} // namespace Mon
