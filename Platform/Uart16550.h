// Part of the platform stand-in; see Platform.h. A 16550 UART on the port
// bus that keeps what it transmits for the test or host that reads it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Ports.h"

namespace Plat {

class Uart16550 : public PortDevice {
public:
    enum : u16 { THR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };
    static constexpr u8 LSR_THRE = 0x20;   // transmitter holding register empty
    static constexpr u8 LSR_TEMT = 0x40;   // holding and shift registers empty
    static constexpr u8 LCR_DLAB = 0x80;

    struct IerWrite {
        u8 value;
        bool transmitterEmpty;   // LSR.TEMT at the time of the write
    };

    // After each byte, the holding register stays full for this many LSR
    // reads and the transmitter busy for as many again (0: always ready).
    void SetTransmitDelay(u32 lsrReads);
    // LSR never reports the transmitter ready.
    void SetNeverReady(bool neverReady);

    std::string Transmitted() const;
    u32 LsrReads() const;
    u32 Overruns() const;                  // bytes written while the holding register was full
    std::vector<IerWrite> IerWrites() const;

    u32 PortRead(u16 offset, unsigned size) override;
    void PortWrite(u16 offset, unsigned size, u32 value) override;

private:
    bool TransmitterEmpty() const { return !m_neverReady && m_shiftBusy == 0; }

    mutable std::mutex m_mutex;
    std::string m_transmitted;
    std::vector<IerWrite> m_ierWrites;
    u32 m_delay = 0;
    u32 m_holdingBusy = 0;   // LSR reads until THRE
    u32 m_shiftBusy = 0;     // LSR reads until TEMT
    bool m_neverReady = false;
    u32 m_lsrReads = 0;
    u32 m_overruns = 0;
    u8 m_ier = 0, m_lcr = 0, m_mcr = 0, m_scr = 0;
    u16 m_divisor = 1;
};

} // namespace Plat
