#include "support/LogCapture.h"

#include "Core/Diag/Log.h"
#include "support/BufferHost.h"
#include "Core/HostLink/ByteRing.h"

LogCapture::LogCapture(uint32_t ringSize) : m_buffer((sizeof(Mon::LogRingState) + ringSize + 7) / 8)
{
    Mon::ByteRingInit(&State()->Ring, ringSize);
    TestHost::ProvideBuffer(Mon::RING_LOG_BUFF_STATE, 0, State(), uint32_t(m_buffer.size() * 8));
    Mon::LogInit();
}

LogCapture::~LogCapture()
{
    TestHost::ProvideBuffer(Mon::RING_LOG_BUFF_STATE, 0, nullptr, 0);
    Mon::LogInit();
}

const std::string& LogCapture::Text()
{
    char chunk[4096];
    while (uint32_t n = Mon::ByteRingRead(&State()->Ring, chunk, sizeof chunk))
        m_text.append(chunk, n);
    return m_text;
}
