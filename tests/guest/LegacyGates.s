# tests/guest/LegacyTasks.s up to its task switch: the LDT, the TSS, the
# call gate and the stays in ring 3.
    .set WITHOUT_TASK_SWITCH, 1
    .include "LegacyTasks.s"
