# An ISO 9660 image of 2048-byte sectors that boots the boot disk from an
# optical drive: the boot record names a catalogue whose default entry
# emulates a hard disk over BootDisk.img (its 512-byte sectors are what the
# boot sector reads through INT 13h). The volume has an empty root
# directory. Assembled with -I naming the directory of BootDisk.img.
    .set SECTOR, 2048
    .set CATALOGUE, 19
    .set L_PATHS, 20
    .set M_PATHS, 21
    .set ROOT, 22
    .set IMAGE, 23
    .set IMAGE_SECTORS, (1024 * 1024) / SECTOR
    .set SECTORS, IMAGE + IMAGE_SECTORS
    # Volume set, publisher, preparer and application; copyright, abstract
    # and bibliography files.
    .set IDENTIFIERS, 128 * 4 + 37 * 3

    .macro BOTH32 value
    .long \value
    .byte (\value >> 24) & 0xFF, (\value >> 16) & 0xFF, (\value >> 8) & 0xFF, \value & 0xFF
    .endm
    .macro BOTH16 value
    .short \value
    .byte (\value >> 8) & 0xFF, \value & 0xFF
    .endm
    .macro TEXT string, size
    .ascii "\string"
    .fill \size - (. - 9b), 1, 0x20
    .endm

    # A directory record of the root: "." or "..".
    .macro ROOT_RECORD name
    .byte 34, 0
    BOTH32 ROOT
    BOTH32 SECTOR
    .byte 126, 1, 1, 0, 0, 0, 0     # 2026-01-01 00:00:00 GMT
    .byte 0x02, 0, 0                 # a directory
    BOTH16 1
    .byte 1, \name
    .endm

    .text
    .org 16 * SECTOR
    # The primary volume descriptor
    .byte 1
    .ascii "CD001"
    .byte 1, 0
9:  TEXT "", 32
9:  TEXT "MONHOST_BOOT", 32
    .fill 8, 1, 0
    BOTH32 SECTORS
    .fill 32, 1, 0
    BOTH16 1
    BOTH16 1
    BOTH16 SECTOR
    BOTH32 10
    .long L_PATHS, 0
    .byte 0, 0, 0, M_PATHS, 0, 0, 0, 0
    ROOT_RECORD 0
9:  TEXT "", IDENTIFIERS
    .ascii "0000000000000000"
    .byte 0
    .ascii "0000000000000000"
    .byte 0
    .fill 17, 1, 0
    .fill 17, 1, 0
    .byte 1

    .org 17 * SECTOR
    # The boot record
    .byte 0
    .ascii "CD001"
    .byte 1
    .ascii "EL TORITO SPECIFICATION"
    .fill 9 + 32, 1, 0
    .long CATALOGUE

    .org 18 * SECTOR
    .byte 255
    .ascii "CD001"
    .byte 1

    .org CATALOGUE * SECTOR
    # Validation entry: x86, no name; its words sum to 0.
    .byte 1, 0
    .short 0
    .fill 24, 1, 0
    .short 0x55AA
    .byte 0x55, 0xAA
    # Default entry: bootable, hard-disk emulation, loaded at 0:7C00.
    .byte 0x88, 4
    .short 0
    .byte 0, 0
    .short 1
    .long IMAGE

    .org L_PATHS * SECTOR
    .byte 1, 0
    .long ROOT
    .short 1
    .byte 0, 0
    .org M_PATHS * SECTOR
    .byte 1, 0
    .byte 0, 0, 0, ROOT
    .byte 0, 1
    .byte 0, 0

    .org ROOT * SECTOR
    ROOT_RECORD 0
    ROOT_RECORD 1

    .org IMAGE * SECTOR
    .incbin "BootDisk.img"
    .org SECTORS * SECTOR
