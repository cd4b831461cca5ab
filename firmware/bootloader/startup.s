; The few pieces of the bootloader that C cannot say: the reset vector,
; the entry word, the RAM copy of the programming routine and the jump into
; the application.
	.module startup

	.globl	_boot
	.globl	_ram_routine
	.globl	_copy_programming_routine
	.globl	_start_application
	.globl	_give_up
	.globl	_listen

; The chip always starts here, in the bootloader.
	.area	RESET_VECTOR (ABS)
	.org	0x8000
	int	_boot

; The application's reset entry: an INT instruction (0x82 and a 24-bit
; address), written at the end of each upload. Zero here: no application.
	.area	APP_ENTRY (ABS)
	.org	0x9ffc
	.db	0x00, 0x00, 0x00, 0x00

; Room in RAM for the programming routine (area RAMCODE in flash). The
; firmware tests check that the routine (l_RAMCODE in the map) fits.
	ram_routine_room == 64
	.area	DATA
_ram_routine:
	.ds	ram_routine_room

	.area	CODE

_copy_programming_routine:
	ldw	x, #l_RAMCODE
00001$:
	ld	a, (s_RAMCODE - 1, x)
	ld	(_ram_routine - 1, x), a
	decw	x
	jrne	00001$
	ret

; The stack pointer as a reset leaves it (top of the 1 KiB of RAM), then
; through the 24-bit address of the stored INT entry.
_start_application:
	ldw	x, #0x03ff
	ldw	sp, x
	jpf	[0x9ffd]

; An upload ends wherever it is: the stack as after a reset, then back to
; listening.
_give_up:
	ldw	x, #0x03ff
	ldw	sp, x
	jp	_listen
