// The VCPUs' FPU code buffers of monitor.img: writable and executable, one
// of HW_FPU_CODE_BUFFER_SIZE bytes per VCPU.
    .section .fpucode, "awx", @progbits
    .p2align 6
    .globl g_FpuCodeBuffers
    .hidden g_FpuCodeBuffers
g_FpuCodeBuffers:
    .fill 32 * 64, 1, 0xCC

    .section .note.GNU-stack, "", @progbits
