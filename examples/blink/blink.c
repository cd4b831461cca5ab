/*
 * Blinks the LED on PB5 of an STM8S103 board. Built for the application area
 * at 0x8000 that the bootloader hands control to:
 *
 *   sdcc -mstm8 --std-c99 --out-fmt-ihx blink.c
 */
#include <stdint.h>

#define PB_ODR (*(volatile uint8_t *)0x5005)
#define PB_DDR (*(volatile uint8_t *)0x5007)
#define PB_CR1 (*(volatile uint8_t *)0x5008)

#define LED_BIT (1u << 5)

static void delay(uint16_t n)
{
    while (n--) {
        __asm__("nop");
    }
}

void main(void)
{
    PB_DDR |= LED_BIT;  /* output */
    PB_CR1 |= LED_BIT;  /* push-pull */
    for (;;) {
        PB_ODR ^= LED_BIT;
        delay(30000);
    }
}
