/*
 * Says "hello, world" on UART1 of an STM8S103 (57600 baud, 8 data bits, no
 * parity, two stop bits: the line the bootloader uses, so the same adapter
 * and terminal show it) about ten times a second, and toggles the LED on
 * PB5 with each line. Built for the application area at 0x8000 that the
 * bootloader hands control to:
 *
 *   sdcc -mstm8 --std-c99 --out-fmt-ihx hello.c
 */
#include <stdint.h>

#define PB_ODR     (*(volatile uint8_t *)0x5005)
#define PB_DDR     (*(volatile uint8_t *)0x5007)
#define PB_CR1     (*(volatile uint8_t *)0x5008)
#define UART1_SR   (*(volatile uint8_t *)0x5230)
#define UART1_DR   (*(volatile uint8_t *)0x5231)
#define UART1_BRR1 (*(volatile uint8_t *)0x5232)
#define UART1_BRR2 (*(volatile uint8_t *)0x5233)
#define UART1_CR2  (*(volatile uint8_t *)0x5235)
#define UART1_CR3  (*(volatile uint8_t *)0x5236)

#define LED_BIT   (1u << 5)
#define SR_TC     0x40u
#define CR2_TEN   0x08u
#define CR3_STOP2 0x20u

static const char greeting[] = "hello, world\r\n";

static void delay(uint16_t n)
{
    while (n--) {
        __asm__("nop");
    }
}

void main(void)
{
    const char *c;

    /* The reset clock, 2 MHz: 2000000 / 35 = 57143 baud. */
    UART1_BRR2 = 0x03;
    UART1_BRR1 = 0x02;
    UART1_CR3 = CR3_STOP2;
    UART1_CR2 = CR2_TEN;
    PB_DDR |= LED_BIT;
    PB_CR1 |= LED_BIT;
    for (;;) {
        for (c = greeting; *c != '\0'; c++) {
            while (!(UART1_SR & SR_TC))
                ;
            UART1_DR = (uint8_t)*c;
        }
        PB_ODR ^= LED_BIT;
        delay(25000);
    }
}
