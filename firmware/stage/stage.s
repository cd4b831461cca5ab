; The stage of stm8_corvex for the STM8S103F3, version 3 of the conversation
; (doc/conversation.md, "The stage"). The tool sends it with every upload;
; the resident loader puts it into RAM from 0x0100, leaves h0 n h2 h3 at
; 0x00FC..0x00FF and jumps here once its `06` has left the line, at 2 MHz,
; UART1 at 57600 baud, the stack pointer at its reset value.
;
; It runs at 16 MHz and takes one frame after the other. Every wait and
; every loop over a block polls the receiver (rx_poll) into a queue in RAM,
; so the bytes that come while it compares, programs or answers are kept:
; the host may send W blocks ahead. A block that differs from the flash is
; written (block programming, or block 0's words) and answered `06 80+k` as
; soon as its bytes are in the flash's buffer; the next frame is taken while
; the flash programs. Nothing reads the flash while it programs: every
; reader waits for the end of the operation first (flash_wait). Bounds are
; kept on TIM2's count. The arithmetic is in ../bootloader/README.md.
;
; RAM:
;   0x0000..0x0021  variables (below)
;   0x0022..0x0063  the block of the frame at hand: 64 bytes and its check
;   0x0064..0x00FB  the receive queue, 152 bytes: the W blocks (67 bytes
;                   each) the host may have sent without their 06
;   0x00FC..0x00FF  h0 n h2 h3, where the resident loader left them: the
;                   entry to be stored
;   0x0100..0x03EF  this code, 752 bytes at most
;   0x03F0..0x03FF  the stack, from its reset value (the stage takes 14 bytes
;                   at most; the resident loader 10 while it loads the stage)
	.module stage

CLK_CKDIVR  = 0x50c6
UART1_SR    = 0x5230
UART1_DR    = 0x5231
UART1_BRR1  = 0x5232
UART1_BRR2  = 0x5233
TIM2_CR1    = 0x5300
TIM2_EGR    = 0x5306
TIM2_CNTRH  = 0x530c
TIM2_CNTRL  = 0x530d
TIM2_PSCR   = 0x530e
FLASH_CR2   = 0x505b
FLASH_NCR2  = 0x505c
FLASH_IAPSR = 0x505f
FLASH_PUKR  = 0x5062
IWDG_KR     = 0x50e0
WWDG_CR     = 0x50d1
ENTRY       = 0x9ffc	; the entry word
RES_SANE    = 0x9e40	; the resident loader's check of the entry word
RES_GO      = 0x9e64	; and its hand-over (see ../bootloader/README.md)

ACK = 0x06
NAK = 0x15
VERSION = 1
W = 2			; the window: blocks sent without their 06, all of which the
			; receive queue must hold (2 x 67 of its 152 bytes; see ../bootloader/README.md)

; Bounds in ticks of TIM2 (16 MHz / 2^14: 1.024 ms). A bound has passed
; once the difference of two readings is above it (a reading can be up to
; a tick late), so each holds at least as long as its name says.
T_QUIET    = 20		; 20 ms of quiet after a bad frame, then `15`
T_GAP      = 98		; 100 ms between two bytes of a frame
T_FALLBACK = 293	; 300 ms at 250,000 baud without a good frame
T_SILENCE  = 977	; 1 s without a byte: the chip restarts
T_FLASH    = 10		; 10.2 ms for one operation (the datasheet: 6.6 ms at most)

; Variables, page 0, cleared at the start.
fx      = 0x01		; the frame's first byte (ldw x,0 puts it in XL)
fk      = 0x02		; the block's index (ldw x,1 puts it in XL)
busy    = 0x00		; a flash operation is under way
fast    = 0x03		; the line runs at 250,000 baud
rxh     = 0x04		; the receive queue: next to read
rxt     = 0x05		;                    next to write
cnt     = 0x06
erased  = 0x07		; the entry word was erased by this stage
args    = 0x08		; a command's arguments and check (4 bytes)
fcrc    = 0x0c		; the frame's CRC register (high byte first), then a block's
acrc    = 0x0e		; a long answer's
bound   = 0x10		; getb's bound
t_last  = 0x12		; TIM2 when the last byte came
t_good  = 0x14		; when the last good frame ended
t_flash = 0x16		; when the flash operation started
psrc    = 0x18		; an operation's source and destination
pdst    = 0x1a
zeros   = 0x1c		; four bytes that stay 0: the erased entry
pmask   = 0x20		; an operation's last offset: 3 for a word, 63 for a block
VARS_END = 0x22
buf     = 0x22		; a block and its check
RING    = 0x64		; the receive queue, up to RING_END - 1
RING_END = 0xfc
entry   = 0xfc		; h0 n h2 h3: the entry to be stored
nblk    = 0xfd		; n

	.area HOME
	.area CODE

start:
	; 16 MHz, and 57600 baud from it (divider 278: 57554 baud, 0.08 %
	; slow; BRR2 first, as BRR1 takes both).
	clr CLK_CKDIVR
	callr slow
	ldw x,#VARS_END - 1
s_clear:
	clr (x)
	decw x
	jrpl s_clear
	ld a,#RING
	ld rxh,a
	ld rxt,a
	; TIM2: 1.024 ms ticks from 0, free-running (the prescaler is taken at
	; the update event).
	mov TIM2_PSCR,#14
	mov TIM2_EGR,#1
	mov TIM2_CR1,#1
	mov FLASH_PUKR,#0x56
	mov FLASH_PUKR,#0xae

; ---------------------------------------------------------------------------
; A frame: its first byte (`80`+k for block k, or a command letter), its
; arguments or the block's 64 bytes, and the CRC-16 of them all (low byte
; first). A frame that does not check (its CRC, an unknown first byte, a
; block index of n or more, a gap of 100 ms inside it) is thrown away with
; what follows until the line has been quiet for 20 ms; then `15 x ~x`.
frame:
	ldw y,#T_SILENCE
	call getb
	jrnc restart		; 1 s without a byte
	ld fx,a
	jrpl f_letter
	and a,#0x7f
	cp a,nblk
	jrnc bad
	ld fk,a
	ldw x,#buf
	ld a,#66
	callr f_bytes
	jrne bad
	call block
	jra frame
f_letter:
	ldw x,#commands
f_find:
	ld a,(x)
	jreq bad
	cp a,fx
	jreq f_command
	addw x,#4
	jra f_find
f_command:
	pushw x
	ld a,(1,x)
	ldw x,#args
	callr f_bytes
	popw x
	jrne bad
	; Every command finds the flash idle: every block taken is written.
	pushw x
	call flash_wait
	popw x
	ldw x,(2,x)
	call (x)
	jra frame
bad:
	ldw y,#T_QUIET
b_drain:
	callr getb
	jrc b_drain
	call nak
	jra frame


; 57600 baud at 16 MHz.
slow:
	mov UART1_BRR2,#0x06
	mov UART1_BRR1,#0x11
	ret


; A bytes of the frame into X.., each within 100 ms; the CRC register runs
; over the first byte, them and the two check bytes, which leave it 0 when
; the frame holds. Z set when it does (the time of a good frame noted); a
; timeout returns with Z clear (getb's last comparison).
f_bytes:
	ld cnt,a
	call crc_init
	ld a,fx
	call fcrc_add
fb_next:
	ldw y,#T_GAP
	callr getb
	jrnc fb_ret
	ld (x),a
	incw x
	call fcrc_add
	dec cnt
	jrne fb_next
	ldw x,fcrc
	jrne fb_ret
	callr now
	ldw t_good,x
	clrw x
fb_ret:
	ret


; restart: 1 s without a byte. A window watchdog reset (WDGA set, T6
; clear); the resident loader then listens for its window and starts the
; stored program, if there is one. (On the chip the write resets at once;
; the simulated board, which has no watchdog, sees it at the next write.)
;
; kick: both watchdogs refreshed, the independent one (key AA) and the
; window one (counter 7F; its window register keeps 7F, so any time is
; allowed); and the receiver polled.
restart:
	mov WWDG_CR,#0x80
kick:
	mov IWDG_KR,#0xaa
	mov WWDG_CR,#0x7f
; A byte that came goes into the queue, with the time. Keeps A, X and Y.
rx_poll:
	btjf UART1_SR,#5,rp_ret
	push a
	pushw x
	clrw x
	ld a,rxt
	ld xl,a
	callr next
	ld rxt,a
	ld a,UART1_DR
	ld (x),a
	callr now
	ldw t_last,x
	popw x
	pop a
rp_ret:
	ret


; The next byte from the queue: C set and the byte in A; or C clear once
; the line has been quiet for more than Y ticks. While
; it waits both watchdogs are refreshed and, at 250,000 baud, 300 ms without
; a good frame bring the line back to 57600. Keeps X.
getb:
	ldw bound,y
	pushw x
g_wait:
	callr kick
	ld a,rxh
	cp a,rxt
	jrne g_byte
	tnz fast
	jreq g_quiet
	callr now
	subw x,t_good
	cpw x,#T_FALLBACK
	jrule g_quiet
	clr fast
	callr slow
g_quiet:
	callr now
	subw x,t_last
	cpw x,bound
	jrule g_wait
	popw x
	rcf
	ret
g_byte:
	clrw x
	ld xl,a
	callr next
	ld rxh,a
	ld a,(x)
	popw x
	scf
	ret


; X = TIM2's count, high byte first (reading it latches the low byte).
now:
	ld a,TIM2_CNTRH
	ld xh,a
	ld a,TIM2_CNTRL
	ld xl,a
	ret


; One operation: FLASH_CR2 = A, FLASH_NCR2 its complement, then the bytes
; ([psrc],x) to ([pdst],x) from offset X up to the boundary pmask gives; the
; last one starts it.
prog_word:
	mov pmask,#3
	ld a,#0x40		; WPRG: a word
program:
	ld FLASH_CR2,a
	cpl a
	ld FLASH_NCR2,a
p_copy:
	callr rx_poll
	ld a,([psrc],x)
	ld ([pdst],x),a
	incw x
	ld a,xl
	and a,pmask
	jrne p_copy
	inc busy
	callr now
	ldw t_flash,x
	ret


; X = where block A lies in the flash.
block_at:
	ldw x,#64
	mul x,a
	addw x,#0x8000
	ret


; A = the queue's index after A.
next:
	inc a
	cp a,#RING_END
	jrne n_ret
	ld a,#RING
n_ret:
	ret


; Block k (fk) in `buf`, checked: compared with the flash (block 0 from its
; fifth byte: its first four are the chip's reset vector, never written).
; Equal: taken, nothing written (a block sent again after its 06 was lost
; is found equal: never written twice). Different: the entry word is erased
; first unless this stage has done it; then block 0's first word that
; differs (and the comparison again), or any other block whole (block
; programming: erase and write). Taken: `06 80+k ~(80+k)`.
block:
	callr flash_wait
	ld a,fk
	callr block_at
	ldw pdst,x
	ldw x,#buf
	ldw psrc,x
	mov pmask,#63
	clrw x
	tnz fk
	jrne b_cmp
	ld a,#4
	ld xl,a
b_cmp:
	callr compare
	jreq b_taken

	tnz erased
	jrne b_write
	inc erased
	ldw x,#zeros
	callr entry_put
	jra block
b_write:
	tnz fk
	jrne b_whole
	ld a,xl
	and a,#0xfc
	ld xl,a
	callr prog_word
	jra block
b_whole:
	clrw x
	ld a,#0x01		; PRG: a block
	callr program
b_taken:
	ldw x,fx-1		; named by its frame byte, 80+k, which no command letter is
	ld a,#ACK
	jp reply


; ---------------------------------------------------------------------------
; The flash. flash_wait: the end of the last operation (EOP, which the read
; clears, or the bound), refreshing the watchdogs and polling the receiver.
flash_wait:
	tnz busy
	jreq fw_ret
	call kick
	btjt FLASH_IAPSR,#2,fw_end
	call now
	subw x,t_flash
	cpw x,#T_FLASH
	jrule flash_wait
fw_end:
	clr busy
fw_ret:
	ret


; 67: the entry word written unless the flash holds it already, then read
; back: `06` when all four bytes are the entry.
c_store:
	clr erased
	ldw x,#entry
	callr entry_put
	jrne nak
	jra ack


; The entry word made to hold the four bytes at X: written (a word) unless
; it holds them already, then read back. Z set when it holds them.
entry_put:
	ldw psrc,x
	ldw x,#ENTRY
	ldw pdst,x
	callr e_same
	jreq c_ret
	clrw x
	call prog_word
	callr flash_wait
e_same:
	mov pmask,#3
	clrw x

; Z set when ([psrc],x) and ([pdst],x) are equal from offset X up to the
; boundary pmask gives; else X is the first offset that differs.
compare:
	call rx_poll
	ld a,([psrc],x)
	cp a,([pdst],x)
	jrne c_ret
	incw x
	ld a,xl
	and a,pmask
	jrne compare
c_ret:
	ret


; 65: the entry word erased (four zero bytes) unless it is already.
c_erase:
	ldw x,#zeros
	callr entry_put
	jra ack


; 73: with a sane entry (the resident loader's check), `06` and the
; resident loader's hand-over (TIM2, the clock, the program memory and UART1
; as the reset left them, the watchdogs refreshed, the jump), the stack
; pointer at its reset value (nothing of the stage is left on it). Without
; one, `15` and the stage stays.
c_start:
	call RES_SANE
	jrc nak
	pushw x
	callr ack
	popw x
	addw sp,#2		; the return into `frame`
	jp RES_GO


; 72 01: 250,000 baud (divider 64, exact), once the answer has left.
c_rate:
	ld a,args
	dec a
	jrne nak
	callr ack
	clr UART1_BRR2
	mov UART1_BRR1,#0x04
	inc fast
	ret


; 70: the stage's version, its window and the entry word as it is.
c_ping:
	callr lstart
	ldw x,#W * 256 + VERSION
	callr send_x
	ldw x,#ENTRY
cp_entry:
	ld a,(x)
	callr send
	incw x
	cpw x,#ENTRY+4
	jrne cp_entry
	jra lend


; Short answers, `06 x ~x` or `15 x ~x`; x is the frame's first byte
; (reply: XL, the first byte of a block taken). They return once the answer has
; left the line.
nak:
	ld a,#NAK
	.db 0xa3		; cpw x,#: skips the next load
ack:
	ld a,#ACK
	ldw x,fx-1
reply:
	callr send
	ld a,xl
	callr send
	ld a,xl
	cpl a
	callr send
tc_wait:
	call kick
	btjf UART1_SR,#6,tc_wait
	ret


; 68 first count: the CRC of each of those blocks as the flash holds it
; (first + count <= 121 is the host's to keep: blocks past the area are
; read as they are).
c_crcs:
	callr lstart
cc_next:
	tnz args+1
	jreq lend
	callr crc_init
	ld a,args
	callr crc_block
	ldw x,fcrc
	callr send_x
	inc args
	dec args+1
	jra cc_next


; Long answers: lstart starts the answer's CRC register and sends the
; command's letter; send puts a byte on the line once the last one has left
; (polling the receiver meanwhile) and runs it into the register; lend
; sends the register, low byte first (send_x: X, low byte first). send
; keeps X.
lstart:
	ldw y,#0xffff
	ldw acrc,y
	ld a,fx
send:
	call kick
	btjf UART1_SR,#6,send
	ld UART1_DR,a
	ldw y,#acrc
	jra crc_add
lend:
	ldw x,acrc
send_x:
	ld a,xl
	callr send
	ld a,xh
	jra send


; fcrc (free once the frame has checked) over block A as the flash holds
; it, block 0 from its fifth byte.
crc_block:
	call block_at
	tnz a
	jrne cb_byte
	addw x,#4
cb_byte:
	ld a,(x)
	callr fcrc_add
	incw x
	ld a,xl
	and a,#63
	jrne cb_byte
	jp kick


; 63: the area's CRC over h0 n h2 h3 (at 0xFC: up to the next 64-byte
; boundary), then the flash from 0x8004 to the end of block n-1.
c_area:
	callr crc_init
	ldw x,#entry
	callr cb_byte
	mov cnt,nblk
ca_block:
	ld a,nblk
	sub a,cnt
	callr crc_block
	dec cnt
	jrne ca_block
	callr lstart
	ldw x,fcrc
	callr send_x
	jra lend


; ---------------------------------------------------------------------------
; Commands: the letter, the bytes that follow it (arguments and check),
; the handler.
commands:
	.db 0x70, 2
	.dw c_ping
	.db 0x72, 3
	.dw c_rate
	.db 0x68, 4
	.dw c_crcs
	.db 0x65, 2
	.dw c_erase
	.db 0x63, 2
	.dw c_area
	.db 0x67, 2
	.dw c_store
	.db 0x73, 2
	.dw c_start
	.db 0


; One byte (A) into the CRC register at Y (fcrc_add: the frame's), high
; byte first, in the byte-wise form of the reflected polynomial 8408:
; t = A ^ low, t ^= t << 4,
; register = (register >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4).
; Keeps X.
crc_init:
	ldw y,#0xffff
	ldw fcrc,y
	ret
fcrc_add:
	ldw y,#fcrc
crc_add:
	xor a,(1,y)
	push a
	swap a
	and a,#0xf0
	xor a,(1,sp)
	ld (1,sp),a		; t
	swap a
	and a,#0x0f
	xor a,(y)
	ld (1,y),a		; high ^ t >> 4
	ld a,(1,sp)
	sll a
	sll a
	sll a
	xor a,(1,y)
	ld (1,y),a		; ^ t << 3: the new low byte
	ld a,(1,sp)
	swap a
	srl a
	and a,#0x07
	xor a,(1,sp)
	ld (y),a		; t ^ t >> 5: the new high byte
	pop a
	ret

