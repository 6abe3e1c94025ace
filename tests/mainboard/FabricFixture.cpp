#include "mainboard/FabricFixture.h"

#include <cstring>

#include "Core/MonitorMisc.h"
#include "Core/MonitorState.h"
#include "Core/PhysicalMem.h"
#include "support/BufferHost.h"

using namespace Mon;

void FabricFixture::StartFabric(uint32_t vcpus)
{
    TestHost::InstallPagePool();
    StartVcpus(vcpus);
    for (uint32_t v = 0; v < MAX_VCPUS; v++)
        g_LocalApic[v] = {};
    APICInitAll();
    for (uint32_t v = 0; v < vcpus; v++) {
        SetApicEnabled(v, true);
        ClearPending(v);
    }
    DevIrqLinesReset();
    IoPortTableReset();
    PicInit();
    IOAPICInit();
}

void FabricFixture::TearDown()
{
    SmpFixture::TearDown();
    IoPortTableReset();
    DevIrqLinesReset();
    MonState.Emulate.PicState = {};
    MonState.Emulate.IOAPIC = {};
    for (uint32_t v = 0; v < MAX_VCPUS; v++) {
        g_LocalApic[v] = {};
        ClearPending(v);
    }
}

void FabricFixture::ClearApic(uint32_t vcpu)
{
    for (uint32_t w = 0; w < 8; w++)
        g_LocalApic[vcpu].auIrr[w] = g_LocalApic[vcpu].auIsr[w] = 0;
}

void FabricFixture::SetApicEnabled(uint32_t vcpu, bool enabled) { g_LocalApic[vcpu].bSoftwareEnabled = enabled; }

void FabricFixture::SetLint0(uint32_t vcpu, uint32_t entry) { g_LocalApic[vcpu].uLint0 = entry; }

bool FabricFixture::IrrHas(uint32_t vcpu, uint32_t vector)
{
    return (g_LocalApic[vcpu].auIrr[vector / 32] >> (vector % 32)) & 1;
}

int32_t FabricFixture::Acknowledge(uint32_t vcpu)
{
    const int32_t vector = APICAcknowledgeInterrupt(vcpu);
    if (vector >= 0 || vcpu != 0)
        return vector;
    return PicAcknowledge();
}

// Least form until the local APIC lands: the EOI of a level-triggered
// vector is the test's to pass on.
void FabricFixture::EndOfInterrupt(uint32_t vcpu)
{
    int32_t vector = -1;
    for (int32_t w = 7; w >= 0 && vector < 0; w--)
        if (g_LocalApic[vcpu].auIsr[w])
            vector = w * 32 + 31 - __builtin_clz(g_LocalApic[vcpu].auIsr[w]);
    APICEoi(vcpu);
    if (vector >= 0)
        IOAPICEoi((uint32_t)vector);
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
    IoApicWrite(17 + 2 * pin, (uint32_t)(entry >> 32));
    IoApicWrite(16 + 2 * pin, (uint32_t)entry);
}

uint64_t FabricFixture::Redirection(uint32_t pin)
{
    return (uint64_t)IoApicRead(17 + 2 * pin) << 32 | IoApicRead(16 + 2 * pin);
}

TestSource::TestSource(uint32_t irq, const char* name, uint16_t level, uint32_t apicIrq)
{
    DevIrqInitSource(&info, irq, name);
    if (apicIrq != ~0u)
        info.ApicInt = apicIrq;
    DevIrqRegister(&info, level);
}
