#include "support/Disassemble.h"

#include <Zydis/Zydis.h>

std::string Disassemble(const uint8_t* code, size_t length, uint64_t guestAddress, bool wide)
{
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, wide ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                     wide ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
    ZydisFormatter formatter;
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    std::string text;
    for (size_t at = 0; at < length;) {
        ZydisDecodedInstruction instr;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (ZYAN_FAILED(ZydisDecoderDecodeFull(&decoder, code + at, length - at, &instr, ops)))
            return text + "?";
        char line[96];
        ZydisFormatterFormatInstruction(&formatter, &instr, ops, instr.operand_count_visible, line, sizeof line,
                                        guestAddress + at, nullptr);
        text += std::string(line) + "\n";
        at += instr.length;
    }
    return text;
}
