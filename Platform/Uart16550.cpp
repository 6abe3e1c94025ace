/*
 * Simulates the transmit side of a 16550 on which time passes only by polling: a byte written to
 * THR loads two countdowns, and each LSR read reports them and then takes one off. Port accesses,
 * setters and getters share this state under one mutex, and the getters return copies. While LCR
 * has DLAB set, offsets 0 and 1 reach the divisor instead of THR and IER.
 */
#include "Uart16550.h"

namespace Plat {

void Uart16550::SetTransmitDelay(u32 lsrReads)
{
    std::lock_guard g(m_mutex);
    // Takes effect at the next THR write; countdowns already running keep their values.
    m_delay = lsrReads;
}

void Uart16550::SetNeverReady(bool neverReady)
{
    std::lock_guard g(m_mutex);
    m_neverReady = neverReady;
}

std::string Uart16550::Transmitted() const
{
    std::lock_guard g(m_mutex);
    return m_transmitted;
}

u32 Uart16550::LsrReads() const
{
    std::lock_guard g(m_mutex);
    return m_lsrReads;
}

u32 Uart16550::Overruns() const
{
    std::lock_guard g(m_mutex);
    return m_overruns;
}

std::vector<Uart16550::IerWrite> Uart16550::IerWrites() const
{
    std::lock_guard g(m_mutex);
    return m_ierWrites;
}

u32 Uart16550::PortRead(u16 offset, unsigned)
{
    std::lock_guard g(m_mutex);
    bool dlab = m_lcr & LCR_DLAB;
    switch (offset) {
    case THR:
        return dlab ? m_divisor & 0xFF : 0;   // nothing is ever received
    case IER:
        return dlab ? m_divisor >> 8 : m_ier;
    case IIR:
        return 0x01;                          // no interrupt pending
    case LCR:
        return m_lcr;
    case MCR:
        return m_mcr;
    case LSR: {
        m_lsrReads++;
        u8 lsr = 0;
        // The status is taken before the countdown: with a delay of 2, reads after a byte give 0,
        // 0, 0x20, 0x20, then 0x60.
        if (!m_neverReady) {
            lsr |= m_holdingBusy == 0 ? LSR_THRE : 0;
            lsr |= m_shiftBusy == 0 ? LSR_TEMT : 0;
        }
        // Subtracting the comparison stops the unsigned counters at zero instead of wrapping.
        m_holdingBusy -= m_holdingBusy != 0;
        m_shiftBusy -= m_shiftBusy != 0;
        return lsr;
    }
    case SCR:
        return m_scr;
    default:
        return 0;
    }
}

void Uart16550::PortWrite(u16 offset, unsigned, u32 value)
{
    std::lock_guard g(m_mutex);
    bool dlab = m_lcr & LCR_DLAB;
    u8 v = (u8)value;
    switch (offset) {
    case THR:
        if (dlab) {
            m_divisor = (m_divisor & 0xFF00) | v;
            break;
        }
        // Must precede the reload of m_holdingBusy below; an overrunning byte is counted and still
        // appended.
        m_overruns += m_holdingBusy != 0;
        m_transmitted += (char)v;
        m_holdingBusy = m_delay;
        m_shiftBusy = 2 * m_delay;
        break;
    case IER:
        if (dlab) {
            m_divisor = (u16)((m_divisor & 0x00FF) | v << 8);
            break;
        }
        m_ier = v & 0x0F;
        // Asks TransmitterEmpty() rather than reading LSR, so the record neither advances the
        // countdowns nor adds to m_lsrReads.
        m_ierWrites.push_back({m_ier, TransmitterEmpty()});
        break;
    case LCR:
        m_lcr = v;
        break;
    case MCR:
        m_mcr = v & 0x1F;
        break;
    case SCR:
        m_scr = v;
        break;
    default:
        break;                                 // FCR and the read-only registers
    }
}

} // namespace Plat
