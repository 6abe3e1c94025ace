// The guest test programs, assembled for the guest from tests/guest/*.s
// by the build, as data of the test binary.

.macro PROGRAM name, file
    .globl \name, \name\()End
\name:
    .incbin "\file"
\name\()End:
.endm

    .section .rodata
    .p2align 4
    PROGRAM GuestRealModeArith, "RealModeArith.bin"
    PROGRAM GuestControlTransfer, "ControlTransfer.bin"
    PROGRAM GuestRtcRead, "RtcRead.bin"
    PROGRAM GuestPitCalibrate, "PitCalibrate.bin"
    PROGRAM GuestUnicornRealMode, "UnicornRealMode.bin"
    PROGRAM GuestLapicTimer, "LapicTimer.bin"
    PROGRAM GuestIdeDisk, "IdeDisk.bin"
    PROGRAM GuestIdeDmaLoop, "IdeDmaLoop.bin"
    PROGRAM GuestProtectedStretches, "ProtectedStretches.bin"
    PROGRAM GuestLongModeStretches, "LongModeStretches.bin"
    PROGRAM GuestLegacyPorts, "LegacyPorts.bin"
    PROGRAM GuestFloppyDma, "FloppyDma.bin"
    PROGRAM GuestInt13Disk, "Int13Disk.bin"
    PROGRAM GuestVgaDraw, "VgaDraw.bin"
    PROGRAM GuestApmCalls, "ApmCalls.bin"
    PROGRAM GuestVirtioQueue, "VirtioQueue.bin"
    PROGRAM GuestPciScan, "PciScan.bin"
    PROGRAM GuestPassThrough, "PassThrough.bin"
    PROGRAM GuestAtapiCd, "AtapiCd.bin"
    PROGRAM GuestVideoBios, "VideoBios.bin"
    PROGRAM GuestVtxExits, "VtxExits.bin"
    PROGRAM GuestVtxPageFaults, "VtxPageFaults.bin"
    PROGRAM GuestVtxTprShadow, "VtxTprShadow.bin"
    PROGRAM GuestPowerEvents, "PowerEvents.bin"
    PROGRAM GuestSmpSerial, "SmpSerial.bin"
    PROGRAM GuestSmpCount, "SmpCount.bin"
    PROGRAM GuestModeSwitch, "ModeSwitch.bin"
    PROGRAM GuestVtxFpuState, "VtxFpuState.bin"
    PROGRAM GuestVtxTaskSwitch, "VtxTaskSwitch.bin"
    PROGRAM GuestVtxMemoryChanges, "VtxMemoryChanges.bin"
    PROGRAM GuestPitTicks, "PitTicks.bin"
    PROGRAM GuestVtxCr8Threshold, "VtxCr8Threshold.bin"
    PROGRAM GuestTscPitCalibrate, "TscPitCalibrate.bin"
    PROGRAM GuestLegacyTasks, "LegacyTasks.bin"
    PROGRAM GuestKvmClock, "KvmClock.bin"
    PROGRAM GuestProfileLoop, "ProfileLoop.bin"
    PROGRAM GuestNetDhcp, "NetDhcp.bin"
    PROGRAM GuestHyperV, "HyperV.bin"
    PROGRAM GuestToolsGate, "ToolsGate.bin"
    PROGRAM GuestZivaDriver, "ZivaDriver.bin"
    PROGRAM GuestBalloonDriver, "BalloonDriver.bin"
    PROGRAM GuestTranslatedLoops, "TranslatedLoops.bin"
    PROGRAM GuestTranslatedStubs, "TranslatedStubs.bin"
    # high-memory access stubs
    PROGRAM GuestTranslatedHiMem, "TranslatedHiMem.bin"
    # segment-register and counter stubs
    PROGRAM GuestTranslatedSegments, "TranslatedSegments.bin"
    PROGRAM GuestTranslatedCounters, "TranslatedCounters.bin"
    # guest local-APIC stubs
    PROGRAM GuestTranslatedApic, "TranslatedApic.bin"
    # cross-page stubs
    PROGRAM GuestTranslatedCrossPage, "TranslatedCrossPage.bin"
    # fast system calls
    PROGRAM GuestTranslatedSysctl, "TranslatedSysctl.bin"
    # hypercall and crash-detection stubs
    PROGRAM GuestTranslatedMonitorCalls, "TranslatedMonitorCalls.bin"
    # the host's debug port read back
    PROGRAM GuestDebugPortRead, "DebugPortRead.bin"

    .section .note.GNU-stack, "", @progbits
