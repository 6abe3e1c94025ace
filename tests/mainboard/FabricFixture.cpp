/*
 * Brings up the interrupt fabric for a test, drives it the way a guest would, and clears it again
 * afterwards. StartFabric must run before the register helpers, which go through the local APIC
 * and IOAPIC access handlers; the pending-event and IRR helpers look straight at the global
 * per-VCPU records. The PIC, IOAPIC, APIC and IRQ line state is global, so TearDown empties it to
 * keep one test's interrupts out of the next.
 */
#include "mainboard/FabricFixture.h"

#include <cstring>

#include <gtest/gtest.h>

#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Core/MonitorMisc.h"
#include "Core/MonStateRecord.h"
#include "Core/MonitorMiscState.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/RealTime.h"
#include "support/BufferHost.h"
#include "support/TestLapic.h"
#include "Emulation/Mainboard/IoApicState.h"

using namespace Mon;

void FabricFixture::StartFabric(uint32_t vcpus)
{
    TestHost::InstallPagePool();
    StartVcpus(vcpus);
    TestLapic::Clear();
    TestLapic::StartUp(vcpus);
    for (uint32_t v = 0; v < vcpus; v++) {
        SetApicEnabled(v, true);
        // Comes after the enable, so a request raised during the setup is not taken for one the
        // test caused.
        ClearPending(v);
    }
    // Both resets precede the device start-ups; run later, they would wipe anything those had
    // registered.
    DevIrqLinesReset();
    IoPortTableReset();
    // A machine reset stops the devices' real-time timers under their lock.
    RTimersInit();
    DeviceStart(PIC_ROW);
    IOAPICInit();
}

void FabricFixture::TearDown()
{
    SmpFixture::TearDown();
    IoPortTableReset();
    DevIrqLinesReset();
    g_PicState = {};
    g_IoApicState = {};
    TestLapic::Clear();
    // Covers every possible VCPU, since the count given to StartFabric is not kept.
    for (uint32_t v = 0; v < MAX_VCPUS; v++)
        ClearPending(v);
}

void FabricFixture::ClearApic(uint32_t vcpu)
{
    LOCALAPIC_STATE& apic = g_Lapic[vcpu];
    // Eight words of 32 bits hold one bit for each of the 256 vectors.
    for (uint32_t w = 0; w < 8; w++) {
        apic.Registers.IRR[w] = 0;
        apic.Registers.ISR[w] = 0;
        apic.Registers.TMR[w] = 0;
    }
    apic.bIrrPending = 0;
}

// Through the register file, as the guest writes them.
void FabricFixture::SetApicEnabled(uint32_t vcpu, bool enabled)
{
    uint32_t svr = 0;
    APICRead(vcpu, XAPIC_SVR, &svr, 4, nullptr);
    // Only the enable bit changes, so the spurious vector in the same register survives.
    svr = enabled ? svr | APIC_SVR_ENABLE : svr & ~APIC_SVR_ENABLE;
    ASSERT_EQ(APICWrite(vcpu, XAPIC_SVR, &svr, 4, nullptr), APIC_STATUS_OK);
}

void FabricFixture::SetLint0(uint32_t vcpu, uint32_t entry)
{
    ASSERT_EQ(APICWrite(vcpu, XAPIC_LVT_LINT0, &entry, 4, nullptr), APIC_STATUS_OK);
}

bool FabricFixture::IrrHas(uint32_t vcpu, uint32_t vector)
{
    // Vector 0x50 is 80, so word 2, bit 16; the vector must be below 256.
    return (g_Lapic[vcpu].Registers.IRR[vector / 32] >> (vector % 32)) & 1;
}

int32_t FabricFixture::Acknowledge(uint32_t vcpu)
{
    // A software-disabled APIC is not asked and counts as having nothing, which still leaves the
    // PIC its turn.
    const int32_t vector = APICIsSoftwareEnabled(vcpu) ? APICAcknowledgeInterrupt(vcpu) : -1;
    if (vector >= 0 || !PicAcknowledgedBy(vcpu))
        return vector;
    return PicAcknowledge();
}

void FabricFixture::EndOfInterrupt(uint32_t vcpu)
{
    const uint32_t zero = 0;
    ASSERT_EQ(APICWrite(vcpu, XAPIC_EOI, &zero, 4, nullptr), APIC_STATUS_OK);
}

uint32_t FabricFixture::InterruptRequest(uint32_t vcpu) { return MonState.System.Vcpu[vcpu].bInterruptRequest; }

bool FabricFixture::NmiPending(uint32_t vcpu) { return MonState.System.Vcpu[vcpu].uReqFlags & VCPU_REQ_NMI; }

void FabricFixture::ClearPending(uint32_t vcpu)
{
    MonState.System.Vcpu[vcpu].bInterruptRequest = 0;
    MonState.System.Vcpu[vcpu].uReqFlags = 0;
}

uint8_t FabricFixture::In8(uint16_t port)
{
    uint8_t value = 0;
    IoPortRead(port, 1, &value, 1);
    return value;
}

void FabricFixture::Out8(uint16_t port, uint8_t value) { IoPortWrite(port, 1, &value, 1); }

uint32_t FabricFixture::IoApicRead(uint32_t index)
{
    // Each access selects its register anew, so no call depends on an earlier selection.
    uint32_t select = index, value = 0;
    IOAPICReadWriteFunc(IOAPIC_PAGE, 0, &select, 4, PHY_ACCESS_WRITE, nullptr);
    IOAPICReadWriteFunc(IOAPIC_PAGE, 0x10, &value, 4, PHY_ACCESS_READ, nullptr);
    return value;
}

void FabricFixture::IoApicWrite(uint32_t index, uint32_t value)
{
    uint32_t select = index;
    IOAPICReadWriteFunc(IOAPIC_PAGE, 0, &select, 4, PHY_ACCESS_WRITE, nullptr);
    IOAPICReadWriteFunc(IOAPIC_PAGE, 0x10, &value, 4, PHY_ACCESS_WRITE, nullptr);
}

// The high word first, so that an unmasking low word sees its destination.
void FabricFixture::SetRedirection(uint32_t pin, uint64_t entry)
{
    // Each pin has two registers from index 16 on: pin 20 has its low word at 56, its high word at
    // 57.
    IoApicWrite(17 + 2 * pin, (uint32_t)(entry >> 32));
    IoApicWrite(16 + 2 * pin, (uint32_t)entry);
}

uint64_t FabricFixture::Redirection(uint32_t pin)
{
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined.
    return (uint64_t)IoApicRead(17 + 2 * pin) << 32 | IoApicRead(16 + 2 * pin);
}

TestSource::TestSource(uint32_t irq, const char* name, uint16_t level, uint32_t apicIrq)
{
    DevIrqInitSource(&info, irq, name);
    // The default of all ones keeps the APIC input that the initialisation chose; an override has
    // to be in place before registration.
    if (apicIrq != ~0u)
        info.ApicInt = apicIrq;
    DevIrqRegister(&info, level);
}
