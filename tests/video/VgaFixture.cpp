/*
 * Builds a guest machine with a running VGA whose register state and planes are buffers the test
 * can read directly. SetUp resets the port and MMIO tables, hands both buffers to the host side
 * and installs the mode-switch hook before DeviceStart, the last step. TearDown withdraws the
 * buffers before it frees the planes' pages. The port helpers go through the port table, as guest
 * accesses do.
 */
#include "video/VgaFixture.h"

#include <cstring>

#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/Dpc.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Video/VgaRow.h"
#include "PhysMem.h"
#include "Emulation/Mmio.h"
#include "support/DebugPort.h"
#include "Core/MonStateRecord.h"
#include "Core/PhysMem/PhyMemTypes.h"

using namespace Mon;

void VgaMachine::SetUp()
{
    // Set before the base SetUp runs, so a count changed by a test's constructor is already in
    // place.
    extraPages_ = videoPages_;
    GuestMachine::SetUp();
    DpcInitQueues();
    IoPortTableReset();
    MmioTableReset();
    DebugPort::Claim();
    // Words of 64 bits give the state eight-byte alignment; the size is rounded up, so 13 bytes
    // would take two words.
    stateBytes_.assign((sizeof(VgaState) + 7) / 8, 0);
    state_ = reinterpret_cast<VgaState*>(stateBytes_.data());
    firstPage_ = Plat::PhysMemAllocContiguous(VGA_MEMORY_BYTES / PAGE_SIZE);
    ASSERT_NE(firstPage_, Plat::PHYS_NO_PAGE);
    planes_ = static_cast<uint8_t*>(Plat::PhysMemPtr(firstPage_));
    std::memset(planes_, 0, VGA_MEMORY_BYTES);
    // The host's pages of VGA_MEMORY as the memory map's start fetches them.
    for (uint32_t i = 0; i < VGA_MEMORY_BYTES / PAGE_SIZE; i++)
        MonState.GuestPhyMem.VgaHostPages[i] = firstPage_ + i;
    TestHost::ProvideBuffer(VGA_STATE_MEMORY, 0, state_, sizeof(VgaState));
    TestHost::ProvideBuffer(VGA_MEMORY, 0, planes_, VGA_MEMORY_BYTES);
    SetApiHook([this](uint32_t, uint32_t api, uint8_t* payload) {
        if (api != API_VESA_SWITCH_MODE)
            return false;
        uint32_t mode;
        // The mode is the first four payload bytes, copied out because a byte pointer promises no
        // alignment.
        std::memcpy(&mode, payload, 4);
        switches_.push_back(mode);
        return true;
    });
    DeviceStart(VGA_ROW);
}

void VgaMachine::TearDown()
{
    DpcInitQueues();
    DebugPort::Release();
    IoPortTableReset();
    MmioTableReset();
    TestHost::ProvideBuffer(VGA_STATE_MEMORY, 0, nullptr, 0);
    TestHost::ProvideBuffer(VGA_MEMORY, 0, nullptr, 0);
    GuestMachine::TearDown();
    for (uint32_t i = 0; i < VGA_MEMORY_BYTES / PAGE_SIZE; i++)
        Plat::PhysMemFreePage(firstPage_ + i);
}

void VgaMachine::Out(uint16_t port, uint32_t value, uint32_t size)
{
    IoPortWrite(port, size, &value, 1);
}

uint32_t VgaMachine::In(uint16_t port, uint32_t size)
{
    // Starts at zero, so a one-byte read leaves no stray upper bytes.
    uint32_t value = 0;
    IoPortRead(port, size, &value, 1);
    return value;
}

void VgaMachine::OutIndexed(uint16_t index, uint8_t reg, uint32_t value, uint32_t size)
{
    // The index is always written as one byte; size applies to the data port alone.
    Out(index, reg);
    Out(uint16_t(index + 1), value, size);
}

uint32_t VgaMachine::InIndexed(uint16_t index, uint8_t reg, uint32_t size)
{
    Out(index, reg);
    return In(uint16_t(index + 1), size);
}
