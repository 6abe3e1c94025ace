// MonState with every member's type, for whole-state users (its definition,
// the tests' snapshots). A source that uses some members includes
// Core/MonStateRecord.h and those members' types headers instead.
#pragma once

#include "MonTypes.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/HostLink/AppCallState.h"
#include "Core/HostLink/CheckAsyncState.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/HostCpuState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Vcpu/InterVcpuSignalState.h"
#include "Core/Diag/LogState.h"
#include "Core/Vcpu/MonIpiState.h"
#include "Core/MonitorMiscState.h"
#include "Core/MonitorOpenState.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/PhysMem/PhysicalMemoryManagerState.h"
#include "Core/Time/RealTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Vcpu/DataBpState.h"
