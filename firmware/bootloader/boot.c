/*
 * The serial bootloader of stm8_corvex, for the STM8S103F3 at its reset
 * clock (HSI/8 = 2 MHz). It owns the reset vector and 0x9E40..0x9FFF.
 *
 * After a reset it listens on UART1 (57600 baud, 8N2) for the command byte
 * for about one second. Without it, a valid stored application entry is
 * taken; without one, it listens for ever. The conversation and every pause
 * in it are described in README.md.
 */
#include <stdint.h>

#include "layout.h"
#include "programming.h"
#include "stm8s103.h"
#include "timing.h"

struct block block;
static struct entry head;     /* the application's reset entry, from the handshake */
static uint16_t rounds_left;  /* what is left of the current wait */

#define WORD(address) (*(uint16_t *)(address))

/* True when a received byte waits in UART1_DR before the current wait runs
 * out. The count of rounds survives the call; a round is shorter than one
 * character on the line, so even a stream of ignored bytes cannot hold the
 * listening window open for long. */
static uint8_t byte_arrived(void)
{
    do {
        uint16_t polls = POLLS_PER_ROUND;
        do
            if (UART1_SR & UART_SR_RXNE)
                return 1;
        while (--polls);
    } while (--rounds_left);
    return 0;
}

/* `count` bytes of the conversation into `to`. A host silent for longer
 * than BYTE_WAIT_ROUNDS ends the upload. */
static void receive(uint8_t *to, uint8_t count)
{
    do {
        rounds_left = BYTE_WAIT_ROUNDS;
        if (!byte_arrived())
            give_up();
        *to++ = UART1_DR;
    } while (--count);
}

/* Waits for TC rather than TXE: the byte before has left the line, so the
 * next one never waits behind it. */
static void send(uint8_t value)
{
    while (!(UART1_SR & UART_SR_TC))
        ;
    UART1_DR = value;
}

/* A block (FLASH_CR2_PRG) or the entry word (FLASH_CR2_WPRG) from `block`
 * into the flash at `to`. A write that failed or was refused ends the
 * upload unanswered. */
static void write_flash(uint8_t *to, uint8_t mode)
{
    if (!program_from_ram(to, mode))
        give_up();
}

/* One upload, from the answer to the command byte to the answer to the last
 * block. Any refusal, silence or failed write leaves through give_up(): the
 * host then sees no answer and reports it. */
static void upload(void)
{
    static uint8_t blocks;
    static uint8_t *to;

    send(ANSWER_BYTE);
    receive((uint8_t *)&head, 4);

    /* The host now pauses 25 ms: time for what is slow. From here on the
     * old application is not started again until a new one is complete. */
    FLASH_PUKR = FLASH_PUKR_KEY1;
    FLASH_PUKR = FLASH_PUKR_KEY2;
    copy_programming_routine();
    block.entry.high = 0;  /* no INT: no application */
    write_flash((uint8_t *)ENTRY_ADDRESS, FLASH_CR2_WPRG);

    receive(&blocks, 1);
    if ((uint8_t)(blocks - 1u) >= MAX_BLOCKS)
        give_up();
    /* The signature: "CVXB" and the version of this conversation. The host
     * then sends each block in one write. */
    send(0x43);
    send(0x56);
    send(0x58);
    send(0x42);
    send(0x01);

    to = (uint8_t *)APP_START;
    for (;;) {
        receive((uint8_t *)&block, BLOCK_SIZE);
        if (to == (uint8_t *)APP_START) {
            /* Our own reset vector stays. */
            block.entry.high = WORD(APP_START);
            block.entry.low = WORD(APP_START + 2u);
        }
        write_flash(to, FLASH_CR2_PRG);
        if (--blocks == 0)
            break;
        send(ANSWER_BYTE);
        to += BLOCK_SIZE;
    }
    block.entry.high = head.high;
    block.entry.low = head.low;
    write_flash((uint8_t *)ENTRY_ADDRESS, FLASH_CR2_WPRG);
    send(ANSWER_BYTE);
}

/* Listens for the command byte, with the program memory locked; entered
 * from boot() and again after each upload (give_up). */
void listen(void)
{
    FLASH_IAPSR = 0;
    for (;;) {
        rounds_left = LISTEN_ROUNDS;
        while (byte_arrived()) {
            if (UART1_DR == COMMAND_BYTE) {
                upload();
                give_up();
            }
        }
        /* An INT to an address inside the application area. */
        if (WORD(ENTRY_ADDRESS) == (INT_OPCODE << 8) &&
            (uint16_t)(WORD(ENTRY_ADDRESS + 2u) - APP_START) < APP_BYTES) {
            /* UART1 back to its reset state: the application finds the
             * chip as a reset leaves it (the clock was never changed). */
            UART1_CR2 = 0;
            (void)UART1_SR;  /* SR, then DR: clears RXNE, IDLE and the error flags */
            (void)UART1_DR;
            UART1_CR3 = 0;
            UART1_BRR2 = 0;
            UART1_BRR1 = 0;
            start_application();
        }
    }
}

/* Entered from the reset vector. */
void boot(void)
{
    UART1_BRR2 = UART_BRR2_57600;
    UART1_BRR1 = UART_BRR1_57600;
    UART1_CR3 = UART_CR3_STOP_2;
    UART1_CR2 = UART_CR2_TEN | UART_CR2_REN;
    listen();
}
