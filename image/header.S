@ The first 0x1000 bytes of the image: the boot header that boot loaders read
@ and execute, and the PE/COFF headers that UEFI firmware reads.
@
@ Every value that depends on the layout comes from image/image.ld. It is
@ written as "symbol - __image_base": a difference taken within this section,
@ which the linker resolves completely (the image is linked for address 0, so
@ it equals the symbol's link-time address). A plain ".long symbol" would
@ leave a dynamic relocation in the image, and the build refuses those.
        .syntax unified
        .arm
        .section .head, "ax"

        .global __image_base
        .hidden __image_base
__image_base:

@ boot_header -----------------------------------------------------------------
        .global boot_header
        .hidden boot_header
boot_header:
        @ eor r5, r5, #0x4d000 twice: the first two bytes are "MZ", the
        @ DOS signature of a PE file, and r5 ends up unchanged.
        .long   0xe2255a4d
        .long   0xe2255a4d
        .rept   6
        mov     r0, r0                  @ no operation (0xe1a00000)
        .endr
        b       boot_main               @ offset 0x20: into the start-up path at 0x1000
        .long   0x016f2818              @ 0x24 boot-image magic
        .long   0                       @ 0x28 load address: none, runs anywhere
        .long   image_end - __image_base            @ 0x2c end of the loadable image
        .long   0x04030201              @ 0x30 byte-order word
        .long   0x45454545              @ 0x34 the next word locates the extension table
        .long   extension_table - __image_base      @ 0x38
        .long   pe_header - __image_base            @ 0x3c e_lfanew

@ PE signature and COFF file header -------------------------------------------
pe_header:
        .ascii  "PE\0\0"
        .short  0x01c2                  @ Machine: IMAGE_FILE_MACHINE_THUMB (what UEFI wants of 32-bit ARM)
        .short  2                       @ NumberOfSections
        .long   0                       @ TimeDateStamp
        .long   0                       @ PointerToSymbolTable
        .long   0                       @ NumberOfSymbols
        .short  optional_header_end - optional_header   @ SizeOfOptionalHeader (0x90)
        @ EXECUTABLE_IMAGE | LINE_NUMS_STRIPPED | 32BIT_MACHINE | DEBUG_STRIPPED;
        @ RELOCS_STRIPPED stays clear: the firmware may load the image anywhere.
        .short  0x0306                  @ Characteristics

@ Optional header (PE32) ------------------------------------------------------
optional_header:
        .short  0x010b                  @ Magic: PE32
        .byte   2, 20                   @ linker version 2.20
        .long   __pe_code_size - __image_base           @ SizeOfCode
        .long   __pe_data_vsize - __image_base          @ SizeOfInitializedData
        .long   0                       @ SizeOfUninitializedData
        .long   uefi_image_entry - __image_base         @ AddressOfEntryPoint
        .long   code_start - __image_base               @ BaseOfCode
        .long   code_end - __image_base                 @ BaseOfData
        .long   0                       @ ImageBase
        .long   0x1000                  @ SectionAlignment
        .long   0x200                   @ FileAlignment
        .short  0, 0                    @ operating-system version
        .short  1, 0                    @ image version 1.0
        .short  0, 0                    @ subsystem version
        .long   0                       @ Win32VersionValue
        .long   __pe_image_size - __image_base          @ SizeOfImage
        .long   code_start - __image_base               @ SizeOfHeaders
        .long   0                       @ CheckSum
        .short  10                      @ Subsystem: IMAGE_SUBSYSTEM_EFI_APPLICATION
        .short  0                       @ DllCharacteristics
        .long   0, 0, 0, 0              @ stack and heap reserve and commit
        .long   0                       @ LoaderFlags
        .long   (optional_header_end - data_directories) / 8   @ NumberOfRvaAndSizes
data_directories:
        @ export, import, resource, exception, certificate, base relocation:
        @ all empty. There are no base relocations: the code is
        @ position-independent and the start-up path corrects its own
        @ address table.
        .rept   6
        .long   0, 0
        .endr
optional_header_end:

@ Section table ---------------------------------------------------------------
        .ascii  ".text\0\0\0"
        .long   __pe_code_size - __image_base           @ VirtualSize
        .long   code_start - __image_base               @ VirtualAddress
        .long   __pe_code_size - __image_base           @ SizeOfRawData
        .long   code_start - __image_base               @ PointerToRawData
        .long   0, 0                    @ relocations, line numbers
        .short  0, 0
        .long   0x60000020              @ CNT_CODE | MEM_EXECUTE | MEM_READ

        .ascii  ".data\0\0\0"
        .long   __pe_data_vsize - __image_base          @ VirtualSize: file part, zero-initialised data, stack
        .long   code_end - __image_base                 @ VirtualAddress
        .long   __pe_data_file_size - __image_base      @ SizeOfRawData
        .long   code_end - __image_base                 @ PointerToRawData
        .long   0, 0
        .short  0, 0
        .long   0xc0000040              @ CNT_INITIALIZED_DATA | MEM_READ | MEM_WRITE

        @ Two no-operation words after the section table.
        .long   0xe320f000
        .long   0xe320f000
