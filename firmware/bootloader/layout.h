/*
 * Where things live in the STM8S103F3's 8 KiB of flash (0x8000..0x9FFF,
 * 64-byte blocks) and what the upload conversation with the host carries.
 */
#ifndef LAYOUT_H
#define LAYOUT_H

/* The application owns 0x8000..0x9E3F (121 blocks) except the reset vector
 * at 0x8000..0x8003, which always points at the bootloader. */
#define APP_START      0x8000u
#define APP_BYTES      0x1E40u
#define BLOCK_SIZE     64u
#define MAX_BLOCKS     121u

/* The application's own reset entry (an INT instruction: 0x82 and a 24-bit
 * address), kept in the last flash word; the bootloader jumps through it. */
#define ENTRY_ADDRESS  0x9FFCu
#define INT_OPCODE     0x82u

/* The conversation. */
#define COMMAND_BYTE   0x75u  /* host: "upload"; anything else is ignored while listening */
#define ANSWER_BYTE    0x06u  /* the answer to the command byte and to each block written */

#endif
