; The resident loader of stm8_corvex for the STM8S103F3, version 3 of the
; conversation (doc/conversation.md). It owns the reset vector at 0x8000 and
; the flash from 0x9E40 to 0x9FFF, the last word of which is the entry word:
; the application's reset vector as the stage stores it, [82, n, hi, lo].
;
; It never erases or writes the flash and never touches the option bytes:
; it listens for 1 s after the reset, takes the handshake, and loads the
; stage that the host sends into RAM from 0x0100, checking its CRC-16 as the
; bytes arrive; the stage does the writing. So it runs from the flash where
; it lies, at the reset clock (HSI/8 = 2 MHz), and changes nothing but UART1,
; which it leaves as the reset did before it starts a program. Its hand-over
; serves the stage too.
;
; Every wait counts calls of `kick`, which refreshes both watchdogs and, with
; its nested calls, takes 66 cycles: the clock of every bound. The count of
; the listening window lives in Y from the reset to the status and nothing
; restarts it. The arithmetic is in README.md.
;
; RAM while it runs (the stage finds h0 n h2 h3 at 0x00FC):
;   0x00F7        tries: stage sends left
;   0x00F8..F9    the CRC register, high byte first (as ldw keeps it)
;   0x00FA..FB    one past the stage's last check byte
;   0x00FC..FF    h0 n h2 h3: the entry to be stored (n in place of h1)
;   0x0100..03F1  the stage (L <= 752 bytes), then its two check bytes
;   0x03F6..03FF  the stack: 10 bytes at most (get, kick and its nested calls)
	.module resident

UART1_SR    = 0x5230
UART1_DR    = 0x5231
UART1_BRR1  = 0x5232
UART1_BRR2  = 0x5233
UART1_CR2   = 0x5235
CLK_CKDIVR  = 0x50c6
TIM2_CR1    = 0x5300
TIM2_SR1    = 0x5304
TIM2_EGR    = 0x5306
TIM2_PSCR   = 0x530e
FLASH_IAPSR = 0x505f
IWDG_KR     = 0x50e0
WWDG_CR     = 0x50d1
OPT_UBC     = 0x4801	; user boot code size: 0 leaves the whole flash writable
ENTRY       = 0x9ffc	; the entry word
STAGE       = 0x0100	; where the stage is loaded and started
STAGE_MAX   = 752	; its longest length: 0x0100..0x03EF, below the stack

ACK = 0x06
NAK = 0x15

; Bounds, in rounds of the receive loop (`get`: a call of `kick` and a look
; at RXNE, 72 cycles by PM0044's table, 36 us at 2 MHz). Each bound holds at
; the fewest cycles the chip can take; see README.md.
WINDOW = 27800		; 1.0 s: the listening window; the silence before each stage byte
GAP    = 2780		; 100 ms: the quiet before `15`

tries    = 0xf7
crc      = 0xf8
stage_end = 0xfa
head     = 0xfc

	.area RESET_VECTOR (ABS)
	.org 0x8000
	int boot		; never erased or written

	.area APP_ENTRY (ABS)
	.org ENTRY
	.db 0, 0, 0, 0		; no application

	.area HOME
	.area CODE

; The first two routines lie at fixed addresses because the stage calls
; them too, for its start command: `sane` at 0x9E40 and `go` right after it
; (see README.md, "The stage and the resident loader").
;
; sane: C clear when the entry word reads back sane (82, n in 1..121, the
; address inside those n blocks); X is the address.
sane:
	ldw x,ENTRY		; XH = 82?, XL = n
	ld a,xh
	cp a,#0x82
	jrne s_no
	ld a,xl
	dec a
	cp a,#121
	jrnc s_no
	inc a
	ldw x,#64
	mul x,a
	addw x,#0x8000		; one past the n blocks
	cpw x,ENTRY+2
	jrule s_no		; the address is not below it
	ldw x,ENTRY+2
	cpw x,#0x8000		; C set below the flash
	ret
s_no:
	scf
	ret

; go: the hand-over to X. Everything a loader may have changed goes back to
; its reset state: TIM2 (the stage's clock: stopped, prescaler 0 taken by an
; update event, which also clears the count, and its flag cleared), the
; clock (HSI/8), the program memory locked (PUL cleared), UART1 (SR then DR
; read: no byte and no error flag pending; CR2, CR3, BRR1, BRR2 = 0); both
; watchdogs refreshed; then the jump. The caller leaves the stack pointer at
; its reset value. After the window only UART1 differs from the reset
; state; the rest is written all the same.
go:
	clr TIM2_CR1
	clr TIM2_PSCR
	mov TIM2_EGR,#1
	clr TIM2_SR1
	mov CLK_CKDIVR,#0x18
	bres FLASH_IAPSR,#1
	ld a,UART1_SR
	ld a,UART1_DR
	clrw y
	ldw UART1_CR2,y
	ldw UART1_BRR1,y
	call kick
	jp (x)

; The window has passed: a sane stored entry starts its program.
over:
	callr sane
	jrc listen_new
	jra go

; UART1: 57600 baud from 2 MHz (divider 35, 57143 baud, 0.8 % slow; BRR2
; first, as BRR1 takes both), 8 data bits, no parity, two stop bits,
; transmitter and receiver on.
boot:
	mov UART1_BRR2,#0x03
	mov UART1_BRR1,#0x02
	ldw x,#0x0c20
	ldw UART1_CR2,x		; CR2 = TEN|REN, CR3 = two stop bits

; Listening: the window's count is in Y and only `get` counts it down, so
; bytes that come (text, noise, `75` and a handshake that ends early) cost
; their few cycles but never start it over. When it runs out, a sane
; stored entry starts its program; without one the loader listens again.
listen_new:
	ldw y,#WINDOW
listen:
	callr get
	jrnc over
	cp a,#0x69
	jreq identify
	cp a,#0x75
	jrne listen
	callr send_ack
	; h0 must be INT (82): anything else ends the handshake at once.
	callr get
	jrnc over
	cp a,#0x82
	jrne listen
	ld head,a
	ldw x,#head+1
h_next:
	callr get
	jrnc over
	ld (x),a
	incw x
	cpw x,#head+4
	jrne h_next
	; n, kept in place of h1: [h0 n h2 h3] is the entry the stage stores.
	callr get
	jrnc over
	ld head+1,a
	dec a
	cp a,#121
	jrnc listen		; 1..121 only, silently
	; The signature and the status; protected: back to the same window.
	callr tell
	cp a,#0x57
	jrne stage
	jra listen

; Identify: who this is, and the window goes on (Y is untouched), so
; --verify and --probe can tell it before a handshake and no peer can hold
; the chip here.
identify:
	callr tell
	jra listen

; "CVXB", version 3, then the status: 06, or 57 when the UBC option byte
; protects any of the application area. A is the status.
tell:
	ldw x,#sig
t_next:
	ld a,(x)
	callr send
	incw x
	cp a,#0x03		; the version ends the signature
	jrne t_next
	ld a,OPT_UBC
	jreq send_ack
	ld a,#0x57
	jra send

; A byte within Y rounds: C set and the byte in A, or C clear when the
; rounds ran out. get1s waits 1 s.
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

; send returns once the byte has left the line (TC): the stage can switch
; the clock and the UART right after the last one.
send_ack:
	ld a,#ACK
send:
	ld UART1_DR,a
s_wait:
	btjf UART1_SR,#6,s_wait
	ret

; Refreshes the independent watchdog (key AA) and the window watchdog
; (counter 7F; its window register keeps its reset value 7F, so a refresh
; is allowed at any time). The nested calls make it last 66 cycles.
kick:
	mov IWDG_KR,#0xaa
	mov WWDG_CR,#0x7f
	callr k_1
k_1:	callr k_2
k_2:	callr k_3
k_3:	ret

; The stage: its length L (low byte first, 1..752), L bytes into RAM from
; 0x0100, and its CRC-16 (low byte first). The CRC register runs over the
; bytes as they come (85 us of a byte's 192 us) and over the two check
; bytes too: a good stage leaves it 0, so the check costs nothing after the
; last byte. Each byte within 1 s of the one before; silence: listening
; with a new window. A bad stage: `15` once the line has been quiet for
; 100 ms, and the stage again, three sends in all.
stage:
	mov tries,#3
st_again:
	callr get1s
	jrnc st_quit
	ld xl,a
	callr get1s
	jrnc st_quit
	ld xh,a
	decw x
	cpw x,#STAGE_MAX
	jrnc st_bad		; L = 0 or above 752
	addw x,#STAGE + 3	; one past the check bytes
	ldw stage_end,x
	ldw x,#0xffff
	ldw crc,x
	ldw x,#STAGE
st_byte:
	callr get1s
	jrnc st_quit
	ld (x),a
	incw x
	callr crc_add
	cpw x,stage_end
	jrne st_byte
	ldw x,crc
	jrne st_bad
	callr send_ack		; has left the line: the stage may change the clock
	jp STAGE

; Quiet for 100 ms, then `15`. A line that is never quiet (2048 bytes
; without a pause: no host of ours) gives up: listening with a new window.
st_bad:
	clrw x
st_quiet:
	ldw y,#GAP
	callr get
	jrnc st_nak
	incw x
	ld a,xh
	cp a,#8
	jrne st_quiet
	jra st_quit
st_nak:
	ld a,#NAK
	callr send
	dec tries
	jrne st_again
st_quit:
	jp listen_new

; One byte (A) into the CRC register at `crc` (reflected polynomial 8408,
; eight shifts); X is kept.
crc_add:
	xor a,crc+1
	ld crc+1,a
	push #8
	ldw y,crc
ca_bit:
	srlw y
	jrnc ca_next
	ld a,yh
	xor a,#0x84
	ld yh,a
	ld a,yl
	xor a,#0x08
	ld yl,a
ca_next:
	dec (1,sp)
	jrne ca_bit
	pop a
	ldw crc,y
	ret

sig:	.db 0x43, 0x56, 0x58, 0x42, 0x03

