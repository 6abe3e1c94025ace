#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "Core/HostLink/ByteRing.h"

namespace {

using Mon::ByteRing;

// A ring header with its data area.
struct RingMemory {
    explicit RingMemory(uint32_t size) : words((sizeof(ByteRing) + size + 7) / 8) { Mon::ByteRingInit(Ring(), size); }
    ByteRing* Ring() { return reinterpret_cast<ByteRing*>(words.data()); }
    std::vector<uint64_t> words;
};

uint32_t Write(ByteRing* ring, const std::string& s) { return Mon::ByteRingWrite(ring, s.data(), uint32_t(s.size())); }

std::string ReadAll(ByteRing* ring)
{
    std::string out;
    char chunk[256];
    while (uint32_t n = Mon::ByteRingRead(ring, chunk, sizeof chunk))
        out.append(chunk, n);
    return out;
}

TEST(ByteRing, InitUsesThePowerOfTwoAtOrBelowTheSize)
{
    struct Case {
        uint32_t size, used;
    } cases[] = {{0x3000, 0x2000}, {0x2000, 0x2000}, {1, 1}, {0, 0}, {0xFFFFFFFF, 0x80000000}};
    for (const Case& c : cases) {
        ByteRing ring;
        std::memset(&ring, 0xA5, sizeof ring);
        EXPECT_EQ(Mon::ByteRingInit(&ring, c.size), c.used) << std::hex << c.size;
        EXPECT_EQ(ring.uSize, c.used);
        EXPECT_EQ(ring.uIndexMask, c.used ? c.used - 1 : 0);
        EXPECT_EQ(ring.uPosMask, c.used ? 2 * c.used - 1 : 0);
        EXPECT_EQ(ring.uReserve, 0u);
        EXPECT_EQ(ring.uReadPos, 0u);
        EXPECT_EQ(ring.uCommittedPos, 0u);
    }
}

TEST(ByteRing, EmptyRingRefusesEveryNonEmptyWrite)
{
    RingMemory m(0);
    EXPECT_EQ(Write(m.Ring(), "x"), 0u);
    EXPECT_EQ(m.Ring()->uReserve, 0u);
    char c;
    EXPECT_EQ(Mon::ByteRingRead(m.Ring(), &c, 1), 0u);
}

TEST(ByteRing, ExactFillSucceedsAndOneByteMoreIsRefusedWhole)
{
    RingMemory m(64);
    ByteRing* ring = m.Ring();
    std::string a(40, 'a'), b(24, 'b');
    EXPECT_EQ(Write(ring, a), 40u);
    EXPECT_EQ(Write(ring, "c"), 1u);
    EXPECT_EQ(Write(ring, b), 0u) << "one byte more than is free";
    EXPECT_EQ(Write(ring, b.substr(1)), 23u) << "exactly the free space";
    EXPECT_EQ(Write(ring, "d"), 0u);
    // Full is not empty: the positions differ by the size.
    EXPECT_EQ((ring->uCommittedPos - ring->uReadPos) & ring->uPosMask, 64u);
    EXPECT_EQ(ReadAll(ring), a + "c" + b.substr(1));
    EXPECT_EQ(Write(ring, "e"), 1u);
    EXPECT_EQ(ReadAll(ring), "e");
}

TEST(ByteRing, PositionsWrapAtTwoToTheThirtyTwo)
{
    RingMemory m(16);
    ByteRing* ring = m.Ring();
    // Writers' positions run unmasked to 2^32; the reader stores its own masked.
    ring->uReserve = 0xFFFFFFFA;
    ring->uCommittedPos = 0xFFFFFFFA;
    ring->uReadPos = 0xFFFFFFFA & ring->uPosMask;
    EXPECT_EQ(Write(ring, "0123456789"), 10u);
    EXPECT_EQ(ring->uReserve, 4u);
    EXPECT_EQ(ring->uCommittedPos, 4u);
    EXPECT_EQ(Write(ring, "abcdefg"), 0u);
    EXPECT_EQ(Write(ring, "abcdef"), 6u);
    EXPECT_EQ(ReadAll(ring), "0123456789abcdef");
    EXPECT_EQ(ring->uReadPos, 10u);
}

TEST(ByteRing, PeekShowsTheContiguousCommittedBytesWithoutConsuming)
{
    RingMemory m(16);
    ByteRing* ring = m.Ring();
    uint8_t* p;
    EXPECT_EQ(Mon::ByteRingPeek(ring, &p), 0u);
    Write(ring, "0123456789ab");
    char skip[10];
    Mon::ByteRingRead(ring, skip, 10);
    Write(ring, "cdefgh");   // wraps: "cdef" at the end, "gh" at the start
    ASSERT_EQ(Mon::ByteRingPeek(ring, &p), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 6), "abcdef");
    EXPECT_EQ(ReadAll(ring), "abcdefgh");
}

// Stalls the first thread that reads its page until Release(): a writer
// copying from it is caught between its reservation and its publication.
class StallingPage {
public:
    StallingPage()
    {
        s_page = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(s_page, 'A', 4096);
        mprotect(s_page, 4096, PROT_NONE);
        sem_init(&s_stalled, 0, 0);
        sem_init(&s_released, 0, 0);
        struct sigaction sa = {};
        sa.sa_sigaction = &OnFault;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &sa, &m_saved);
    }
    ~StallingPage()
    {
        sigaction(SIGSEGV, &m_saved, nullptr);
        munmap(s_page, 4096);
    }
    const char* Data() const { return s_page; }
    void WaitUntilStalled() { while (sem_wait(&s_stalled) != 0) {} }
    void Release() { sem_post(&s_released); }

private:
    static void OnFault(int, siginfo_t* info, void*)
    {
        char* a = static_cast<char*>(info->si_addr);
        if (a < s_page || a >= s_page + 4096) {
            signal(SIGSEGV, SIG_DFL);   // not ours: fault again, fatally
            return;
        }
        sem_post(&s_stalled);
        while (sem_wait(&s_released) != 0) {}
        mprotect(s_page, 4096, PROT_READ);
    }
    static inline char* s_page;
    static inline sem_t s_stalled, s_released;
    struct sigaction m_saved;
};

TEST(ByteRing, CommitWaitsForEveryWriterInProgressThenCoversTheFurthest)
{
    RingMemory m(256);
    ByteRing* ring = m.Ring();
    StallingPage page;
    std::thread first([&] { EXPECT_EQ(Mon::ByteRingWrite(ring, page.Data(), 8), 8u); });
    page.WaitUntilStalled();
    EXPECT_EQ(ring->uReserve, (1ull << 32) | 8);

    EXPECT_EQ(Write(ring, "BBBB"), 4u);
    EXPECT_EQ(ring->uReserve, (1ull << 32) | 12) << "the first writer is still in progress";
    EXPECT_EQ(ring->uCommittedPos, 0u);
    EXPECT_EQ(ReadAll(ring), "");

    page.Release();
    first.join();
    EXPECT_EQ(ring->uReserve, 12u);
    EXPECT_EQ(ring->uCommittedPos, 12u);
    EXPECT_EQ(ReadAll(ring), "AAAAAAAABBBB");
}

uint32_t Checksum(const char* p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ uint8_t(p[i])) * 16777619u;
    return h;
}

// Four writers and one reader on a small ring: each line either arrives
// whole, once and in its writer's order, or its write was refused. Reading
// a byte before it is committed shows up as a broken line.
TEST(ByteRing, ConcurrentWritersAndReaderKeepLinesWhole)
{
    constexpr int kWriters = 4, kLines = 20000;
    RingMemory m(1024);
    ByteRing* ring = m.Ring();
    std::vector<std::vector<char>> accepted(kWriters, std::vector<char>(kLines));
    std::atomic<uint64_t> refusedBytes{0}, offeredBytes{0};
    std::atomic<int> writersLeft{kWriters};

    auto writer = [&](int w) {
        for (int seq = 0; seq < kLines; seq++) {
            char line[256];
            int n = snprintf(line, sizeof line, "w=%d s=%d ", w, seq);
            int payload = (seq * 7 + w * 13) % 180;
            for (int i = 0; i < payload; i++)
                line[n++] = char('a' + (seq + i) % 26);
            n += snprintf(line + n, sizeof line - n, " c=%08x\n", Checksum(line, n));
            offeredBytes += n;
            // Most lines wait for room; every fourth gives up at once.
            bool ok = Mon::ByteRingWrite(ring, line, uint32_t(n)) == uint32_t(n);
            while (!ok && seq % 4 != 3) {
                std::this_thread::yield();
                ok = Mon::ByteRingWrite(ring, line, uint32_t(n)) == uint32_t(n);
            }
            accepted[w][seq] = ok;
            if (!ok)
                refusedBytes += n;
        }
        writersLeft--;
    };

    std::vector<std::vector<char>> received(kWriters, std::vector<char>(kLines));
    uint64_t readBytes = 0;
    int broken = 0;
    auto reader = [&] {
        std::string pending;
        int last[kWriters];
        std::fill(std::begin(last), std::end(last), -1);
        uint32_t chunkSize = 1;
        for (;;) {
            bool finished = writersLeft == 0;
            char chunk[300];
            uint32_t n = Mon::ByteRingRead(ring, chunk, chunkSize);
            chunkSize = chunkSize % 299 + 1;
            readBytes += n;
            pending.append(chunk, n);
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                int w, seq;
                unsigned sum;
                size_t c = line.rfind(" c=");
                if (c == std::string::npos || sscanf(line.c_str(), "w=%d s=%d", &w, &seq) != 2 ||
                    sscanf(line.c_str() + c, " c=%x", &sum) != 1 || w < 0 || w >= kWriters || seq < 0 ||
                    seq >= kLines || sum != Checksum(line.data(), c) || seq <= last[w]) {
                    broken++;
                    continue;
                }
                last[w] = seq;
                received[w][seq] = 1;
            }
            if (finished && n == 0)
                break;
        }
        EXPECT_EQ(pending, "");
    };

    std::thread r(reader);
    std::vector<std::thread> ws;
    for (int w = 0; w < kWriters; w++)
        ws.emplace_back(writer, w);
    for (auto& t : ws)
        t.join();
    r.join();

    EXPECT_EQ(broken, 0);
    EXPECT_EQ(received, accepted);
    EXPECT_EQ(readBytes + refusedBytes, offeredBytes.load());
}

} // namespace
