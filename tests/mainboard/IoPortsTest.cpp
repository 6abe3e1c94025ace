// The port table: unclaimed ports, the split of wide accesses, the status
// of a handler, registration and release, strings, and a seeded random
// sequence of accesses through the dispatch against a model of the devices.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "Emulation/IoPorts.h"
#include "mainboard/FabricFixture.h"
#include "support/LogCapture.h"
#include "support/MonFormat.h"
#include "support/TestHost.h"
#include "Emulation/IoPortsState.h"

using namespace Mon;

namespace {

// Byte registers behind the ports: a device of width w answers an access
// of up to w bytes at its port from the bytes at port, port + 1, ... and
// asks for a split of a wider one.
std::array<uint8_t, 0x10000> g_bytes;
uint32_t g_width[3] = {1, 2, 4};

IoPortStatus MemRead(u16 port, u32 size, u64 count, void* data, void* context)
{
    if (count != 1)
        return IOPORT_UNSUPPORTED;
    if (size > *(uint32_t*)context)
        return IOPORT_SPLIT;
    for (u32 i = 0; i < size; i++)
        ((uint8_t*)data)[i] = g_bytes[(uint16_t)(port + i)];
    return IOPORT_DONE;
}

IoPortStatus MemWrite(u16 port, u32 size, u64 count, void* data, void* context)
{
    if (count != 1)
        return IOPORT_UNSUPPORTED;
    if (size > *(uint32_t*)context)
        return IOPORT_SPLIT;
    for (u32 i = 0; i < size; i++)
        g_bytes[(uint16_t)(port + i)] = ((uint8_t*)data)[i];
    return IOPORT_DONE;
}

// A FIFO that takes whole strings: reads give the next bytes of a running
// counter, writes are appended.
struct Fifo {
    uint8_t next = 0;
    std::vector<uint8_t> written;
};

IoPortStatus FifoRead(u16, u32 size, u64 count, void* data, void* context)
{
    auto* f = (Fifo*)context;
    for (u64 i = 0; i < size * count; i++)
        ((uint8_t*)data)[i] = f->next++;
    return IOPORT_DONE;
}

IoPortStatus FifoWrite(u16, u32 size, u64 count, void* data, void* context)
{
    auto* f = (Fifo*)context;
    f->written.insert(f->written.end(), (uint8_t*)data, (uint8_t*)data + size * count);
    return IOPORT_DONE;
}

IoPortStatus Answer(u16, u32, u64, void*, void* context) { return (IoPortStatus)(uintptr_t)context; }

class IoPorts : public FabricFixture {
protected:
    void SetUp() override
    {
        StartFabric(2);
        IoPortTableReset();
        g_bytes.fill(0);
    }

    void Claim(uint16_t port, uint32_t widthIndex)
    {
        IoPortSetReadHandler(MemRead, port, &g_width[widthIndex]);
        IoPortSetWriteHandler(MemWrite, port, &g_width[widthIndex]);
    }

    static uint32_t Read(uint16_t port, uint32_t size)
    {
        uint32_t v = 0x5A5A5A5A;
        IoPortRead(port, size, &v, 1);
        return v;
    }
};

TEST_F(IoPorts, UnclaimedPortsReadAllOnesAndIgnoreWritesSilently)
{
    LogCapture log;
    for (uint16_t port : {0x0, 0x7F, 0x80, 0x3F8, 0xFFFC, 0xFFFF}) {
        SCOPED_TRACE(port);
        uint32_t value = 0x12345678;
        IoPortWrite(port, 4, &value, 1);
        EXPECT_EQ(Read(port, 1), 0x5A5A5AFFu);
        EXPECT_EQ(Read(port, 2), 0x5A5AFFFFu);
        EXPECT_EQ(Read(port, 4), 0xFFFFFFFFu);
        EXPECT_EQ(IoPortGetReadHandler(port), NULL_READ_HANDLER);
        EXPECT_EQ(IoPortGetWriteHandler(port), NULL_WRITE_HANDLER);
    }
    EXPECT_EQ(log.Text(), "");
}

// A handler that takes bytes only sees a dword as four byte ports, combined
// little-endian with the lowest port lowest; the split crosses into the
// next page of the table and wraps at the top of the port space.
TEST_F(IoPorts, AWideAccessSplitsIntoTheBytePortsItCovers)
{
    for (uint16_t base : {0x60, 0x7E, 0xFFFE}) {
        SCOPED_TRACE(base);
        for (uint16_t i = 0; i < 4; i++) {
            Claim((uint16_t)(base + i), 0);
            g_bytes[(uint16_t)(base + i)] = (uint8_t)(0x11 * (i + 1));
        }
        EXPECT_EQ(Read(base, 4), 0x44332211u);
        EXPECT_EQ(Read(base, 2), 0x5A5A2211u);
        uint32_t value = 0xA1B2C3D4;
        IoPortWrite(base, 4, &value, 1);
        EXPECT_EQ(g_bytes[base], 0xD4);
        EXPECT_EQ(g_bytes[(uint16_t)(base + 3)], 0xA1);
    }
    // A word device reached by a dword access answers its half; the other
    // half belongs to an unclaimed port.
    Claim(0x200, 1);
    g_bytes[0x200] = 0x01;
    g_bytes[0x201] = 0x02;
    EXPECT_EQ(Read(0x200, 4), 0xFFFF0201u);
}

// What a handler fails to answer: the read gives all ones, the write is
// dropped, and the log names the port and the handler.
TEST_F(IoPorts, AHandlersFailureIsLoggedAndReadsAllOnes)
{
    struct Case {
        IoPortStatus status;
        uint32_t size;
        const char* readLine;
        const char* writeLine;
    };
    const Case cases[] = {
        {IOPORT_SPLIT, 1, "[IO-r]Port 0x%x cannot split a %u-byte read (%p)",
         "[IO-w]Port 0x%x cannot split a %u-byte write (%p)"},
        {IOPORT_UNSUPPORTED, 2, "[IO-r]Port 0x%x does not support reads (%p)",
         "[IO-w]Port 0x%x does not support writes (%p)"},
        {IOPORT_FAILED, 4, "[IO-r]Reading from port 0x%x failed (%p)", "[IO-w]Writing into port 0x%x failed (%p)"},
    };
    const uint16_t port = 0x1F0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        IoPortSetReadHandler(Answer, port, (void*)(uintptr_t)c.status);
        IoPortSetWriteHandler(Answer, port, (void*)(uintptr_t)c.status);
        LogCapture log;
        EXPECT_EQ(Read(port, c.size), c.size == 4 ? 0xFFFFFFFFu : (0x5A5A5A5Au | ((1u << (8 * c.size)) - 1)));
        uint32_t value = 0;
        IoPortWrite(port, c.size, &value, 1);
        std::string readLine, writeLine;
        if (c.status == IOPORT_SPLIT) {
            readLine = TestHost::MonFormat(c.readLine, port, c.size, (void*)Answer);
            writeLine = TestHost::MonFormat(c.writeLine, port, c.size, (void*)Answer);
            EXPECT_TRUE(log.Contains(TestHost::MonFormat("[IO-r]Reading from port 0x%x failed (%p)", port, (void*)Answer)));
            EXPECT_TRUE(log.Contains(TestHost::MonFormat("[IO-w]Writing into port 0x%x failed (%p)", port, (void*)Answer)));
        } else {
            readLine = TestHost::MonFormat(c.readLine, port, (void*)Answer);
            writeLine = TestHost::MonFormat(c.writeLine, port, (void*)Answer);
        }
        EXPECT_TRUE(log.Contains(readLine)) << log.Text();
        EXPECT_TRUE(log.Contains(writeLine)) << log.Text();
        // The dispatcher goes on, so none of its lines says the monitor stops.
        EXPECT_FALSE(log.Contains("PANIC@87.")) << log.Text();
    }
    // Any other status leaves what the handler wrote and logs.
    IoPortSetReadHandler(Answer, port, (void*)(uintptr_t)7);
    LogCapture log;
    EXPECT_EQ(Read(port, 4), 0x5A5A5A5Au);
    EXPECT_TRUE(log.Contains(TestHost::MonFormat("[IO-r] function returned unsupported value(%p)", (void*)Answer)));
}

TEST_F(IoPorts, RegistrationLogsAReplacedHandlerAndTheNewOneWins)
{
    {
        LogCapture log;
        Claim(0x70, 0);
        Claim(0x70, 0);                                        // the same again
        IoPortSetReadHandler(NULL_READ_HANDLER, 0x70, nullptr); // a release
        IoPortSetReadHandler(MemRead, 0x70, &g_width[0]);
        EXPECT_EQ(log.Text(), "");
    }
    LogCapture log;
    IoPortSetReadHandler(FifoRead, 0x70, nullptr);
    IoPortSetWriteHandler(FifoWrite, 0x70, nullptr);
    EXPECT_TRUE(log.Contains(TestHost::MonFormat("[IO]Read handler of port %#hx replaced: %p by %p (%p)",
                                                 (unsigned short)0x70, (void*)MemRead, (void*)FifoRead,
                                                 (void*)nullptr)))
        << log.Text();
    EXPECT_TRUE(log.Contains(TestHost::MonFormat("[IO]Write handler of port %#hx replaced: %p by %p (%p)",
                                                 (unsigned short)0x70, (void*)MemWrite, (void*)FifoWrite,
                                                 (void*)nullptr)));
    // The monitor goes on, so no line says it stops.
    EXPECT_FALSE(log.Contains("PANIC@87.")) << log.Text();
    EXPECT_EQ(IoPortGetReadHandler(0x70), FifoRead);
    EXPECT_EQ(IoPortGetWriteHandler(0x70), FifoWrite);
}

// A release where nothing was claimed makes the page, with the defaults;
// a reset forgets every claim; only the low 16 bits of a port count.
TEST_F(IoPorts, ReleaseAndResetLeaveTheDefaults)
{
    IoPortSetWriteHandler(NULL_WRITE_HANDLER, 0x9000, nullptr);
    EXPECT_NE(g_IoPortTable.apPages[0x9000 >> 7], nullptr);
    EXPECT_EQ(IoPortGetReadHandler(0x9001), NULL_READ_HANDLER);
    EXPECT_EQ(Read(0x9000, 4), 0xFFFFFFFFu);

    IoPortSetReadHandler(MemRead, 0x10064, &g_width[2]);
    EXPECT_EQ(IoPortGetReadHandler(0x64), MemRead);
    IoPortTableReset();
    for (uint32_t port = 0; port < 0x10000; port++)
        ASSERT_EQ(IoPortGetReadHandler((uint16_t)port), NULL_READ_HANDLER) << port;
    EXPECT_EQ(Read(0x64, 1) & 0xFF, 0xFFu);
}

TEST_F(IoPorts, ABadSizeStopsTheMonitor)
{
    for (uint32_t size : {0u, 3u, 8u}) {
        uint64_t value = 0;
        auto r = TestHost::RunCatchingAbort([&] { IoPortRead(0x60, size, &value, 1); });
        EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@87.9 port %x size %u", 0x60, size));
        r = TestHost::RunCatchingAbort([&] { IoPortWrite(0x60, size, &value, 1); });
        EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@87.10 port %x size %u", 0x60, size));
    }
}

// A string reaches a handler that takes blocks in one call; any other
// handler sees one element a call, so a byte register answers every
// element of a REP INSW through its split.
TEST_F(IoPorts, StringsGoWholeOnlyToHandlersThatTakeBlocks)
{
    Fifo fifo;
    IoPortSetReadHandler(FifoRead, 0x1F0, &fifo, IOPORT_BLOCK_TRANSFER);
    IoPortSetWriteHandler(FifoWrite, 0x1F0, &fifo, IOPORT_BLOCK_TRANSFER);
    std::vector<uint8_t> data(3 * 4);
    IoPortRead(0x1F0, 4, data.data(), 3);
    for (uint32_t i = 0; i < data.size(); i++)
        EXPECT_EQ(data[i], i);
    IoPortWrite(0x1F0, 2, data.data(), 5);
    EXPECT_EQ(fifo.written, std::vector<uint8_t>(data.begin(), data.begin() + 10));

    Claim(0x170, 0);
    Claim(0x171, 0);
    g_bytes[0x170] = 0xAB;
    g_bytes[0x171] = 0xCD;
    std::vector<uint16_t> words(4);
    IoPortRead(0x170, 2, words.data(), words.size());
    EXPECT_EQ(words, std::vector<uint16_t>(4, 0xCDAB));

    // A block handler replaced by one that does not take blocks gets
    // single elements again.
    IoPortSetReadHandler(MemRead, 0x1F0, &g_width[2]);
    IoPortRead(0x1F0, 4, data.data(), 3);
    EXPECT_EQ(data, std::vector<uint8_t>(12, 0));
}

// A handler never runs with the context of the handler it replaced or is
// replaced by, while another VCPU keeps re-registering the port.
int g_contextA, g_contextB;

IoPortStatus PairA(u16, u32, u64, void* data, void* context)
{
    *(uint8_t*)data = context == &g_contextA ? 1 : 0xEE;
    return IOPORT_DONE;
}

IoPortStatus PairB(u16, u32, u64, void* data, void* context)
{
    *(uint8_t*)data = context == &g_contextB ? 2 : 0xEE;
    return IOPORT_DONE;
}

TEST_F(IoPorts, AHandlerAndItsContextAreTakenAsAPair)
{
    IoPortSetReadHandler(PairA, 0x300, &g_contextA);
    std::atomic<bool> stop{false};
    SpawnVcpu(1, [&] {
        for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
            if (i & 1)
                IoPortSetReadHandler(PairA, 0x300, &g_contextA);
            else
                IoPortSetReadHandler(PairB, 0x300, &g_contextB);
        }
    });
    uint32_t seen[3] = {};
    for (uint32_t i = 0; i < 200000; i++) {
        uint8_t v = 0;
        IoPortRead(0x300, 1, &v, 1);
        if (v != 1 && v != 2) {
            ADD_FAILURE() << "read " << (int)v << " after " << i << " reads";
            break;
        }
        seen[v]++;
    }
    stop = true;
    JoinVcpus();
    EXPECT_GT(seen[1] + seen[2], 0u);
}

// Accesses of every width and repeat count on a mix of byte, word and
// dword registers, string FIFOs and unclaimed ports (across table pages
// and the top of the port space), with claims changing on the way; every
// access is compared with a model of the devices.
TEST_F(IoPorts, ASeededRandomSequenceMatchesTheModel)
{
    enum Kind { NONE, BYTE, WORD, DWORD, FIFO };
    std::vector<uint16_t> ports;
    for (uint16_t p : {0x0, 0x20, 0x21, 0x60, 0x7C, 0x7D, 0x7E, 0x7F, 0x80, 0x81, 0x82, 0x3F8, 0x3F9, 0xCF8, 0xCF9,
                       0xCFA, 0xCFB, 0xCFC, 0xFFFC, 0xFFFD, 0xFFFE, 0xFFFF})
        ports.push_back(p);
    std::array<Kind, 0x10000> kind{};
    std::array<uint8_t, 0x10000> model{};
    std::map<uint16_t, Fifo> fifo;
    auto fifoOf = [&](uint16_t p) -> Fifo& { return fifo[p]; };
    std::array<uint8_t, 0x10000> fifoNext{};

    std::mt19937 rng(20261214);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    auto claim = [&](uint16_t p, Kind k) {
        kind[p] = k;
        switch (k) {
        case NONE:
            IoPortSetReadHandler(NULL_READ_HANDLER, p, nullptr);
            IoPortSetWriteHandler(NULL_WRITE_HANDLER, p, nullptr);
            break;
        case BYTE:
        case WORD:
        case DWORD:
            Claim(p, k - BYTE);
            break;
        case FIFO:
            fifoOf(p) = Fifo{};
            fifoNext[p] = 0;
            IoPortSetReadHandler(FifoRead, p, &fifoOf(p), IOPORT_BLOCK_TRANSFER);
            IoPortSetWriteHandler(FifoWrite, p, &fifoOf(p), IOPORT_BLOCK_TRANSFER);
            break;
        }
    };
    // The model of one element, following the split of the devices.
    std::function<void(uint16_t, uint32_t, uint8_t*, bool)> element = [&](uint16_t p, uint32_t size, uint8_t* d,
                                                                          bool write) {
        const Kind k = kind[p];
        if (k == NONE) {
            if (!write)
                std::memset(d, 0xFF, size);
            return;
        }
        if (k == FIFO) {
            for (uint32_t i = 0; i < size; i++)
                if (!write)
                    d[i] = fifoNext[p]++;
            return;
        }
        if (size > g_width[k - BYTE]) {
            element(p, size / 2, d, write);
            element((uint16_t)(p + size / 2), size / 2, d + size / 2, write);
            return;
        }
        for (uint32_t i = 0; i < size; i++) {
            if (write)
                model[(uint16_t)(p + i)] = d[i];
            else
                d[i] = model[(uint16_t)(p + i)];
        }
    };
    LogCapture log;
    for (uint32_t step = 0; step < 20000; step++) {
        SCOPED_TRACE(step);
        const uint16_t p = ports[pick(ports.size())];
        if (pick(16) == 0) {
            claim(p, (Kind)pick(5));
            continue;
        }
        const uint32_t size = 1u << pick(3);
        const uint32_t counts[] = {1, 1, 1, 2, 3, 16};
        const uint32_t count = counts[pick(6)];
        std::vector<uint8_t> data(size * count), expect(size * count);
        for (auto& b : data)
            b = (uint8_t)rng();
        expect = data;
        if (pick(2)) {
            for (uint32_t i = 0; i < count; i++)
                element(p, size, &expect[i * size], true);
            IoPortWrite(p, size, data.data(), count);
            if (kind[p] == FIFO) {
                auto& w = fifoOf(p).written;
                ASSERT_GE(w.size(), data.size());
                ASSERT_TRUE(std::equal(data.begin(), data.end(), w.end() - data.size()));
            }
        } else {
            for (uint32_t i = 0; i < count; i++)
                element(p, size, &expect[i * size], false);
            IoPortRead(p, size, data.data(), count);
            ASSERT_EQ(data, expect) << "port " << p << " size " << size << " count " << count;
        }
        ASSERT_TRUE(std::equal(model.begin(), model.end(), g_bytes.begin()));
    }
    // Only the replaced claims are logged: no access failed.
    for (const char* failure : {"[IO-", "PANIC@87."})
        EXPECT_FALSE(log.Contains(failure)) << failure;
}

} // namespace
