; The serial bootloader of stm8_corvex for the STM8S103F3, version 2 of the
; conversation (doc/conversation.md). It owns the reset vector at 0x8000 and
; the flash from 0x9E40 to 0x9FFF, the last word of which is the entry word:
; the application's reset vector as the board stores it, [82, n, hi, lo].
;
; The chip runs at its reset clock (HSI/8 = 2 MHz) and the clock is never
; changed. After the reset, the few instructions in flash (area CODE) set up
; UART1 and copy everything else (area RAMCODE) to RAM from 0x0100, where it
; runs: the flash cannot be read while it is being written, and with all of
; the code in RAM nothing can reach back into the flash while it is busy.
; Inside the copy every call and jump is relative or names a RAM address
; (`ram + (label - r_start)`); the firmware tests check the listing for it.
;
; Every wait counts calls of `kick`, which refreshes both watchdogs and, with
; its nested calls, takes 66 cycles: it is the clock of every bound. The
; arithmetic of the bounds is in README.md.
	.module bootloader

UART1_SR    = 0x5230
UART1_DR    = 0x5231
UART1_BRR1  = 0x5232
UART1_BRR2  = 0x5233
UART1_CR2   = 0x5235
UART1_CR4   = 0x5237	; CR4, CR5, GTR, PSCR: four bytes that stay 0 here
FLASH_CR2   = 0x505b
FLASH_NCR2  = 0x505c
FLASH_IAPSR = 0x505f
FLASH_PUKR  = 0x5062
IWDG_KR     = 0x50e0
WWDG_CR     = 0x50d1
OPT_UBC     = 0x4801	; user boot code size: 0 leaves the whole flash writable
ENTRY       = 0x9ffc	; the entry word

ACK = 0x06
NAK = 0x15

; Bounds, in rounds of the receive loop (`get`: a call of `kick` and a look
; at RXNE, 72 cycles by PM0044's table, 36 us at 2 MHz; the simulator counts
; 148). Each bound holds at the fewest cycles; see README.md.
WINDOW = 27800		; 1.0 s: listening, before a head byte, a count, a block, `67`
GAP    = 2780		; 100 ms: between two bytes of a block, and the quiet before `15`

; RAM. The stack grows down from the top (0x03FF) and never meets the copy.
buf  = 0x00		; a block: 64 data bytes, then its check, low byte first
k    = 0x42		; the block index
head = 0xfc		; the head bytes h0..h3, h1 replaced by the count n: the entry to be. Ends at 0x100.
ram  = 0x100		; where RAMCODE runs

	.area RESET_VECTOR (ABS)
	.org 0x8000
	int boot		; never erased or written by the bootloader

	.area APP_ENTRY (ABS)
	.org ENTRY
	.db 0, 0, 0, 0		; no application

	.area HOME
	.area CODE

; UART1: 57600 baud from 2 MHz (divider 35, 57143 baud, 0.8 % slow; BRR2
; first, as BRR1 takes both), 8 data bits, no parity, two stop bits,
; transmitter and receiver on. Then the copy to RAM.
boot:
	mov UART1_BRR2,#0x03
	mov UART1_BRR1,#0x02
	ldw x,#0x0c20
	ldw UART1_CR2,x		; CR2 = TEN|REN, CR3 = two stop bits
	ldw x,#l_RAMCODE
b_copy:
	ld a,(s_RAMCODE-1,x)
	ld (ram-1,x),a
	decw x
	jrne b_copy
	jp ram + (listen - r_start)

; ---------------------------------------------------------------------------
; Everything below runs from RAM. The order of the pieces keeps the relative
; calls in reach; it is not the order of the conversation.
	.area RAMCODE

r_start:

; "CVXB", version 2, then the status: 06 when the application area is
; writable, 57 when the UBC option byte protects any of it. Returns the
; status in A.
signature:
	ldw x,#ram + (sig - r_start)
s_next:
	ld a,(x)
	call ram + (send - r_start)
	incw x
	cp a,#0x02		; the version ends the signature
	jrne s_next
	ld a,OPT_UBC
	jreq s_status
	ld a,#0x51
s_status:
	add a,#0x06
	jp ram + (send - r_start)
sig:	.db 0x43, 0x56, 0x58, 0x42, 0x02

; Listening: 1 s for `75` (upload) or `69` (identify); any other byte is
; ignored without restarting the window (the count lives in Y). Then a
; stored program starts; without one the board listens again.
listen:
	ldw y,#WINDOW
l_next:
	callr get
	jrnc l_over
	cp a,#0x75
	jreq upload
	cp a,#0x69
	jrne l_next
identify:
	callr signature
	callr stored
	jreq i_count
	clr a			; B = 0: no program
i_count:
	call ram + (crc_area_b - r_start)
	jra listen		; a new window

; The entry word into `head` (the CRC routines read the head bytes there).
; Z set when it holds a program (it begins with 82); A is then its block
; count.
stored:
	ldw x,ENTRY+2
	ldw head+2,x
	ldw x,ENTRY
	ldw head,x
	ld a,xh
	cp a,#0x82
	ld a,xl			; keeps the flags
	ret

; ---------------------------------------------------------------------------
; The upload. Every wait is 1 s except inside a block; silence ends the
; upload where it is and the board listens again.
upload:
	call ram + (send_ack - r_start)
	ldw x,#head
u_head:
	callr get1s
	jrnc u_quit
	ld (x),a
	incw x
	ld a,xl
	tnz a			; a register load leaves the flags alone
	jrne u_head		; head ends at 0x100
	callr get1s
	jrnc u_quit
	ld head+1,a		; n: the entry and every check from here on
	dec a
	cp a,#121
	jrnc u_quit		; 1..121 only, silently
	callr signature
	srl a
	jrc u_quit		; 57: protected, nothing touched, back to listening
	; The host pauses 25 ms now: unlock, and erase the old entry (four
	; zero bytes) before the first block comes.
	mov FLASH_PUKR,#0x56
	mov FLASH_PUKR,#0xae
	ldw y,#UART1_CR4
	call ram + (prog_entry - r_start)
	clr k
u_block:
	clrw x
	callr get1s
	jrnc u_quit		; 1 s of silence before a block ends the upload
u_byte:
	jrnc u_nak
	ld (x),a
	incw x
	cpw x,#66
	jreq u_full
	callr get_gap
	jra u_byte

l_over:
	callr stored
	jrne listen
	jra go

u_quit:
	jra listen

; A byte within Y rounds: C set and the byte in A, or C clear when the
; rounds ran out. get1s waits 1 s, get_gap 100 ms.
get_gap:
	ldw y,#GAP
	jra get
get1s:
	ldw y,#WINDOW
get:
	callr kick
	btjt UART1_SR,#5,g_got	; RXNE; btjt leaves the bit in C
	decw y
	jrne get
	ret
g_got:
	ld a,UART1_DR
	ret

; Answers. send returns once the byte has left the line (TC), so the UART
; can be switched off right after the last one.
send_nak:
	ld a,#NAK
	.db 0xa3		; cpw x,#: skips the next load
send_ack:
	ld a,#ACK
send:
	ld UART1_DR,a
s_wait:
	btjf UART1_SR,#6,s_wait
	ret

; A gap of 100 ms inside a block ends the attempt, a bad check waits for
; 100 ms of quiet: either way `15` once the line has been quiet for 100 ms,
; then the same block again.
u_nak:
	callr get_gap
	jrc u_nak
	callr send_nak
	jra u_block

; 66 bytes in: written, then checked over the flash as written.
u_full:
	ld a,k
	ldw x,#64
	mul x,a			; the block's offset in the area
	pushw x			; for the check
	clrw y
	cp a,#1			; C set for block 0 only: word by word
	jrnc u_whole
	; Block 0: its first word is the bootloader's own reset vector and is
	; left alone; the other 60 bytes are written as 15 words. The other
	; blocks are written whole.
	ld a,#4
	ld xl,a
	ld yl,a
u_whole:
	call ram + (prog - r_start)
	; CRC-16 over the block: the flash from its offset, with block 0's
	; first four bytes taken from `head`.
	clrw x
	popw y
	ld a,#1
	callr crc_blocks
	cplw x
	swapw x			; the check came low byte first
	cpw x,buf+64
	jrne u_nak
	callr send_ack
	inc k
	ld a,k
	cp a,head+1
	jrne u_block
	; All blocks in: the area CRC over h0 n h2 h3 and the flash, then 1 s
	; for `67` (another byte starts the second again).
	callr crc_area
u_go:
	callr get1s
	jrnc u_quit
	cp a,#0x67
	jrne u_go
	; The entry word, written last: from here on the new program is stored.
	ldw y,#head
	callr prog_entry
	call ram + (stored - r_start)
	jrne u_nak		; not written: `15` once quiet, then listening
	callr send_ack

; The hand-over: UART1 off and as the reset left it (CR2, CR3, BRR1, BRR2
; = 0), the program memory locked again (PUL written 0: after an upload a
; stray write of the application must not reprogram the flash), a last
; refresh, and into the application through the entry's 16-bit address
; (`stored` has just copied it to head; pushed, then `ret` at the end of
; kick). The stack is where the reset put it: nothing of the bootloader is
; left on it.
go:
	clrw x
	ldw UART1_CR2,x
	ldw UART1_BRR1,x
	bres FLASH_IAPSR,#1
	ldw x,head+2
	pushw x

; Refreshes the independent watchdog (key AA) and the window watchdog
; (counter 7F; its window register keeps its reset value 7F, so a refresh
; is allowed at any time). The three nested calls make it last 66 cycles:
; every bound counts its calls.
kick:
	mov IWDG_KR,#0xaa
	mov WWDG_CR,#0x7f
	callr k_1
k_1:	callr k_2
k_2:	callr k_3
k_3:	ret

; The CRC of A blocks of the application area, head bytes from `head`,
; sent low byte first (crc_area_b sends A, the block count, before it).
crc_area_b:
	callr send
crc_area:
	clrw x
	clrw y
	callr crc_blocks
	cplw x
	ld a,xl
	callr send
	ld a,xh
	jra send

; CRC over A blocks of the application area into X, from offset Y (0 is
; 0x8000); the first four bytes (the bootloader's vector in flash) are read
; from `head` instead. Offsets, not addresses: an indexed address is not
; taken modulo 64 KiB, so head cannot be reached as 0x8000 + a negative
; offset.
crc_blocks:
	tnz a
	jreq cbk_done
	push a
cbk_next:
	ld a,xl
	xor a,(0x8000,y)
	cpw y,#4
	jrnc cbk_byte
	ld a,xl
	xor a,(head,y)
cbk_byte:
	ld xl,a
	callr crc_shift
	incw y
	ld a,yl
	and a,#63
	jrne cbk_next
	dec (1,sp)
	jrne cbk_next
	pop a
cbk_done:
	ret

; Eight steps of the CRC register X (reflected polynomial 8408, kept
; complemented, so it starts at 0 and `scf` shifts in the ones); the byte is
; already in XL.
crc_shift:
	callr kick
	push #8
cs_bit:
	scf
	rrcw x
	jrc cs_next
	ld a,xh
	xor a,#0x84
	ld xh,a
	ld a,xl
	xor a,#0x08
	ld xl,a
cs_next:
	dec (1,sp)
	jrne cs_bit
	pop a
	ret

; Programming from (Y) to the offset X of the area (0 is 0x8000), until
; X is 64-aligned. C set: word after word (the entry word from prog_entry,
; block 0's 60 bytes); C clear: the whole block as one operation. Each
; operation: CR2 (WPRG or PRG) then its complement NCR2, the bytes (the
; last one starts the erase and write), then the wait for EOP, bounded by
; 256 rounds of kick (9.1 ms; the datasheet gives 6.6 ms at most for a word
; and for a block). Nothing on the way to the last byte touches C (loads,
; incw, and, xor); the wait does, so the next word sets it again.
prog_entry:
	ldw x,#ENTRY - 0x8000
	scf
prog:
	ld a,#0x01		; PRG: a block
	jrnc p_mode
	ld a,#0x40		; WPRG: a word
p_mode:
	ld FLASH_CR2,a
	xor a,#0xff		; not cpl, which sets C
	ld FLASH_NCR2,a
p_copy:
	ld a,(y)
	ld (0x8000,x),a
	incw x
	incw y
	ld a,xl
	jrnc p_block
	and a,#3
p_block:
	and a,#63
	jrne p_copy		; leaves A = 0: 256 rounds below
p_wait:
	callr kick
	btjt FLASH_IAPSR,#2,p_done	; EOP, cleared by this read
	dec a
	jrne p_wait
p_done:
	ld a,xl
	and a,#63
	scf			; only words come back
	jrne prog
	ret
