// The network cards' part of a state image, saved and resumed through the
// state engine with the phases the monitor's suspend and resume run.
#pragma once

#include <cstdint>
#include <vector>

#include "Core/Sare/SareEngine.h"
#include "Emulation/Network/NetRow.h"
#include "sare/SareFixture.h"

class NetImage {
public:
    NetImage() : root_(tables_.Root(tables_.Make({SareTest::Tables::Sub("net", Mon::g_Emulate_NetCardsState)}))) {}
    bool Save(std::vector<uint8_t>& image)
    {
        return SareTest::Save(root_, image, kImageBytes, Mon::SARE_SELECT | Mon::SARE_PHASE_BEFORE_SUSPEND);
    }
    bool Resume(const std::vector<uint8_t>& image)
    {
        return Mon::SaReCallbackOnly(root_, Mon::SARE_SELECT | Mon::SARE_PHASE_BEFORE_RESUME) &&
               SareTest::Load(root_, image) &&
               Mon::SaReCallbackOnly(root_, Mon::SARE_SELECT | Mon::SARE_PHASE_AFTER_RESUME);
    }

private:
    // Room for two cards' e1000 register images beside the rest.
    static constexpr uint32_t kImageBytes = 0x80000;
    SareTest::Tables tables_;
    const Mon::SareItem* root_;
};
