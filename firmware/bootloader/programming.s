; The programming routine. It is copied into RAM (copy_programming_routine)
; and runs only there: while a block or word is being written the program
; memory cannot be read, so not one instruction may come from flash until
; the end of programming. Hence no calls, and only relative jumps: the copy
; runs wherever it lands (the firmware tests check the listing).
;
;   uint8_t programming_routine(uint8_t *to, uint8_t mode)
;
; X = to, A = mode: FLASH_CR2_PRG for a block (64 bytes, erased first) or
; FLASH_CR2_WPRG for a word (4 bytes, erased first). Writes that many bytes
; of `block` to `to`, waits with a bound for the end of programming, reads
; the flash back and returns in A: 1 when it holds what was sent. A write
; that failed, or was refused (a protected page), shows there.
	.module programming

	.globl	_block
	.globl	_programming_routine

	FLASH_CR2 = 0x505b
	FLASH_NCR2 = 0x505c
	FLASH_IAPSR = 0x505f
	IAPSR_EOP = 2
	CR2_WPRG = 0x40

	; The bound on the wait for EOP: 2800 rounds of 5 cycles (btjt 2,
	; decw 1, jrne 2) at 2 MHz, 7 ms, against the datasheet's 6.6 ms at
	; most for an erase and a write (6 ms typical). When it runs out, the
	; read-back decides. The simulator counts 14 cycles a round and never
	; raises EOP: 19.6 ms there, so even the erase of the entry word fits
	; the host's 25 ms pause after the head bytes.
	END_OF_PROGRAMMING_ROUNDS = 2800

	.area	RAMCODE

_programming_routine:
	ld	FLASH_CR2, a
	cpl	a
	ld	FLASH_NCR2, a		; the complement, as the flash demands
	push	#64			; the byte count: 64 for a block ...
	cp	a, #~CR2_WPRG
	jrne	counted
	ld	a, #4			; ... and 4 for a word
	ld	(1, sp), a
counted:
	ldw	y, #_block
copy:
	ld	a, (y)
	ld	(x), a			; the last byte starts the erase and the write
	incw	x
	incw	y
	dec	(1, sp)
	jrne	copy
	pop	a
	pushw	x
	ldw	x, #END_OF_PROGRAMMING_ROUNDS
wait:
	btjt	FLASH_IAPSR, #IAPSR_EOP, written	; reading clears EOP
	decw	x
	jrne	wait
written:
	popw	x
check:
	decw	x
	decw	y
	ld	a, (x)
	cp	a, (y)
	jrne	differs
	cpw	y, #_block
	jrne	check
	ld	a, #1
	ret
differs:
	clr	a
	ret
