// Included ahead of every monitor source (both builds). The monitor is one
// image: what it declares is defined inside it, so its code reaches its
// globals PC-relative instead of through the GOT. The exported symbols keep
// their default visibility by their own attribute (MON_EXPORT).
#pragma GCC visibility push(hidden)
