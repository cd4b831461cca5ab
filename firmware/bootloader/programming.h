/*
 * Flash programming. Block and word programming of the program memory must
 * run from RAM: the flash cannot be read while it is being written.
 */
#ifndef PROGRAMMING_H
#define PROGRAMMING_H

#include <stdint.h>

/* A reset entry: an INT instruction (0x82 and a 24-bit address). */
struct entry {
    uint16_t high;  /* 0x82, bits 23..16 of the address */
    uint16_t low;   /* bits 15..0 */
};

/* The bytes to write: a block from the host, or an entry word. */
struct block {
    struct entry entry;
    uint8_t rest[60];
};
extern struct block block;

/* Copies program_from_ram's code from flash into RAM (startup.s). */
void copy_programming_routine(void);

/* Writes a block (mode FLASH_CR2_PRG: 64 bytes) or a word (FLASH_CR2_WPRG:
 * 4 bytes) from `block` to `to`, waits with a bound for the end of
 * programming and reads the flash back. Returns 1 when it holds what was
 * sent: a failed write, or one refused (a protected page), shows there. Its
 * code (programming.s) is position independent and only ever runs from its
 * copy in ram_routine. */
uint8_t programming_routine(uint8_t *to, uint8_t mode);
typedef uint8_t (*programming_call)(uint8_t *to, uint8_t mode);
extern uint8_t ram_routine[];
#define program_from_ram ((programming_call)ram_routine)

/* Leaves the bootloader: the stack as after a reset, then through the stored
 * entry (startup.s). */
_Noreturn void start_application(void);

/* Ends an upload from any depth: the stack as after a reset, then back to
 * listen(). The UART stays as it is: the last answer may still be on its
 * way out (startup.s). */
_Noreturn void give_up(void);

/* Locks the program memory and listens for the command byte (boot.c). */
_Noreturn void listen(void);

#endif
