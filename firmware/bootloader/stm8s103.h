/*
 * The few STM8S103F3 registers the bootloader touches (reference manual
 * RM0016). Declared at their addresses, so that SDCC addresses them
 * directly.
 */
#ifndef STM8S103_H
#define STM8S103_H

#include <stdint.h>

/* UART1: PD5 = TX, PD6 = RX. */
static volatile __at(0x5230) uint8_t UART1_SR;
static volatile __at(0x5231) uint8_t UART1_DR;
static volatile __at(0x5232) uint8_t UART1_BRR1;
static volatile __at(0x5233) uint8_t UART1_BRR2;
static volatile __at(0x5235) uint8_t UART1_CR2;
static volatile __at(0x5236) uint8_t UART1_CR3;

#define UART_SR_TC   0x40u  /* the last character has left the shift register */
#define UART_SR_RXNE 0x20u  /* a received character waits in DR */
#define UART_CR2_TEN 0x08u
#define UART_CR2_REN 0x04u
#define UART_CR3_STOP_2 0x20u  /* two stop bits */

/* Flash program memory interface (FLASH_CR2/NCR2 and the end of
 * programming are handled in programming.s). */
static volatile __at(0x505F) uint8_t FLASH_IAPSR;  /* 0 locks the memory again */
static volatile __at(0x5062) uint8_t FLASH_PUKR;

#define FLASH_CR2_PRG  0x01u  /* standard block programming: erase, then write 64 bytes */
#define FLASH_CR2_WPRG 0x40u  /* word programming: 4 bytes, erased first */

/* The program memory unlock keys, in the order they must be written. */
#define FLASH_PUKR_KEY1 0x56u
#define FLASH_PUKR_KEY2 0xAEu

#endif
