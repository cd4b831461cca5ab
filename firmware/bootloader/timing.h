/*
 * The bootloader's sense of time: it runs at the reset clock (HSI/8 =
 * 2 MHz) and counts rounds of its receive loop (boot.c: byte_arrived), one
 * round being POLLS_PER_ROUND looks at UART1_SR plus the count: 187 cycles,
 * 93.5 us. A round is shorter than a character on the line (191 us at 57600
 * baud, 8N2), so a stream of ignored bytes cannot hold a wait open for long.
 * The firmware tests measure the listening window in the simulator.
 */
#ifndef TIMING_H
#define TIMING_H

/* 57600 baud from 2 MHz: UART_DIV = 2000000 / 57600 = 34.7 -> 35 (0x0023),
 * 57143 baud, 0.8 % slow, well inside what two stop bits tolerate. BRR2
 * holds DIV[15:12] and DIV[3:0], BRR1 DIV[11:4]; BRR2 is written first. */
#define UART_BRR2_57600 0x03u
#define UART_BRR1_57600 0x02u

#define POLLS_PER_ROUND 20u

/* The listening window after a reset: 10700 rounds, 1.0 s. The tool's
 * command byte comes at most about 450 ms after the reset edge the board
 * reacts to (its pulse has edges at 150, 300, 450 and 600 ms and the byte
 * follows the last one; which edge resets the chip depends on the wired
 * line and the adapter's polarity), so 1.0 s leaves more than half a second
 * of margin, and a board without a host starts its application one second
 * after power-up. */
#define LISTEN_ROUNDS 10700u

/* How long the host may stay silent inside an upload before the bootloader
 * gives up and listens again: also 1.0 s. The host's longest pause is 25 ms
 * (after the fourth head byte); a block answer is waited for by the host,
 * not by us. */
#define BYTE_WAIT_ROUNDS 10700u

#endif
