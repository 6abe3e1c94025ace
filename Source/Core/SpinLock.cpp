#include "SpinLock.h"

namespace Mon {

void SpinLockInit(SpinLock* lock, const char*)
{
    lock->iValue = 1;
    lock->uOwner = 0xFFFF;
    lock->pStat = nullptr;
}

void SpinLockAcquire(SpinLock* lock, const char*)
{
    while (__atomic_exchange_n(&lock->iValue, 0, __ATOMIC_SEQ_CST) <= 0)
        HwPause();
}

void SpinLockRelease(SpinLock* lock, const char*)
{
    lock->uOwner = 0xFFFF;
    __atomic_store_n(&lock->iValue, 1, __ATOMIC_SEQ_CST);
}

} // namespace Mon
