// Circular doubly linked lists threaded through their elements: a list head
// is a link that points to itself when the list is empty.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct ListLink {
    ListLink* pNext;
    ListLink* pPrev;
};

// Written into the links of a removed element, so that a stale use shows.
constexpr u64 LIST_POISON_NEXT = 0x112233;
constexpr u64 LIST_POISON_PREV = 0x445566;

inline void ListInit(ListLink* head)
{
    head->pNext = head;
    head->pPrev = head;
}

inline bool ListIsEmpty(const ListLink* head) { return head->pNext == head; }

inline void ListInsertAfter(ListLink* at, ListLink* link)
{
    link->pNext = at->pNext;
    link->pPrev = at;
    at->pNext->pPrev = link;
    at->pNext = link;
}

inline void ListInsertHead(ListLink* head, ListLink* link) { ListInsertAfter(head, link); }
inline void ListInsertTail(ListLink* head, ListLink* link) { ListInsertAfter(head->pPrev, link); }

inline void ListRemove(ListLink* link)
{
    link->pPrev->pNext = link->pNext;
    link->pNext->pPrev = link->pPrev;
    link->pNext = (ListLink*)LIST_POISON_NEXT;
    link->pPrev = (ListLink*)LIST_POISON_PREV;
}

inline bool ListIsPoisoned(const ListLink* link) { return (u64)(uptr)link->pNext == LIST_POISON_NEXT; }

// The element that holds a link.
#define LIST_ELEMENT(link, type, member) \
    (reinterpret_cast<type*>(reinterpret_cast<u8*>(link) - __builtin_offsetof(type, member)))

} // namespace Mon
